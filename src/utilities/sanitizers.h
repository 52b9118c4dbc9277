#pragma once

// Which sanitizer runs the build: their allocators take no reuse of freed memory
// for granted and none of glibc's settings. GCC names them with macros, Clang only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define PELNO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELNO_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define PELNO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELNO_THREAD_SANITIZER 1
#endif
#endif
