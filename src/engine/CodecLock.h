// Process-wide: serialises every codec open and close and every stream
// probe, which the libraries do not make safe to run at once.
#pragma once

#include <mutex>

namespace kestro {

std::mutex& CodecLock();

} // namespace kestro
