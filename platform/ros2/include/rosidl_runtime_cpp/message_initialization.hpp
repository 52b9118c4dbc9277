/*
 * Declares the four message initialization modes, with ALL numbered zero.
 */
#pragma once

namespace rosidl_runtime_cpp {

enum class MessageInitialization { ALL = 0, SKIP, ZERO, DEFAULTS_ONLY };

}  // namespace rosidl_runtime_cpp
