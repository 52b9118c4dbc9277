/*
 * Thin wrappers over GCC and Clang attributes and builtins: an unused-result warning, unused-value
 * suppression and branch likelihood hints.
 */
#pragma once

#define RCUTILS_WARN_UNUSED __attribute__((warn_unused_result))
#define RCUTILS_UNUSED(x) (void)(x)
#define RCUTILS_LIKELY(x) __builtin_expect((x), 1)
#define RCUTILS_UNLIKELY(x) __builtin_expect((x), 0)
