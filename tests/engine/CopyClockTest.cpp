// The times of copied packets, one stream's sequence at a time: what the
// muxer is given must rise and never come after the presentation time,
// and what the source got right must stay as it was.
#include "CopyClock.h"
#include "LibPtr.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

using namespace kestro;
using namespace kestro::test;

namespace {

constexpr int64_t None = AV_NOPTS_VALUE;
constexpr int64_t Top = std::numeric_limits<int64_t>::max();

struct TTimes {
  int64_t Pts, Dts;
  bool operator==(const TTimes&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TTimes& t) {
  return out << "(pts " << t.Pts << ", dts " << t.Dts << ")";
}

// Passes `count` packets through one clock: `step` gives packet i its
// times and mends them; then they must be `expected(i)`.
void Through(size_t count, const std::function<void(TCopyClock&, AVPacket*, size_t)>& step,
             const std::function<TTimes(size_t)>& expected) {
  TCopyClock clock;
  TPacketPtr packet(avcodec::av_packet_alloc());
  ASSERT_TRUE(packet);
  for (size_t i = 0; i < count; ++i) {
    step(clock, packet.get(), i);
    EXPECT_EQ((TTimes{packet->pts, packet->dts}), expected(i)) << "packet " << i;
  }
}

} // namespace

TEST(CopyClock, MendsOnlyWhatTheMuxerWouldRefuse) {
  LoadLibrariesOrFail();
  struct TCase {
    const char* Name;
    int Delay;
    int64_t Step;
    std::vector<TTimes> In, Out; // Out[i].Dts / Pts; the estimate is 10 * i
  } cases[] = {
      {"sound times stay", 0, 10, {{0, 0}, {10, 10}, {20, 20}}, {{0, 0}, {10, 10}, {20, 20}}},
      {"reordered pictures keep theirs", 2, 10,
       {{20, 0}, {50, 10}, {30, 20}, {40, 30}},
       {{20, 0}, {50, 10}, {30, 20}, {40, 30}}},
      // Matroska leaves decoding times out: they lie the reordering delay
      // before the presentation, and still rise.
      {"decoding times left out", 2, 10,
       {{20, None}, {50, None}, {30, None}, {40, None}},
       {{20, 0}, {50, 10}, {30, 20}, {40, 30}}},
      {"no time at all", 0, 10, {{None, None}, {None, None}, {None, None}},
       {{0, 0}, {10, 10}, {20, 20}}},
      {"presentation left out", 0, 10, {{None, 0}, {None, 10}}, {{0, 0}, {10, 10}}},
      {"decoding after presentation", 0, 10, {{100, 33}, {33, 100}}, {{100, 33}, {34, 34}}},
      {"times going back", 0, 10, {{50, 50}, {40, 40}, {60, 60}}, {{50, 50}, {51, 51}, {60, 60}}},
      // Damaged files: sums stop at the end of the range instead of wrapping.
      {"at the end of the range", 3, Top / 2, {{None, Top - 1}, {None, Top}, {None, Top}},
       {{Top - 1, Top - 1}, {Top, Top}, {Top, Top}}},
      {"a step past the end", 0, Top / 2, {{Top - 5, Top - 10}, {Top, None}}, {{Top - 5, Top - 10}, {Top, Top}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Through(
        c.In.size(),
        [&c](TCopyClock& clock, AVPacket* packet, size_t i) {
          packet->pts = c.In[i].Pts;
          packet->dts = c.In[i].Dts;
          packet->duration = 0;
          clock.Mend(packet, int64_t(i) * 10, c.Delay, c.Step);
        },
        [&c](size_t i) { return c.Out[i]; });
  }
}

TEST(CopyClock, SoundStampedInsideWhatPlayedMovesToItsEnd) {
  LoadLibrariesOrFail();
  struct TCase {
    const char* Name;
    std::vector<int64_t> In, Duration, Out; // times (pts = dts)
  } cases[] = {
      {"sound played on stays", {0, 10, 20}, {10, 10, 10}, {0, 10, 20}},
      // A source that rounds its times (a unit early or late) keeps them:
      // moving them would make the sound drift.
      {"rounded times stay", {0, 21, 43, 64}, {22, 22, 22, 22}, {0, 21, 43, 64}},
      {"gaps stay", {0, 50}, {10, 10}, {0, 50}},
      // Chunks of several frames each stamped as one frame's time: each
      // frame follows the one before.
      {"chunks counted as one frame", {0, 10, 20, 10, 20, 30, 20}, {10, 10, 10, 10, 10, 10, 10},
       {0, 10, 20, 30, 40, 50, 60}},
      {"no duration, no telling", {0, 10, 5, 0}, {10, 0, 10, 10}, {0, 10, 5, 15}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Through(
        c.In.size(),
        [&c](TCopyClock& clock, AVPacket* packet, size_t i) {
          packet->pts = packet->dts = c.In[i];
          packet->duration = c.Duration[i];
          clock.FollowSound(packet);
        },
        [&c](size_t i) { return TTimes{c.Out[i], c.Out[i]}; });
  }
}
