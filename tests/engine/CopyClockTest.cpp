// The times of copied packets, one stream's sequence at a time: what the
// muxer is given must rise and never come after the presentation time,
// and what the source got right must stay as it was.
#include "CopyClock.h"
#include "LibPtr.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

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
    TCopyClock clock;
    TPacketPtr packet(avcodec::av_packet_alloc());
    ASSERT_TRUE(packet);
    for (size_t i = 0; i < c.In.size(); ++i) {
      packet->pts = c.In[i].Pts;
      packet->dts = c.In[i].Dts;
      packet->duration = 0;
      clock.Mend(packet.get(), int64_t(i) * 10, c.Delay, c.Step);
      EXPECT_EQ((TTimes{packet->pts, packet->dts}), c.Out[i]) << "packet " << i;
    }
  }
}
