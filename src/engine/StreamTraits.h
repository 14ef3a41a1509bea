// What a stream says of how it is shown: a cover picture rather than video,
// and the turn and mirror its display matrix asks for.
#pragma once

#include "MediaLibs.h"

#include <cstdint>

namespace kestro {

// A picture attached to a song or film (its cover), stored as a one-picture
// video stream: never the video to convert.
inline bool IsCoverPicture(const AVStream* stream) {
  return stream->disposition & AV_DISPOSITION_ATTACHED_PIC;
}

// The stream's display matrix (nine 32-bit values), or null.
const uint8_t* DisplayMatrixOf(const AVStream* stream);
// Clockwise quarter turns (0 to 3) the stream's display matrix asks for: 0
// without one, -1 for a turn that is not a right angle.
int ClockwiseQuarterTurns(const AVStream* stream);
// Whether the display matrix also mirrors the picture (front cameras): shown
// as it asks, the picture is turned by ClockwiseQuarterTurns and then
// mirrored left to right.
bool MirroredAfterTurn(const AVStream* stream);

} // namespace kestro
