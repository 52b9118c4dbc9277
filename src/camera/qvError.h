#pragma once

#include <string>

#include "pelno/sdk/exception.h"

namespace pelno::camera {

// The camera side's one way of raising an error without a specific code.
[[noreturn]] inline void QV_ERROR(std::string message) {
  throw pelno::sdk::Exception(message, pelno::sdk::UNKNOWN_ERROR);
}

}  // namespace pelno::camera
