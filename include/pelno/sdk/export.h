#pragma once

// Marks what the SDK's shared library exports; everything else stays hidden.
#if defined(PELNO_SDK_STATIC)
#define PELNO_SDK_API
#else
#define PELNO_SDK_API __attribute__((visibility("default")))
#endif
