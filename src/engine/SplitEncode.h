// Split encoding: a long source cut at key pictures into parts that are
// encoded apart, each by a process of its own, and joined again into one
// output by copying their packets. Every encoder then has a part of its own
// to keep a core busy, whatever its own threads manage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestro {

// One part of the pictures. The sound is encoded whole, apart from them.
struct TSplitPart {
  int64_t StartUs = 0;    // the input's "ss" (0 for the first part: no seek)
  int64_t FirstFrame = 0; // the output picture its first picture is
  int64_t Frames = 0;     // how many pictures it writes ("vframes")
  int64_t LengthMs = 0;   // its share of the source's length
};

struct TSplitPlan {
  std::vector<TSplitPart> Parts;          // fewer than two: not split (Why says why)
  int FrameRateNum = 0, FrameRateDen = 1; // the pictures' constant rate
  int64_t DurationMs = 0;
  bool HasAudio = false;
  std::string Why;
};

// Plans `count` parts of `source` of near equal length, each beginning at a
// key picture: at most one part per `minSeconds` of the source, none shorter
// than half of it, fewer where the key pictures do not allow as many. Only a
// source whose pictures come at a constant rate is split: the parts'
// pictures are then numbered as the whole's would be.
TSplitPlan PlanSplit(const std::string& source, int count, double minSeconds);

// Writes `output` (muxer `formatName`, or the one its name suggests) from
// the encoded parts of `plan`, in order, each holding pictures alone, and
// from `audioPart` (the sound encoded whole; empty: none). Packets are
// copied with their time stamps moved to their place in the whole. Returns
// why the parts could not be joined, or an empty text.
std::string JoinSplitParts(const TSplitPlan& plan, const std::vector<std::string>& videoParts,
                           const std::string& audioPart, const std::string& output,
                           const std::string& formatName, bool bitexact);

} // namespace kestro
