#include "CopyClock.h"

#include <algorithm>
#include <limits>

namespace kestro {

namespace {

// Damaged files carry any number as a time: sums stop at the ends of the
// range instead of wrapping round.
int64_t Add(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum))
    return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min() + 1;
}

} // namespace

void TCopyClock::Mend(AVPacket* packet, int64_t estimate, int delay, int64_t step) {
  if (packet->duration > 0)
    step = packet->duration;
  const int64_t held = delay > 0 && step > 0 && step < std::numeric_limits<int32_t>::max()
                           ? int64_t(delay) * step
                           : 0;
  int64_t pts = packet->pts, dts = packet->dts;
  if (pts == AV_NOPTS_VALUE && dts == AV_NOPTS_VALUE)
    dts = estimate;
  // Decoding times left out: the first lies the reordering delay before its
  // presentation, and each next one a unit on from the last, never after
  // its own presentation.
  if (dts == AV_NOPTS_VALUE)
    dts = LastDts == AV_NOPTS_VALUE ? Add(pts, -held) : std::min(Add(LastDts, step > 0 ? step : 1), pts);
  if (pts == AV_NOPTS_VALUE)
    pts = Add(dts, held);
  if (dts > pts)
    dts = pts;
  if (LastDts != AV_NOPTS_VALUE && dts <= LastDts)
    dts = Add(LastDts, 1);
  if (pts < dts)
    pts = dts;
  packet->pts = pts;
  packet->dts = dts;
  LastDts = dts;
}

void TCopyClock::FollowSound(AVPacket* packet) {
  const int64_t at = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  if (at == AV_NOPTS_VALUE || packet->duration <= 0) {
    SoundEnd = AV_NOPTS_VALUE; // no telling where it ends
    return;
  }
  if (SoundEnd != AV_NOPTS_VALUE && at < SoundEnd && SoundEnd - at > packet->duration / 2) {
    const int64_t shift = SoundEnd - at;
    if (packet->pts != AV_NOPTS_VALUE)
      packet->pts = Add(packet->pts, shift);
    if (packet->dts != AV_NOPTS_VALUE)
      packet->dts = Add(packet->dts, shift);
  }
  const int64_t start = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  SoundEnd = Add(start, packet->duration);
}

} // namespace kestro
