// When a job's pictures are encoded in parts, and what a batch's split lines
// ask for.
#include "SplitRules.h"

#include <gtest/gtest.h>

using namespace kestro;

TEST(SplitRules, PartsFollowTheCoresTheEncoderLeavesIdleOrTheAsking) {
  const struct Case {
    int Asked, Cores;
    const char* Codec;
    double Seconds;
    const char* Lines;
    int Parts;
    const char* Whole; // why not, where parts were asked for
  } cases[] = {
      {0, 1, "libvpx-vp9", 600, "", 1, ""}, // one core: nothing to spread
      {0, 2, "libvpx-vp9", 600, "", 2, ""}, // VP9 keeps one core busy
      {0, 8, "libaom-av1", 600, "", 8, ""},
      {0, 2, "libx264", 600, "", 1, ""},  // x264 threads fill two cores
      {0, 32, "libx264", 600, "", 2, ""}, // but not 32
      {0, 16, "libx265", 600, "", 2, ""},
      {0, 2, "libx264", 600, "vcodec=libvpx-vp9\n", 2, ""}, // the lines' encoder counts
      {0, 8, "libvpx-vp9", 600, "cores=1\n", 1, ""},        // and their cores
      {0, 1, "libvpx-vp9", 600, "cores=4\n", 4, ""},
      {4, 1, "libx264", 600, "", 4, ""},     // asked for: whatever the cores
      {8, 1, "libx264", 30, "", 3, ""},      // no part under 10 s
      {1, 32, "libvpx-vp9", 600, "", 1, ""}, // split=1: never
      {2, 2, "copy", 600, "", 1, "its pictures are not encoded"},
      {2, 2, "", 600, "", 1, "its pictures are not encoded"},
      {2, 2, "libx264", 600, "t=60\n", 1, "its option lines cut or retime the pictures"},
      {2, 2, "libx264", 600, "r=25\n", 1, "its option lines cut or retime the pictures"},
      {2, 2, "libx264", 600, "vf=scale=320:-2\n", 1, "its option lines cut or retime the pictures"},
      {2, 2, "libx264", 19, "", 1, "it is shorter than two parts of 10 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Codec) + " " + std::to_string(c.Cores) + " cores, asked " +
                 std::to_string(c.Asked) + ", " + c.Lines);
    std::string whole = "stale";
    EXPECT_EQ(SplitParts({c.Asked, c.Cores, c.Codec, c.Seconds, c.Lines}, whole), c.Parts);
    EXPECT_EQ(whole, c.Whole);
  }
}

TEST(SplitRules, TheSplitLinesAreTakenOutAndReadBack) {
  std::string rest;
  TSplitAsk ask =
      TakeSplitLines("crf=20\nsplit=3\nsplit_part=2\nsplit_dir=/shared/p q\nab=1\n", rest);
  EXPECT_EQ(rest, "crf=20\nab=1\n");
  EXPECT_EQ(ask.Parts, 3);
  EXPECT_EQ(ask.Part, 2);
  EXPECT_FALSE(ask.Join);
  EXPECT_EQ(ask.Folder, "/shared/p q");
  EXPECT_TRUE(ask.IsTask());
  EXPECT_EQ(SplitPartFile(ask.Folder, ask.Part, ".mp4"), "/shared/p q/part2.mp4");

  ask = TakeSplitLines("split_part=sound\nsplit_join=1\n", rest);
  EXPECT_EQ(ask.Part, TSplitAsk::SoundPart);
  EXPECT_TRUE(ask.Join);
  EXPECT_EQ(SplitPartFile("/w", ask.Part, ".webm"), "/w/sound.webm");

  // Not a number: not split; beyond 64: 64.
  EXPECT_EQ(TakeSplitLines("split=many\n", rest).Parts, 1);
  EXPECT_EQ(TakeSplitLines("split=1000\n", rest).Parts, 64);
  EXPECT_FALSE(TakeSplitLines("vcodec=libx264\n", rest).IsTask());
  EXPECT_EQ(TakeSplitLines("vcodec=libx264\n", rest).Parts, 0);
}
