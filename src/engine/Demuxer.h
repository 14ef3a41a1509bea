// The first stage of a run: one input file's packets, their times moved onto
// the run's clock (the input's offset and scale), and a jump in a stream's
// clock taken out of the offset.
#pragma once

#include "FFmpeg.h"
#include "ReadAhead.h"

#include <functional>
#include <string>
#include <vector>

namespace kestro {

class TDemuxer {
public:
  struct TClock {
    int64_t* Offset = nullptr;      // the input's offset (microseconds); a jump moves it
    const double* Scales = nullptr; // per stream (MaxStreams of them), 0: as they are
    double JumpSeconds = 10.0;      // a step between packets beyond this is a jump
    bool CopyTimestamps = false;    // times are kept as they are: no jump is taken out
  };
  enum class TRead {
    Packet,  // `packet` holds the next packet of `stream`
    Skipped, // a packet of a stream nobody reads (already let go)
    Again,   // nothing yet from a live source
    End,     // the input's data ended
    Stopped, // a stop reached a read that was waiting
  };

  // Set up: reads `file`, whose streams' states are `streams`. `log` (may be empty)
  // is told of jumps in the clock; `stopped` says whether a stop was asked.
  TDemuxer(AVFormatContext* file, std::vector<TInputStreamState*> streams, TClock clock,
           std::function<void(const std::string&)> log, std::function<bool()> stopped,
           TReadAhead* ahead = nullptr);

  // Take a unit: the next packet. Raises for a read that failed (not the
  // end of a file, nor of what a damaged or cut file holds), and for data
  // that cannot be read from its very first packet.
  TRead Take(AVPacket* packet, TInputStreamState*& stream);
  // How far each stream's times are moved back (in its own time base): a
  // stream whose times begin far beyond the end of every other stream is
  // put back beside them. Writers have been seen to stamp one stream hours
  // after the others; taken as it is, such a stream would be waited for
  // with duplicated pictures or silence for those hours.
  static std::vector<int64_t> StartShifts(const AVFormatContext* file);
  // What the file plays for (microseconds) once `shifts` are applied, or
  // AV_NOPTS_VALUE when its streams do not say.
  static int64_t PlayingSpan(const AVFormatContext* file, const std::vector<int64_t>& shifts);
  // Where the file's first packet lay (bytes), -1 before one is read: what
  // comes before is header, tags or a cover.
  int64_t FirstPosition() const { return FirstPos; }
  // Packets are dumped to the libraries' log as they are read.
  void DumpPackets(bool hex) {
    Dump = true;
    Hex = hex;
  }

private:
  void PutOnRunClock(AVPacket* packet, TInputStreamState& stream);
  AVFormatContext* File;
  std::vector<TInputStreamState*> Streams;
  TClock Clock;
  std::function<void(const std::string&)> LogJump;
  std::function<bool()> Stopped;
  TReadAhead* Ahead; // packets read before the run, handed out first
  std::vector<int64_t> Shifts; // StartShifts of the file
  bool Dump = false, Hex = false;
  bool AnyPacket = false; // a packet was read
  int64_t FirstPos = -1;
};

} // namespace kestro
