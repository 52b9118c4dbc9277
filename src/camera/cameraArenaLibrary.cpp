#include "camera/cameraArenaLibrary.h"

namespace pelno::camera {

ArenaLibrarySingleton::ArenaLibrarySingleton() : system(Arena::OpenSystem()) {}

ArenaLibrarySingleton::~ArenaLibrarySingleton() {
  // Runs at process exit: a failing close has nobody left to tell.
  try {
    Arena::CloseSystem(system);
  } catch (...) {
  }
}

Arena::ISystem* ArenaLibrarySingleton::EnableArenaLibrary() {
  // A throwing initialisation leaves the static uninitialised, so the next call opens again.
  static ArenaLibrarySingleton instance;
  return instance.system;
}

}  // namespace pelno::camera
