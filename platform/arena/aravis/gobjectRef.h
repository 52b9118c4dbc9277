#pragma once

#include <glib-object.h>

#include <utility>

namespace ArenaAravis {

// One reference to a GObject, given up on destruction.
template <typename T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  explicit GObjectRef(T* object) : object(object) {}
  ~GObjectRef() { reset(); }
  GObjectRef(GObjectRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object = std::exchange(other.object, nullptr);
    }
    return *this;
  }
  GObjectRef(GObjectRef const& other) : object(other.object) {
    if (object != nullptr) g_object_ref(object);
  }
  GObjectRef& operator=(GObjectRef const& other) {
    if (this != &other) *this = GObjectRef(other);
    return *this;
  }

  T* get() const { return object; }
  explicit operator bool() const { return object != nullptr; }
  // Hands the reference to the caller.
  T* release() { return std::exchange(object, nullptr); }
  void reset() {
    if (object != nullptr) g_object_unref(std::exchange(object, nullptr));
  }

 private:
  T* object = nullptr;
};

}  // namespace ArenaAravis
