/*
 * Caps a chosen number at the cores: 12 on 8 gives 8.
 */
#include "JobsAtOnce.h"

#include <algorithm>

namespace kestro {

int JobsAtOnce(int choice, int cores) {
  if (choice <= 0)
    return 0;
  return std::clamp(choice, 1, std::max(1, cores));
}

} // namespace kestro
