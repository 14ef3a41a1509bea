/*
 * Checks how the "target" option turns one name into a bundle of settings: picture size, frame
 * rate, group length, format, codecs and bit rates. The norm comes from a prefix such as "pal-",
 * else from the frame rate of an opened input or the "r" option, and the tests follow these routes
 * and their log lines. No conversion is run; the settings are read straight from the engine after
 * each option. Order matters throughout, because the target looks at what was opened or set before
 * it and later options replace its values.
 */
#include "EngineTestSupport.h"
#include "FixtureMedia.h"

#include <gtest/gtest.h>

using namespace kestro;
using namespace kestro::test;

namespace {

class Target : public ::testing::Test {
protected:
  void SetUp() override {
    LoadLibrariesOrFail();
    E.Reset();
    E.SetVerboseOnly(1);
    Recorder.Attach(E);
  }
  void OpenInput(const Fixtures::Media& m) {
    // The level is lowered for the opening alone and then put back, since the tests look for lines
    // logged at the level that SetUp chose.
    const int verbose = E.GetSettings().Verbose;
    E.SetVerboseOnly(-1);
    ASSERT_TRUE(E.OpenInputFile(Fixtures::MediaPath(m.Name))) << E.GetLastError();
    E.SetVerboseOnly(verbose);
  }
  AVCodecContext* Video() { return E.GetSettings().CodecOptionContexts[AVMEDIA_TYPE_VIDEO].get(); }
  AVCodecContext* Audio() { return E.GetSettings().CodecOptionContexts[AVMEDIA_TYPE_AUDIO].get(); }
  TCustomFFmpeg E;
  TRecorder Recorder;
};

} // namespace

TEST_F(Target, NormPrefixesChooseSizeRateAndGop) {
  struct Case {
    const char* Value;
    int Width, Height;
    AVRational Rate;
    // 0 leaves the group length unchecked, as for DV. A null VideoCodec is a real expectation,
    // though: the preset must then leave the codec name unset.
    int Gop;
    const char* Format;
    const char* VideoCodec;
    int PixFmt;
  } cases[] = {
      {"pal-vcd", 352, 288, {25, 1}, 15, "vcd", "mpeg1video", -1},
      {"film-dvd", 720, 480, {24000, 1001}, 18, "dvd", "mpeg2video", -1},
      {"ntsc-dv50", 720, 480, {30000, 1001}, 0, "dv", nullptr, AV_PIX_FMT_YUV422P},
      {" pal-svcd ", 480, 576, {25, 1}, 15, "svcd", "mpeg2video", -1},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh engine; with a shared one, a value left by the previous preset could
    // satisfy a check that the current preset should meet.
    TCustomFFmpeg e;
    e.Reset();
    TRecorder recorder;
    recorder.Attach(e);
    e.SetOption("target", c.Value);
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(e.GetSettings().FrameWidth, c.Width);
    EXPECT_EQ(e.GetSettings().FrameHeight, c.Height);
    EXPECT_EQ(e.GetSettings().FrameRate.num, c.Rate.num);
    EXPECT_EQ(e.GetSettings().FrameRate.den, c.Rate.den);
    if (c.Gop) {
      // Index 0 is AVMEDIA_TYPE_VIDEO, the same context that Video() returns for the fixture's
      // engine.
      EXPECT_EQ(e.GetSettings().CodecOptionContexts[0]->gop_size, c.Gop);
    }
    ASSERT_NE(e.GetSettings().ForcedOutputFormat, nullptr);
    EXPECT_STREQ(e.GetSettings().ForcedOutputFormat->name, c.Format);
    if (c.VideoCodec) {
      EXPECT_STREQ(e.GetSettings().VideoCodecName.get(), c.VideoCodec);
    } else {
      EXPECT_EQ(e.GetSettings().VideoCodecName, nullptr);
    }
    EXPECT_EQ(e.GetSettings().FramePixFmt, c.PixFmt);
    EXPECT_FALSE(recorder.Logged("for target")) << "a given norm needs no guess";
  }
}

TEST_F(Target, NormIsDetectedFromTheInput) {
  // Opened before the target is set, because the norm is taken from its frame rate: 25 fps means
  // PAL and thus 288 lines for "vcd".
  OpenInput(Fixtures::ClipAvi); // 25 fps
  E.SetOption("target", "vcd");
  EXPECT_TRUE(Recorder.Logged("Assuming PAL for target."));
  EXPECT_EQ(E.GetSettings().FrameHeight, 288);
  EXPECT_EQ(Video()->bit_rate, 1150000);
  EXPECT_EQ(E.GetSettings().AudioSampleRate, 44100);
  EXPECT_FLOAT_EQ(E.GetSettings().MuxPreload, 0.44f);
  // The input's aspect stands; no default is assumed.
  EXPECT_FALSE(Recorder.Logged("for aspect ratio"));
  EXPECT_NEAR(E.GetSettings().FrameAspectRatio, 4.0 / 3.0, 1e-3);
}

TEST_F(Target, UndecidedRatesFallBackToNtsc) {
  // 30/1 is neither PAL's 25/1 nor NTSC's 30000/1001, so it settles no norm; the target then
  // replaces it with the NTSC rate, as the numerator check shows.
  E.SetOption("r", "30");
  E.SetOption("target", "dvd");
  EXPECT_TRUE(Recorder.Logged("Assuming NTSC for target."));
  EXPECT_EQ(E.GetSettings().FrameHeight, 480);
  EXPECT_EQ(E.GetSettings().FrameRate.num, 30000);
  EXPECT_TRUE(Recorder.Logged("Assuming 16:9 for aspect ratio"));
  EXPECT_NEAR(E.GetSettings().FrameAspectRatio, 16.0 / 9.0, 1e-3);
}

TEST_F(Target, ChannelsAreRaisedFromMonoOnly) {
  for (int channels : {1, 2, 6}) {
    // Set anew in each round because SetTarget may have changed it: 1 becomes 2, while 2 and 6
    // stay.
    E.SetOption("ac", std::to_string(channels));
    E.SetTarget("svcd", "pal", "pal");
    EXPECT_EQ(E.GetSettings().AudioChannels, channels == 1 ? 2 : channels);
  }
}

TEST_F(Target, UnknownTypesFailAfterTheNormIsKnown) {
  EXPECT_THROW(
      {
        try {
          // With no input and no rate the norm cannot be found, and that error comes before the
          // type is even looked at. The inner catch checks the text and rethrows, so that
          // EXPECT_THROW still sees the exception.
          E.SetOption("target", "foo");
        } catch (const FFMpegException& e) {
          EXPECT_STREQ(e.what(), "frame_rate is invalid.");
          throw;
        }
      },
      FFMpegException);
  // Now the input supplies 25 fps, the norm is settled, and the same option gets as far as the
  // unknown type.
  OpenInput(Fixtures::ClipAvi);
  try {
    E.SetOption("target", "foo");
    FAIL() << "an unknown target must be refused";
  } catch (const FFMpegException& e) {
    EXPECT_STREQ(e.what(), "Unknown target type");
  }
}

TEST_F(Target, LaterOptionsOverrideThePreset) {
  E.SetOption("target", "pal-vcd");
  // Has to come after the target, which sets 1150000 for "vcd" itself.
  E.SetOption("b", "500000");
  EXPECT_EQ(Video()->bit_rate, 500000);
}

TEST_F(Target, NewStreamsNeedAnOutput) {
  for (const char* name : {"newvideo", "newaudio", "newsubtitle"}) {
    try {
      E.SetOption(name, "");
      FAIL() << name;
    } catch (const FFMpegException& e) {
      EXPECT_STREQ(e.what(), "At least one output file must be specified") << name;
    }
  }
}
