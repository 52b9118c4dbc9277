#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelno_ros2 {

// At sensor rates DDS serialises every frame and image into a buffer of megabytes
// of its own, held until the readers have it. glibc's defaults map such buffers
// afresh or give a heap's top back as they are freed, so each one was hundreds of
// page faults in the node and a writer late on its sends. Buffers up to 32 MB now
// come from the heap, and up to 64 MB of a heap's top stay mapped while free.
// The setting is the process's: the node programs make it; a container's owner
// decides for a container.
inline void keepLargeBuffersMapped() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

}  // namespace pelno_ros2
