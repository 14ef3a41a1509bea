/*
 * Hands every caller the same mutex.
 */
#include "CodecLock.h"

namespace kestro {

std::mutex& CodecLock() {
  // Initialised once, even when first calls race.
  static std::mutex lock;
  return lock;
}

} // namespace kestro
