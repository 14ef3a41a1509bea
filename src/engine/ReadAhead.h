// Packets read from an input before the run reads it, for a trial decode of
// the first pictures and sound of its streams: a stream whose decoder takes
// its header and refuses its data is known lost before anything is written.
// The run's demuxer is handed the packets first, in order.
#pragma once

#include "LibPtr.h"
#include "MediaLibs.h"

#include <deque>
#include <string>
#include <vector>

namespace kestro {

class TReadAhead {
public:
  // Reads the first packets of `file` and decodes, in each of its picture
  // and sound streams that `wanted` names (by index), the first key picture
  // or the first few sound frames. Gives per stream why that failed, or
  // nothing: for a stream not wanted, whose decoder is missing or will not
  // open, or whose first packets lie beyond what is read ahead. Reads once:
  // a second call finds nothing more.
  std::vector<std::string> TryDecoding(AVFormatContext* file, const std::vector<bool>& wanted);
  // The next packet read ahead, moved into `packet`; false when none is left.
  bool Take(AVPacket* packet);

private:
  std::deque<TPacketPtr> Packets;
  bool Tried = false;
};

} // namespace kestro
