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

  // Sound plays on without a break, so a sound packet (in its source's time
  // base, before Mend) stamped well inside the sound already copied is
  // moved to where that sound ends: an AVI demuxer counts a chunk of many
  // MP3 frames as one frame's time, and its frames would otherwise pile up
  // on the same stretch of time. A source's rounding (an overlap of less
  // than half a packet) is left as it is, so that nothing drifts.
  void FollowSound(AVPacket* packet);

private:
  int64_t LastDts = AV_NOPTS_VALUE;
  int64_t SoundEnd = AV_NOPTS_VALUE; // where the sound copied so far ends
};

} // namespace kestro
