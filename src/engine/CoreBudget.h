// The cores a run may keep busy, and how an encoder spreads over them.
#pragma once

#include "LibPtr.h"

namespace kestro {

// The cores this process may run on (its affinity, as taskset or a
// container's cpuset leaves it), at least 1.
int UsableCores();

// Sets `encoder` (not yet open, of `codec`) to keep `cores` busy where its
// library can: threads for the encoders that scale with them, and the row
// and tile settings without which some do not. `options` are the encoder's
// own options as given (consumed when it opens); what they already set is
// kept, and so is an encoder that does not scale (the older codecs, whose
// output would only change). Returns how many threads it was given.
int SpreadEncoder(AVCodecContext* encoder, const AVCodec* codec, int cores, TDictionary& options);

} // namespace kestro
