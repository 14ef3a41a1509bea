#include "CopyClock.h"

namespace kestro {

void TCopyClock::Mend(AVPacket* packet, int64_t estimate, int delay, int64_t step) {
  if (packet->duration > 0)
    step = packet->duration;
  int64_t pts = packet->pts, dts = packet->dts;
  if (pts == AV_NOPTS_VALUE && dts == AV_NOPTS_VALUE)
    dts = estimate;
  // A picture decoded before the ones it is shown after: its decoding time
  // lies the reordering delay before its presentation.
  if (dts == AV_NOPTS_VALUE)
    dts = pts - int64_t(delay) * step;
  if (pts == AV_NOPTS_VALUE)
    pts = dts + int64_t(delay) * step;
  if (dts > pts)
    dts = pts;
  if (LastDts != AV_NOPTS_VALUE && dts <= LastDts)
    dts = LastDts + 1;
  if (pts < dts)
    pts = dts;
  packet->pts = pts;
  packet->dts = dts;
  LastDts = dts;
}

} // namespace kestro
