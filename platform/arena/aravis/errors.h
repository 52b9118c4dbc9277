#pragma once

#include <glib.h>

#include <string>

// Every failure of the aravis backend leaves as the GenICam exception the camera
// code handles: GLib errors are translated here, nothing else escapes.
namespace ArenaAravis {

[[noreturn]] void ThrowGeneric(std::string const& description);
[[noreturn]] void ThrowTimeout(std::string const& description);
[[noreturn]] void ThrowAccess(std::string const& description);
[[noreturn]] void ThrowInvalidArgument(std::string const& description);
[[noreturn]] void ThrowLogicalError(std::string const& description);

// Throws the exception that matches the error's domain and code, described as
// "<context>: <GLib message>"; frees the error.
[[noreturn]] void ThrowError(GError* error, std::string const& context);
// ThrowError when error is set.
void ThrowIfError(GError* error, std::string const& context);

}  // namespace ArenaAravis
