/*
 * Turns aravis GError values and plain messages into GenICam exceptions. Classify maps an error's
 * domain and code to a kind, and ThrowError builds the message, frees the error and throws the
 * exception of that kind.
 */
#include "errors.h"

#include <arv.h>

#include "GenICam.h"

namespace ArenaAravis {

namespace {

template <typename Exception>
[[noreturn]] void Throw(std::string const& description) {
  // Every exception carries the description together with the fixed "ArenaAravis" tag and 0.
  throw Exception(description.c_str(), "ArenaAravis", 0);
}

enum class Kind { Generic, Timeout, Access, InvalidArgument, OutOfRange, LogicalError };

Kind Classify(GError const& error) {
  // Codes are compared only within their own domain, since GLib domains can reuse numeric codes;
  // any other domain is Generic.
  if (error.domain == ARV_GC_ERROR) {
    switch (error.code) {
      case ARV_GC_ERROR_OUT_OF_RANGE: return Kind::OutOfRange;
      case ARV_GC_ERROR_NODE_NOT_FOUND:
      case ARV_GC_ERROR_ENUM_ENTRY_NOT_FOUND: return Kind::InvalidArgument;
      case ARV_GC_ERROR_READ_ONLY: return Kind::Access;  // also "read error on write only feature"
      default: return Kind::Generic;
    }
  }
  if (error.domain == ARV_DEVICE_ERROR) {
    switch (error.code) {
      case ARV_DEVICE_ERROR_TIMEOUT: return Kind::Timeout;
      case ARV_DEVICE_ERROR_FEATURE_NOT_FOUND:
      case ARV_DEVICE_ERROR_INVALID_PARAMETER:
      case ARV_DEVICE_ERROR_PROTOCOL_ERROR_INVALID_PARAMETER:
      case ARV_DEVICE_ERROR_PROTOCOL_ERROR_INVALID_ADDRESS: return Kind::InvalidArgument;
      case ARV_DEVICE_ERROR_WRONG_FEATURE: return Kind::LogicalError;
      case ARV_DEVICE_ERROR_NOT_CONTROLLER:
      case ARV_DEVICE_ERROR_PROTOCOL_ERROR_WRITE_PROTECT:
      case ARV_DEVICE_ERROR_PROTOCOL_ERROR_ACCESS_DENIED: return Kind::Access;
      default: return Kind::Generic;
    }
  }
  return Kind::Generic;
}

}  // namespace

void ThrowGeneric(std::string const& description) { Throw<GenICam::GenericException>(description); }
void ThrowTimeout(std::string const& description) { Throw<GenICam::TimeoutException>(description); }
void ThrowAccess(std::string const& description) { Throw<GenICam::AccessException>(description); }
void ThrowInvalidArgument(std::string const& description) {
  Throw<GenICam::InvalidArgumentException>(description);
}
void ThrowLogicalError(std::string const& description) { Throw<GenICam::LogicalErrorException>(description); }

void ThrowError(GError* error, std::string const& context) {
  // A null error still throws, as Generic with "unknown error" after the context.
  if (error == nullptr) ThrowGeneric(context + ": unknown error");
  std::string const description = context + ": " + (error->message != nullptr ? error->message : "no message");
  Kind const kind = Classify(*error);
  // The message is copied into description first, because freeing the error frees its message.
  g_error_free(error);
  // No breaks are needed: every branch throws and never returns.
  switch (kind) {
    case Kind::Timeout: ThrowTimeout(description);
    case Kind::Access: ThrowAccess(description);
    case Kind::InvalidArgument: ThrowInvalidArgument(description);
    // OutOfRange has no helper of its own and is thrown here directly.
    case Kind::OutOfRange: Throw<GenICam::OutOfRangeException>(description);
    case Kind::LogicalError: ThrowLogicalError(description);
    default: ThrowGeneric(description);
  }
}

void ThrowIfError(GError* error, std::string const& context) {
  // A null error returns without throwing.
  if (error != nullptr) ThrowError(error, context);
}

}  // namespace ArenaAravis
