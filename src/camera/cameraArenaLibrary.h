#pragma once

#include <ArenaApi.h>

namespace pelno::camera {

// The process's one Arena system: opened at first use, closed at process exit.
class ArenaLibrarySingleton {
 public:
  // Opens the system on the first call; a failed open throws and the next call tries again.
  static Arena::ISystem* EnableArenaLibrary();

  ~ArenaLibrarySingleton();
  ArenaLibrarySingleton(ArenaLibrarySingleton const&) = delete;
  ArenaLibrarySingleton& operator=(ArenaLibrarySingleton const&) = delete;

 private:
  ArenaLibrarySingleton();

  Arena::ISystem* system;
};

}  // namespace pelno::camera
