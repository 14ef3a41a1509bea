// The times of a copied stream's packets. Muxers take a packet only with a
// decoding time that goes forward and comes no later than its presentation
// time; sources leave times out (the first pictures of a reordered stream
// in Matroska, raw streams, damaged files) or break that order (edit lists,
// writers' slips). The copy keeps the source's times wherever they are
// sound and makes up the least it has to elsewhere.
#pragma once

#include "FFmpeg.h"

namespace kestro {

class TCopyClock {
public:
  // Mends `packet`'s times (already in the output's time base). `estimate`
  // is where the stream's own clock puts a packet that has no time at all;
  // `delay` is how many pictures the codec may hold back for reordering
  // (0 for sound) and `step` one unit's length (0: unknown).
  void Mend(AVPacket* packet, int64_t estimate, int delay, int64_t step);

private:
  int64_t LastDts = AV_NOPTS_VALUE;
};

} // namespace kestro
