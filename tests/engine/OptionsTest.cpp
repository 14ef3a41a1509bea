// The option text, the vocabulary's value kinds, the generic options and the
// option handlers.
#include "EngineTestSupport.h"
#include "FixtureMedia.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace kestro;
using namespace kestro::test;

namespace {

// Builds the exact text the engine is expected to raise, with the value quoted as it was given. An
// empty value therefore reads "'' is not a valid integer value", which
// AFailingLineStopsTheRestOfTheText relies on.
std::string NotAnInteger(const std::string& text) {
  return "'" + text + "' is not a valid integer value";
}
std::string NotAFloat(const std::string& text) {
  return "'" + text + "' is not a valid floating point value";
}

// One row of a number table. Expected counts only when Valid is true; the rows for refused values
// carry a filler 0 there, since CheckNumbers then expects its own marker value instead.
template <typename T> struct TNumberCase {
  const char* Value;
  bool Valid;
  T Expected;
};

// GoogleTest builds a new fixture for each test, so settings do not leak from one test to the next
// through Engine. Within a test they do pile up: many tables below run their rows on one engine,
// and the order of the rows can matter.
class Options : public ::testing::Test {
protected:
  // The libraries have to be loaded before the first call into avutil. Both log levels are saved
  // here, ahead of any option a test sets, so that TearDown has the values from before the test.
  void SetUp() override {
    LoadLibrariesOrFail();
    Engine.Reset();
    SavedLibraryLevel = avutil::av_log_get_level();
    SavedProcessLevel = LibraryLogLevel;
  }
  // "v" and "debug" change process-wide levels; later tests must not see it.
  void TearDown() override {
    avutil::av_log_set_level(SavedLibraryLevel);
    LibraryLogLevel = SavedProcessLevel;
  }

  // The message an option raises, or "" when it is accepted.
  std::string ErrorOf(const std::string& name, const std::string& value) {
    // Catches the engine's own exception type alone; anything else leaves the function and fails
    // the test. An exception with an empty message would look like an accepted value to the
    // caller.
    try {
      Engine.SetOption(name, value);
    } catch (const FFMpegException& e) {
      return e.what();
    }
    return "";
  }

  // Reads an option back from the holder the engine keeps for one media type. A failed read is
  // reported with EXPECT, because the ASSERT macros cannot be used in a function that returns a
  // value, and the caller then gets the -1 set here.
  int64_t CodecOption(int type, const char* name) {
    int64_t value = -1;
    EXPECT_GE(avutil::av_opt_get_int(Engine.GetSettings().CodecOptionContexts[type].get(), name, 0,
                                     &value),
              0);
    return value;
  }

  // Valid values land in `field`; invalid ones raise `message` of the value
  // and leave the field as it was.
  template <typename T>
  void CheckNumbers(const char* option, const T& field, std::string (*message)(const std::string&),
                    const std::vector<TNumberCase<T>>& cases) {
    // The field is taken by reference into the engine's settings, so it shows the value after each
    // SetOption. The marker 99 is set anew before every row and is the expected result of no valid
    // row, so an assignment that did not happen shows up as well as one that should not have.
    for (const TNumberCase<T>& c : cases) {
      Engine.SetOption(option, "99"); // what an invalid value must leave
      EXPECT_EQ(ErrorOf(option, c.Value), c.Valid ? "" : message(c.Value)) << c.Value;
      EXPECT_EQ(field, c.Valid ? c.Expected : T(99)) << c.Value;
    }
  }

  // Copies the names into a vector of strings so that a test can compare them, order and repeats
  // included, with a plain list.
  std::vector<std::string> GenericNames() {
    return {Engine.GetSettings().GenericOptionNames.begin(),
            Engine.GetSettings().GenericOptionNames.end()};
  }

  TCustomFFmpeg Engine;
  TRecorder Recorder;
  int SavedLibraryLevel = 0;
  int SavedProcessLevel = 0;
};

// ---- Option text and value kinds

TEST_F(Options, FlagOptionsIgnoreTheirValue) {
  // The values are ones that would switch the setting off if they were read, such as "0", "no" and
  // "false"; every row must still end at 1. The Read functions turn fields of different types into
  // int so that one table can serve them.
  struct Case {
    const char* Name;
    const char* Value;
    std::function<int(const TCustomFFmpeg&)> Read;
  } cases[] = {
      {"an", "0", [](const TCustomFFmpeg& e) { return e.GetSettings().AudioDisable; }},
      {"vn", "", [](const TCustomFFmpeg& e) { return e.GetSettings().VideoDisable; }},
      {"sn", "no", [](const TCustomFFmpeg& e) { return e.GetSettings().SubtitleDisable; }},
      {"copyts", "false",
       [](const TCustomFFmpeg& e) { return int(e.GetSettings().CopyTimestamps); }},
      {"xerror", "0", [](const TCustomFFmpeg& e) { return int(e.GetSettings().StopOnError); }},
      {"re", "off", [](const TCustomFFmpeg& e) { return e.GetSettings().RateEmulation; }},
      {"loop_input", "0", [](const TCustomFFmpeg& e) { return e.GetSettings().LoopInput; }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(c.Name, c.Value), "") << c.Name;
    EXPECT_EQ(c.Read(Engine), 1) << c.Name;
  }
}

// Blanks may lead but not trail, a sign may stand before a hexadecimal prefix, and "$", "x" and
// "0x" all mean base 16: "$1F" is 1 * 16 + 15 = 31 and "-0x10" is -16. One past the 32-bit
// maximum, 2147483648, is refused and does not wrap to a negative count.
TEST_F(Options, IntegerValuesFollowTheNumberRules) {
  CheckNumbers<int>("vframes", Engine.GetSettings().MaxFrames[0], NotAnInteger,
                    {{"25", true, 25},
                     {"  25", true, 25},
                     {"-7", true, -7},
                     {"+7", true, 7},
                     {"$1F", true, 31},
                     {"x1f", true, 31},
                     {"0x1F", true, 31},
                     {"-0x10", true, -16},
                     {"2147483647", true, INT32_MAX},
                     {"-2147483648", true, INT32_MIN},
                     {"", false, 0},
                     {"25 ", false, 0},
                     {"12abc", false, 0},
                     {"2147483648", false, 0},
                     {"1.5", false, 0},
                     {"0x", false, 0},
                     {"-", false, 0}});
  // 64-bit values where the table says so.
  EXPECT_EQ(ErrorOf("fs", "5000000000"), "");
  // 5000000000 is above 2^32 = 4294967296, so a 32-bit step anywhere on the way would leave
  // 705032704 here. The value on the next line is beyond 64 bits too and gets the ordinary integer
  // message.
  EXPECT_EQ(Engine.GetSettings().FileSizeLimit, 5000000000u);
  EXPECT_EQ(ErrorOf("fs", "99999999999999999999"), NotAnInteger("99999999999999999999"));
}

// Unlike integers, floats may have blanks on both sides. "nan", "inf" and "0x1p3" are forms the C
// library's strtof would take, yet they must fail here, and so must 1e39, which is above the
// largest float of about 3.4e38. The accepted values are exact in binary, so CheckNumbers can
// compare them with plain equality.
TEST_F(Options, FloatValuesAreDecimalNumbersOnly) {
  CheckNumbers<float>("adrift_threshold", Engine.GetSettings().AudioDriftThreshold, NotAFloat,
                      {{"0.25", true, 0.25f},
                       {" 3 ", true, 3.0f},
                       {"-25e-2", true, -0.25f},
                       {"", false, 0},
                       {"abc", false, 0},
                       {"nan", false, 0},
                       {"inf", false, 0},
                       {"0x1p3", false, 0},
                       {"1.5x", false, 0},
                       {"1e39", false, 0}});
}

TEST_F(Options, FloatValuesUseTheUsersDecimalSeparatorButMapsAndScalesDoNot) {
  // Copied into a string at once, because the text setlocale returns may be overwritten by the
  // next call to it.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
      << "de_DE.UTF-8 is missing: scripts/install-deps.sh generates it";
  EXPECT_EQ(ErrorOf("aq", "2,5"), "");
  EXPECT_FLOAT_EQ(Engine.GetSettings().AudioQScale, 2.5f);
  // Under the German locale the point is no decimal separator, so the same number that passes with
  // a comma is refused with a point.
  EXPECT_EQ(ErrorOf("aq", "3.5"), NotAFloat("3.5"));
  EXPECT_EQ(ErrorOf("aspect", "1,5"), "");
  EXPECT_FLOAT_EQ(Engine.GetSettings().FrameAspectRatio, 1.5f);
  // The C-style readers always take ".".
  EXPECT_EQ(ErrorOf("itsscale", "1:0.5"), "");
  // The first index is the input the scale is meant for, 0 while no input is open; the second is
  // the stream number written before the colon.
  EXPECT_DOUBLE_EQ(Engine.GetSettings().InputTsScales[0][1], 0.5);
  // The locale belongs to the whole process, so it must be put back for later tests. The checks
  // after the switch use EXPECT, which carries on after a failure and so still reaches this line;
  // an ASSERT there would skip it.
  std::setlocale(LC_ALL, previous.c_str());
}

TEST_F(Options, OptionTextAppliesEachLineInOrder) {
  // Blanks around names and values, every kind of line break, an empty
  // line, a value with "=" in it and a name nobody knows.
  Engine.ParseOptionLines("  \r\n vcodec = mpeg4 \r\n\r\nan\rvframes=12\n"
                          "vbsf=dump_extra=freq=keyframe\ncrf = 23\n\n");
  ASSERT_NE(Engine.GetSettings().VideoCodecName, nullptr);
  EXPECT_STREQ(Engine.GetSettings().VideoCodecName.get(), "mpeg4");
  EXPECT_EQ(Engine.GetSettings().AudioDisable, 1);
  // The line break before this option is a lone carriage return. Were it not taken as a break,
  // "an" and "vframes=12" would run together into one line and neither setting would be right.
  EXPECT_EQ(Engine.GetSettings().MaxFrames[0], 12);
  // A line is divided at its first "=", so the later ones stay in the value:
  // "vbsf=dump_extra=freq=keyframe" gives the filter "dump_extra=freq=keyframe".
  EXPECT_EQ(Engine.GetSettings().VideoBitstreamFilters,
            std::vector<std::string>{"dump_extra=freq=keyframe"});
  EXPECT_TRUE(Engine.GetSettings().GenericOptionNames.empty());
  // An encoder's own option waits for the stream that takes it.
  ASSERT_EQ(Engine.GetSettings().PendingPrivateOptions.size(), 1u);
  EXPECT_EQ(Engine.GetSettings().PendingPrivateOptions[0].Name, "crf");
  EXPECT_EQ(Engine.GetSettings().PendingPrivateOptions[0].Value, "23");
}

TEST_F(Options, AFailingLineStopsTheRestOfTheText) {
  try {
    Engine.ParseOptionLines("an\nvframes=\nsn");
    FAIL() << "an empty integer was accepted";
  } catch (const FFMpegException& e) {
    EXPECT_EQ(std::string(e.what()), NotAnInteger(""));
  }
  // Nothing is rolled back when a line fails. "an" came before the bad line and stays in force,
  // while "sn" after it was not reached.
  EXPECT_EQ(Engine.GetSettings().AudioDisable, 1);
  EXPECT_EQ(Engine.GetSettings().SubtitleDisable, 0);
}

TEST_F(Options, IgnoredNamesLogOnlyToAReceiver) {
  EXPECT_EQ(ErrorOf("benchmark", "1"), "");
  EXPECT_TRUE(Recorder.Lines.empty());
  Recorder.Attach(Engine);
  EXPECT_EQ(ErrorOf("benchmark", "1"), "");
  // Exactly one line means that the message of the first call, made before the recorder was
  // attached, was dropped and not kept for later delivery.
  ASSERT_EQ(Recorder.Lines.size(), 1u);
  EXPECT_EQ(Recorder.Lines[0],
            std::make_pair(llInfo, std::string("Do nothing: option - benchmark")));
}

TEST_F(Options, ThreadsTakesACountOrZeroForTheCodecsChoice) {
  EXPECT_EQ(Engine.GetSettings().ThreadCount, 1); // parallel jobs keep one thread each
  const struct Case {
    const char* Value;
    std::string Error;
    int Count;
  } cases[] = {{"4", "", 4},
               {"0", "", 0},
               {"-1", "Invalid value '-1' for option 'threads'", 0},
               {"two", NotAnInteger("two"), 0}};
  // The rows depend on their order: "0" sets the count to 0, and the two refused values after it
  // must leave that 0 alone. "-1" is a number but out of range and "two" is no number, hence two
  // different messages.
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf("threads", c.Value), c.Error) << c.Value;
    EXPECT_EQ(Engine.GetSettings().ThreadCount, c.Count) << c.Value;
  }
  // libavcodec has an option of this name too, but here the value goes to the engine's own
  // ThreadCount and is not recorded among the generic options.
  EXPECT_TRUE(Engine.GetSettings().GenericOptionNames.empty());
}

// ---- Generic options

TEST_F(Options, GenericOptionsReachTheContextsTheirFlagsAllow) {
  // "vb" only exists through its "v" prefix, "ab" is the library's own
  // audio name, "g" is a video option.
  EXPECT_TRUE(Engine.SetDefaultOption("vb", "64000"));
  EXPECT_TRUE(Engine.SetDefaultOption("ab", "32000"));
  EXPECT_TRUE(Engine.SetDefaultOptionInt("g", 30));
  // The "v" prefix is taken off and the value lands in "b" of the video holder. "ab" sets the same
  // option of the audio holder, so the two bitrates must be read apart: 64000 and 32000.
  EXPECT_EQ(CodecOption(AVMEDIA_TYPE_VIDEO, "b"), 64000);
  EXPECT_EQ(CodecOption(AVMEDIA_TYPE_AUDIO, "b"), 32000);
  EXPECT_EQ(CodecOption(AVMEDIA_TYPE_VIDEO, "g"), 30);
  // The holders start with whatever default the library gives, so these two lines check that the
  // value did not arrive and leave the default itself unnamed.
  EXPECT_NE(CodecOption(AVMEDIA_TYPE_AUDIO, "g"), 30);
  EXPECT_NE(CodecOption(AVMEDIA_TYPE_SUBTITLE, "b"), 32000);

  EXPECT_TRUE(Engine.SetDefaultOption("packetsize", "1000"));
  EXPECT_EQ(Engine.GetSettings().FormatOptionContext->packet_size, 1000u);
  EXPECT_TRUE(Engine.SetDefaultOption("sws_flags", "bilinear"));
  int64_t swsFlags = 0;
  avutil::av_opt_get_int(Engine.GetSettings().ScalerOptionContext.get(), "sws_flags", 0, &swsFlags);
  EXPECT_EQ(swsFlags, SWS_BILINEAR);
  EXPECT_EQ(Engine.GetSettings().SwsFlags, unsigned(SWS_BILINEAR)); // what the scalers use

  // The libraries' own names are recorded, in order, repeats kept.
  EXPECT_TRUE(Engine.SetDefaultOption("vb", "80000"));
  // "vb" is listed as "b", the name it resolved to, whereas "ab" keeps its spelling. The six
  // entries are the six accepted calls above, the second "vb" included.
  EXPECT_EQ(GenericNames(),
            (std::vector<std::string>{"b", "ab", "g", "packetsize", "sws_flags", "b"}));
  EXPECT_EQ(Engine.GetSettings().GenericOptionCount, 6);
}

TEST_F(Options, GenericOptionsWithoutANameOrValueOrTakerAreIgnored) {
  struct Case {
    const char* Name;
    const char* Value;
  } cases[] = {{"b", ""},  {"b", " \t"},       {"", "5"}, {" ", "5"}, {"nosuchoption", "1"},
               {"a", "1"}, {"g", "notanumber"}};
  // SetDefaultOption reports refusal through its result and does not throw; the exceptions checked
  // further down come from SetOption. The last row differs from the others in naming a real option
  // whose value cannot be read.
  for (const Case& c : cases)
    EXPECT_FALSE(Engine.SetDefaultOption(c.Name, c.Value)) << c.Name << "=" << c.Value;
  // Through the dispatcher a name nothing has, or a value the generic
  // option refuses, is an error; a generic name without a value is not.
  EXPECT_EQ(ErrorOf("nosuchoption", "1"), "Unrecognized option 'nosuchoption'");
  EXPECT_EQ(ErrorOf("g", "notanumber"), "Invalid value 'notanumber' for option 'g'");
  EXPECT_EQ(ErrorOf("g", ""), "");
  // A refused option must leave no trace in either list. An entry left in the pending list would
  // be treated like "crf" in OptionTextAppliesEachLineInOrder, as an option still waiting for its
  // stream.
  EXPECT_TRUE(Engine.GetSettings().GenericOptionNames.empty());
  EXPECT_TRUE(Engine.GetSettings().PendingPrivateOptions.empty());
}

TEST_F(Options, ContextOptionsAreCopiedOnlyWhereTheFlagsMatch) {
  Engine.SetOption("g", "30");            // video encoding
  Engine.SetOption("ab", "32000");        // audio encoding
  Engine.SetOption("packetsize", "1000"); // format, encoding only
  // An untouched context supplies the library's defaults, so the rows that expect no copy need no
  // fixed numbers and keep working with another library build.
  const TCodecContextPtr fresh(avcodec::avcodec_alloc_context3(nullptr));
  const int gop = fresh->gop_size;
  const int64_t bitrate = fresh->bit_rate;
  struct Case {
    int Flags;
    int Gop;
    int64_t Bitrate;
  } codecCases[] = {{AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_ENCODING_PARAM, 30, bitrate},
                    {AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_ENCODING_PARAM, gop, 32000},
                    {AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_DECODING_PARAM, gop, bitrate}};
  // With the video encoding flags the gop size becomes 30 but the bitrate stays at its default,
  // because "ab" went to the audio holder. With the audio flags it is the other way round, giving
  // 32000. With decoding flags neither value may be copied, even though the video holder does
  // contain the 30.
  for (const Case& c : codecCases) {
    TCodecContextPtr target(avcodec::avcodec_alloc_context3(nullptr));
    // Each media type's holder is the source, as input and output creation do.
    const int type = (c.Flags & AV_OPT_FLAG_AUDIO_PARAM) ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
    Engine.SetContextOptions(target.get(), Engine.GetSettings().CodecOptionContexts[type].get(),
                             c.Flags);
    EXPECT_EQ(target->gop_size, c.Gop) << c.Flags;
    EXPECT_EQ(target->bit_rate, c.Bitrate) << c.Flags;
  }
  for (int flags : {AV_OPT_FLAG_ENCODING_PARAM, AV_OPT_FLAG_DECODING_PARAM}) {
    TFormatContextPtr target(avformat::avformat_alloc_context());
    Engine.SetContextOptions(target.get(), Engine.GetSettings().FormatOptionContext.get(), flags);
    // The packet size is an encoding option, so the same holder gives 1000 to a context set up for
    // writing and leaves 0 in one set up for reading.
    EXPECT_EQ(target->packet_size, flags == AV_OPT_FLAG_ENCODING_PARAM ? 1000u : 0u);
  }
}

TEST_F(Options, VerbosityAndDebugReachTheLibraries) {
  // The verbosity on the libraries' own scale: "all" shows all of theirs.
  Engine.SetOption("v", "3");
  EXPECT_EQ(Engine.GetSettings().Verbose, 3);
  EXPECT_EQ(avutil::av_log_get_level(), AV_LOG_TRACE);
  EXPECT_EQ(LibraryLogLevel, AV_LOG_TRACE);
  Engine.SetOption("v", "-1");
  EXPECT_EQ(avutil::av_log_get_level(), AV_LOG_QUIET);
  // The verbosity is -1 at this point. Asking for debug output raises it to 2 and takes the
  // libraries from quiet to debug, so a quiet setting made earlier does not survive this option.
  Engine.SetOption("debug", "pict");
  EXPECT_EQ(Engine.GetSettings().Verbose, 2);
  EXPECT_EQ(avutil::av_log_get_level(), AV_LOG_DEBUG);
  EXPECT_EQ(LibraryLogLevel, AV_LOG_DEBUG);
}

// ---- Handlers

TEST_F(Options, HandlersRejectBadValuesWithTheirMessages) {
  // The crop checks need a known frame size. Cropping 640 from a width of 640, or 480 from a
  // height of 480, would leave nothing and is refused; both numbers are even, so it is the range
  // and not the multiple-of-2 rule that rejects them.
  Engine.SetOption("s", "640x480");
  struct Case {
    const char* Name;
    const char* Value;
    const char* Message;
  } cases[] = {
      {"s", "abc", "Incorrect frame size"},
      {"r", "0", "Incorrect frame rate"},
      {"r", "fast", "Incorrect frame rate"},
      {"croptop", "3", "Top crop size must be a multiple of 2"},
      {"cropright", "5", "Right crop size must be a multiple of 2"},
      {"cropleft", "640",
       "Horizontal crop dimensions are outside the range of the original image.\n"
       "Remember to crop first and scale second."},
      {"cropbottom", "480",
       "Vertical crop dimensions are outside the range of the original image.\n"
       "Remember to crop first and scale second."},
      {"padleft", "3", "Left pad size must be a multiple of 2"},
      {"padbottom", "1", "Bottom pad size must be a multiple of 2"},
      {"aspect", "4:0", "Incorrect aspect ratio specification."},
      {"aspect", "wide", "Incorrect aspect ratio specification."},
      {"aspect", "0", "Incorrect aspect ratio specification."},
      {"qscale", "0", "qscale must be > 0.0 and <= 255"},
      {"qscale", "255.5", "qscale must be > 0.0 and <= 255"},
      {"qscale", "-1", "qscale must be > 0.0 and <= 255"},
      {"atag", "mp4", "audio tag parameter must be 4 chars"},
      {"vtag", "divx5", "video tag parameter must be 4 chars"},
      {"pass", "3", "pass number can be only 1 or 2"},
      {"itsscale", "20:2", "stream index over MAX_STREAMS(20)"},
      {"itsscale", "-1:2", "stream index over MAX_STREAMS(20)"},
      {"t", "soon", "Invalid duration specification for t: soon"},
      {"ss", "1:xx", "Invalid duration specification for ss: 1:xx"},
      {"timestamp", "not a date", "Invalid date specification for timestamp: not a date"},
      {"absf", " nosuchfilter ", "Unknown bitstream filter nosuchfilter"},
      {"f", "nosuchformat", "Unknown input or output format: nosuchformat"},
      {"newvideo", "", "At least one output file must be specified"},
      {"newaudio", "", "At least one output file must be specified"},
      {"newsubtitle", "", "At least one output file must be specified"},
  };
  // All rows share one engine, so a refused value that was stored after all could upset a later
  // row or the checks below. Several rows sit just outside a limit: stream index 20, where 19 is
  // still accepted, and a qscale of 255.5, where 255 is.
  for (const Case& c : cases)
    EXPECT_EQ(ErrorOf(c.Name, c.Value), c.Message) << c.Name << "=" << c.Value;
  // None of them left a value behind.
  EXPECT_EQ(Engine.GetSettings().FrameTopCrop + Engine.GetSettings().FrameRightCrop +
                Engine.GetSettings().FramePadLeft,
            0);
  // The size set at the start must still be whole: neither the malformed "abc" nor the refused
  // crops may change it.
  EXPECT_EQ(Engine.GetSettings().FrameWidth, 640);
  EXPECT_EQ(Engine.GetSettings().FrameHeight, 480);
  EXPECT_FLOAT_EQ(Engine.GetSettings().FrameAspectRatio, 0.0f);
  EXPECT_FLOAT_EQ(Engine.GetSettings().VideoQScale, 0.0f);
  EXPECT_EQ(Engine.GetSettings().AudioCodecTag, 0);
  EXPECT_EQ(Engine.GetSettings().PassNumber, 0);
  EXPECT_TRUE(Engine.GetSettings().AudioBitstreamFilters.empty());
}

TEST_F(Options, OddFrameSizeFailsButKeepsWhatWasParsed) {
  EXPECT_EQ(ErrorOf("s", "175x144"), "Frame size must be a multiple of 2");
  // The size is stored before the multiple-of-2 rule is applied, so 175x144 remains in the
  // settings although the option raised an error. The refused crop and pad values in the test
  // above behave differently and are not kept.
  EXPECT_EQ(Engine.GetSettings().FrameWidth, 175);
  EXPECT_EQ(Engine.GetSettings().FrameHeight, 144);
  EXPECT_EQ(ErrorOf("s", "cif"), "");
  EXPECT_EQ(Engine.GetSettings().FrameWidth, 352);
  EXPECT_EQ(Engine.GetSettings().FrameHeight, 288);
  EXPECT_EQ(ErrorOf("r", "30000/1001"), "");
  // The rate is kept as a fraction. Held as a decimal such as 29.97 it would no longer be exactly
  // 30000/1001.
  EXPECT_EQ(Engine.GetSettings().FrameRate.num, 30000);
  EXPECT_EQ(Engine.GetSettings().FrameRate.den, 1001);
}

TEST_F(Options, CropShrinksTheKnownFrameAndPadDoesNot) {
  Engine.SetOption("s", "640x480");
  Engine.ParseOptionLines("croptop=8\ncropbottom=8\ncroptop=-2\ncropleft=10\npadright=4");
  // The height goes from 480 to 472 to 464 with the two crops of 8. The negative top crop is
  // passed over without an error and changes neither the height nor the stored crop. The width
  // loses the 10 from the left, giving 630, and the right pad of 4 adds nothing to it.
  EXPECT_EQ(Engine.GetSettings().FrameHeight, 464);
  EXPECT_EQ(Engine.GetSettings().FrameWidth, 630);
  EXPECT_EQ(Engine.GetSettings().FrameTopCrop, 8);
  EXPECT_EQ(Engine.GetSettings().FrameBottomCrop, 8);
  EXPECT_EQ(Engine.GetSettings().FrameLeftCrop, 10);
  EXPECT_EQ(Engine.GetSettings().FramePadRight, 4);
}

TEST_F(Options, PadColorBecomesFullRangeYuv) {
  struct Case {
    const char* Value;
    int Y, U, V;
  } cases[] = {{"16777215", 255, 128, 128},
               {"0", 0, 128, 128},
               {"255", 76, 85, 255},
               {"$FF0000", 29, 255, 107}};
  // Red is in the lowest byte and blue in the third: 255 is pure red, with luma 0.299 * 255 = 76,
  // and $FF0000 is pure blue, with luma 0.114 * 255 = 29. Full range shows in white and black,
  // which give 255 and 0 where limited range would give 235 and 16.
  for (const Case& c : cases) {
    Engine.SetOption("padcolor", c.Value);
    EXPECT_EQ(Engine.GetSettings().PadColor[0], c.Y) << c.Value;
    EXPECT_EQ(Engine.GetSettings().PadColor[1], c.U) << c.Value;
    EXPECT_EQ(Engine.GetSettings().PadColor[2], c.V) << c.Value;
  }
}

TEST_F(Options, AspectRatioAcceptsRatiosAndNumbers) {
  struct Case {
    const char* Value;
    float Expected;
  } cases[] = {{"16:9", 1.7777778f}, {"-4:3", -1.3333334f}, {"1.5", 1.5f}, {" 4: 3", 1.3333334f}};
  // A ratio is divided out, so "16:9" is stored as 1.7777778, and blanks may stand before either
  // number. A negative ratio passes; zero, on its own or below the colon, is refused in
  // HandlersRejectBadValuesWithTheirMessages.
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf("aspect", c.Value), "") << c.Value;
    EXPECT_FLOAT_EQ(Engine.GetSettings().FrameAspectRatio, c.Expected) << c.Value;
  }
}

TEST_F(Options, QScaleBounds) {
  // 255 is the upper limit and is itself allowed. std::stof reads by the process locale, so "0.5"
  // gives the expected number here only while the decimal separator is a point, one more reason
  // why the locale test restores it.
  for (const char* value : {"255", "0.5"}) {
    EXPECT_EQ(ErrorOf("qscale", value), "");
    EXPECT_FLOAT_EQ(Engine.GetSettings().VideoQScale, std::stof(value));
  }
}

TEST_F(Options, CodecTagsStartInTheLowestByte) {
  EXPECT_EQ(ErrorOf("atag", "mp4a"), "");
  // The characters m, p, 4, a are 0x6d, 0x70, 0x34, 0x61; with the first in the lowest byte they
  // make 0x6134706d, which is 1630826605.
  EXPECT_EQ(Engine.GetSettings().AudioCodecTag, 1630826605);
  // Characters above 127 are bytes, not negative numbers.
  EXPECT_EQ(ErrorOf("vtag", "\xe9"
                            "abc"),
            "");
  // The lowest byte is 0xe9. Taken as a signed char it would be negative and its sign bits would
  // spill over the three letters above it. The literal is written in two pieces because a, b and c
  // are hexadecimal digits and would otherwise be read as part of the escape.
  EXPECT_EQ(uint32_t(Engine.GetSettings().VideoCodecTag), 0x636261e9u);
  // An empty tag is accepted without an error and leaves the previous tag in place.
  EXPECT_EQ(ErrorOf("vtag", ""), "");
  EXPECT_EQ(uint32_t(Engine.GetSettings().VideoCodecTag), 0x636261e9u);
}

TEST_F(Options, CodecNamesAndStreamCopy) {
  Engine.ParseOptionLines("vcodec=copy\nvcodec=mpeg4\nacodec=mp2\nacodec=\nscodec=copy");
  // "copy" sets a flag and a codec name sets the name, each on its own. The later "vcodec=mpeg4"
  // therefore does not clear the copy flag, and "scodec=copy" leaves the subtitle codec name null.
  // An empty "acodec=" keeps "mp2".
  EXPECT_EQ(Engine.GetSettings().VideoStreamCopy, 1);
  ASSERT_NE(Engine.GetSettings().VideoCodecName, nullptr);
  EXPECT_STREQ(Engine.GetSettings().VideoCodecName.get(), "mpeg4");
  ASSERT_NE(Engine.GetSettings().AudioCodecName, nullptr);
  EXPECT_STREQ(Engine.GetSettings().AudioCodecName.get(), "mp2");
  EXPECT_EQ(Engine.GetSettings().AudioStreamCopy, 0);
  EXPECT_EQ(Engine.GetSettings().SubtitleStreamCopy, 1);
  EXPECT_EQ(Engine.GetSettings().SubtitleCodecName, nullptr);
}

TEST_F(Options, StreamMapsReadCStyleIndices) {
  struct Case {
    const char* Value;
    TStreamMap Expected;
  } cases[] = {{"0:1", {0, 1, 0, 1}},
               {"0.1:1.0", {0, 1, 1, 0}},
               {"1", {1, 0, 1, 0}},
               {"0x10:010", {16, 8, 16, 8}},
               {"99999999999:1", {INT32_MAX, 1, INT32_MAX, 1}}};
  // The first two numbers are the stream's file and index, the next two those of the stream to
  // sync with, which default to the first pair. A missing index is 0, as in "1". Prefixes count as
  // in C, so "0x10" is 16 and "010" is 8, and a number too large for an int stops at INT32_MAX
  // where "vframes" would refuse it.
  for (const Case& c : cases) {
    Engine.SetOption("map", c.Value);
    // Every "map" adds an entry behind the earlier ones, so the row just set is the last one, at
    // the count minus 1.
    const TStreamMap& m =
        Engine.GetSettings().StreamMaps[size_t(Engine.GetSettings().StreamMapCount - 1)];
    EXPECT_EQ(m.FileIndex, c.Expected.FileIndex) << c.Value;
    EXPECT_EQ(m.StreamIndex, c.Expected.StreamIndex) << c.Value;
    EXPECT_EQ(m.SyncFileIndex, c.Expected.SyncFileIndex) << c.Value;
    EXPECT_EQ(m.SyncStreamIndex, c.Expected.SyncStreamIndex) << c.Value;
  }
  EXPECT_EQ(Engine.GetSettings().StreamMapCount, 5);

  Engine.SetOption("map_meta_data", "1:0");
  // The output file stands before the colon and the input file after it.
  EXPECT_EQ(Engine.GetSettings().MetaDataMapCount, 1);
  EXPECT_EQ(Engine.GetSettings().MetaDataMaps[0].OutputFileIndex, 1);
  EXPECT_EQ(Engine.GetSettings().MetaDataMaps[0].InputFileIndex, 0);
}

TEST_F(Options, MapTablesRefuseEntriesBeyondTheirRoom) {
  struct Case {
    const char* Name;
    int Room;
    const int& Count;
    const char* Message;
  } cases[] = {{"map", MaxStreamMaps, Engine.GetSettings().StreamMapCount,
                "Too many stream maps (at most 400)"},
               {"map_meta_data", MaxMetaDataMaps, Engine.GetSettings().MetaDataMapCount,
                "Too many meta data maps (at most 20)"}};
  // Count is a reference into the settings, so the last check sees the filled table. The loop
  // follows the constants, but the expected messages spell out 400 and 20, so a changed limit
  // needs a change in this table too.
  for (const Case& c : cases) {
    for (int i = 0; i < c.Room; ++i)
      ASSERT_EQ(ErrorOf(c.Name, "0:0"), "") << c.Name << " " << i;
    EXPECT_EQ(ErrorOf(c.Name, "0:0"), c.Message);
    EXPECT_EQ(c.Count, c.Room);
  }
}

TEST_F(Options, InputTsScaleTargetsTheNextInputOnly) {
  Engine.SetVerboseOnly(-1);
  const std::string song = Fixtures::MediaPath(Fixtures::SongMp3.Name);
  Engine.SetOption("itsscale", "1:0.5");
  // No input is open yet, so the scale goes to input 0. After OpenInputFile the same option writes
  // to row 1 and must leave row 0 as it was.
  EXPECT_DOUBLE_EQ(Engine.GetSettings().InputTsScales[0][1], 0.5);
  ASSERT_TRUE(Engine.OpenInputFile(song)) << Engine.GetLastError();
  Engine.SetOption("itsscale", "19:2");
  EXPECT_DOUBLE_EQ(Engine.GetSettings().InputTsScales[1][19], 2.0);
  EXPECT_DOUBLE_EQ(Engine.GetSettings().InputTsScales[0][1], 0.5);
  // The same file is opened again and again, and each opening counts as an input of its own. Once
  // MaxFiles are open there is no next input for a scale to apply to, so the option raises an
  // error.
  while (Engine.GetInputFileCount() < MaxFiles) // no input can follow
    ASSERT_TRUE(Engine.OpenInputFile(song)) << Engine.GetLastError();
  EXPECT_EQ(ErrorOf("itsscale", "0:2"), "Too many input files (at most 20)");
}

TEST_F(Options, TimesAndRecordingLimit) {
  // A duration of 0 means no limit. It is stored as the largest 64-bit value, and the total output
  // duration then reads -1 for unknown.
  EXPECT_EQ(ErrorOf("t", "0"), "");
  EXPECT_EQ(Engine.GetSettings().RecordingTime, INT64_MAX);
  EXPECT_EQ(Engine.GetTotalOutputDuration(), -1);
  EXPECT_EQ(ErrorOf("t", "40:00"), "");
  // "40:00" is 40 minutes, 2400 seconds. The limit is held in microseconds, 2400000000, which is
  // already more than a 32-bit int can hold; the total duration is in milliseconds, 2400000.
  EXPECT_EQ(Engine.GetSettings().RecordingTime, 2400000000LL);
  EXPECT_EQ(Engine.GetTotalOutputDuration(), 2400000);
  // Beyond what a millisecond count holds: the longest limit, not a wrap.
  EXPECT_EQ(ErrorOf("t", "3000000"), "");
  // 3000000 seconds are 3000000000 milliseconds, above the int maximum of 2147483647, so the
  // result stops at that maximum.
  EXPECT_EQ(Engine.GetTotalOutputDuration(), INT32_MAX);

  EXPECT_EQ(ErrorOf("ss", "1.5"), "");
  EXPECT_EQ(Engine.GetSettings().StartTime, 1500000);
  EXPECT_EQ(ErrorOf("itsoffset", "-2"), "");
  EXPECT_EQ(Engine.GetSettings().InputTsOffset, -2000000);
  // Whole seconds, halves to even.
  struct Case {
    const char* Value;
    int64_t Seconds;
  } dates[] = {{"2009-01-01 00:00:00Z", 1230768000},
               {"2009-01-01 00:00:00.5Z", 1230768000},
               {"2009-01-01 00:00:01.5Z", 1230768002},
               {"2009-01-01 00:00:01.6Z", 1230768002}};
  // The timestamp is kept in whole seconds, unlike the microseconds of the times above. Half a
  // second past 1230768000 goes back to that even number; half a second past the odd 1230768001
  // goes up to 1230768002, which 1.6 also reaches.
  for (const Case& c : dates) {
    EXPECT_EQ(ErrorOf("timestamp", c.Value), "") << c.Value;
    EXPECT_EQ(Engine.GetSettings().RecordTimestamp, c.Seconds) << c.Value;
  }
}

TEST_F(Options, MatricesNeedAll64Coefficients) {
  std::string text;
  // Gives "1,2,...,64,99,garbage". The part after the 64th number checks that reading stops there
  // and ignores the rest, even when it is no number.
  for (int i = 1; i <= 64; ++i)
    text += std::to_string(i) + (i < 64 ? "," : ",99,garbage");
  EXPECT_EQ(ErrorOf("intra_matrix", text), "");
  ASSERT_NE(Engine.GetSettings().IntraMatrix, nullptr);
  // The setting holds the matrix as raw memory, 64 coefficients of 16 bits each, so it has to be
  // viewed as uint16_t to be compared.
  const auto* coefficients =
      reinterpret_cast<const uint16_t*>(Engine.GetSettings().IntraMatrix.get());
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(coefficients[i], i + 1);

  // Cutting at ",64" leaves the 63 numbers 1 to 63. The message names the last coefficient that
  // was found, counted from 0, hence 62 here and 0 for the single "1" below.
  const std::string shortText = text.substr(0, text.find(",64"));
  EXPECT_EQ(ErrorOf("intra_matrix", shortText),
            "Syntax error in matrix \"" + shortText + "\" at coeff 62");
  // The complete matrix set before stays.
  EXPECT_EQ(reinterpret_cast<const uint16_t*>(Engine.GetSettings().IntraMatrix.get())[63], 64);
  EXPECT_EQ(ErrorOf("inter_matrix", "1"), "Syntax error in matrix \"1\" at coeff 0");
  // A matrix that fails must not leave a partly filled one behind: with none set before, the
  // pointer stays null.
  EXPECT_EQ(Engine.GetSettings().InterMatrix, nullptr);
}

TEST_F(Options, BitstreamFiltersJoinThePendingChainOfTheirType) {
  Engine.ParseOptionLines("vbsf=dump_extra=freq=keyframe\nvbsf=null\nabsf=null\n"
                          "sbsf=null\nvbsf==dump_extra");
  // Filters are added in the order given and keep their own options. The last line,
  // "vbsf==dump_extra", has the value "=dump_extra", with nothing before its "="; it raises no
  // error and adds no third entry.
  EXPECT_EQ(Engine.GetSettings().VideoBitstreamFilters,
            (std::vector<std::string>{"dump_extra=freq=keyframe", "null"}));
  EXPECT_EQ(Engine.GetSettings().AudioBitstreamFilters, std::vector<std::string>{"null"});
  EXPECT_EQ(Engine.GetSettings().SubtitleBitstreamFilters, std::vector<std::string>{"null"});
}

TEST_F(Options, FormatsFindTheirDemuxerAndMuxer) {
  Recorder.Attach(Engine);
  EXPECT_EQ(ErrorOf("f", "avi"), "");
  // One "f" serves both directions: the name is looked up among the demuxers and among the muxers.
  ASSERT_NE(Engine.GetSettings().ForcedInputFormat, nullptr);
  ASSERT_NE(Engine.GetSettings().ForcedOutputFormat, nullptr);
  EXPECT_STREQ(Engine.GetSettings().ForcedInputFormat->name, "avi");
  EXPECT_STREQ(Engine.GetSettings().ForcedOutputFormat->name, "avi");
  EXPECT_EQ(Engine.GetSettings().PgmYuvCompat, 0);

  EXPECT_EQ(ErrorOf("f", "pgmyuv"), "");
  // The old name still works: it is replaced by image2 on both sides, and the compatibility flag,
  // still 0 after "avi", records that it was asked for.
  EXPECT_EQ(Engine.GetSettings().PgmYuvCompat, 1);
  EXPECT_STREQ(Engine.GetSettings().ForcedInputFormat->name, "image2");
  EXPECT_STREQ(Engine.GetSettings().ForcedOutputFormat->name, "image2");
  EXPECT_TRUE(Recorder.Logged("pgmyuv format is deprecated, use image2"));

  // A demuxer without a muxer of that name: the output side is cleared.
  EXPECT_EQ(ErrorOf("f", "concat"), "");
  EXPECT_NE(Engine.GetSettings().ForcedInputFormat, nullptr);
  // One match is enough for the name to be accepted, but the muxer left from "pgmyuv" must not
  // linger on the side without a match. The error for an unknown format in
  // HandlersRejectBadValuesWithTheirMessages is for a name that neither side has.
  EXPECT_EQ(Engine.GetSettings().ForcedOutputFormat, nullptr);

  struct Case {
    void (TCustomFFmpeg::*Setter)(const std::string&);
    const char* Message;
  } cases[] = {{&TCustomFFmpeg::SetInputFormat, "Unknown input format: nosuch"},
               {&TCustomFFmpeg::SetOutputFormat, "Unknown output format: nosuch"}};
  for (const Case& c : cases) {
    try {
      (Engine.*c.Setter)("nosuch");
      // Records the failure without leaving the test, so the other setter is still tried; FAIL
      // would return at once.
      ADD_FAILURE() << c.Message;
    } catch (const FFMpegException& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
}

TEST_F(Options, PixelAndSampleFormats) {
  Engine.ParseOptionLines("pix_fmt=yuv422p\nsample_fmt=s16");
  EXPECT_EQ(Engine.GetSettings().FramePixFmt, AV_PIX_FMT_YUV422P);
  EXPECT_EQ(Engine.GetSettings().AudioSampleFmt, AV_SAMPLE_FMT_S16);
  Engine.ParseOptionLines("pix_fmt=nosuch\nsample_fmt=nosuch");
  // An unknown format name raises no error. It replaces the format set before with -1, so the
  // earlier yuv422p and s16 are lost.
  EXPECT_EQ(Engine.GetSettings().FramePixFmt, -1);
  EXPECT_EQ(Engine.GetSettings().AudioSampleFmt, -1);

  // "list" only writes to the log, headed by the table's header line.
  Engine.ParseOptionLines("pix_fmt=list\nsample_fmt=list");
  EXPECT_EQ(Engine.GetSettings().FramePixFmt, -1);
  Recorder.Attach(Engine);
  Engine.SetOption("pix_fmt", "list");
  ASSERT_GT(Recorder.Lines.size(), 40u);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the line begins with "name".
  EXPECT_EQ(Recorder.Lines[0].second.rfind("name", 0), 0u);
  EXPECT_TRUE(Recorder.Logged("yuv420p"));
  Recorder.Lines.clear();
  Engine.SetOption("sample_fmt", "list");
  ASSERT_GE(Recorder.Lines.size(), 6u);
  EXPECT_EQ(Recorder.Lines[0].second.rfind("name", 0), 0u);
  EXPECT_TRUE(Recorder.Logged("s16"));
  EXPECT_EQ(Engine.GetSettings().AudioSampleFmt, -1);
}

TEST_F(Options, LowBitrateWarnsAReceiverAndStaysSet) {
  Recorder.Attach(Engine);
  const std::string warning =
      "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s";
  Engine.SetOption("b", "64");
  EXPECT_TRUE(Recorder.Logged(warning));
  // The warning does not stop the option: 64 is stored as given and is not multiplied up to
  // kilobits.
  EXPECT_EQ(CodecOption(AVMEDIA_TYPE_VIDEO, "b"), 64);
  // Without this the warning from "b" would still be in the list and the EXPECT_FALSE below would
  // fail.
  Recorder.Lines.clear();
  Engine.SetOption("ab", "64000");
  Engine.SetOption("vb", "200000");
  EXPECT_FALSE(Recorder.Logged(warning));
  Engine.SetOption("ab", "48");
  EXPECT_TRUE(Recorder.Logged(warning));
  EXPECT_EQ(CodecOption(AVMEDIA_TYPE_AUDIO, "b"), 48);
}

TEST_F(Options, PlainSettingsAndTheirRules) {
  Engine.ParseOptionLines("ar=22050\nac=1\nar=0\nac=-1\nvol=512\nvfilters=scale=320:240\n"
                          "vfilters=\ntitle=Clip\ntitle=\nrc_override=0,10,2\ntvstd=pal\n"
                          "passlogfile=stats\nalang=eng\nslang=ger\nloop_output=2\ntop=1");
  // Several options appear twice, the second time with a value that is not accepted: 0 for "ar",
  // -1 for "ac", nothing for "vfilters" and "title". These pass without an error and the first
  // value stays.
  EXPECT_EQ(Engine.GetSettings().AudioSampleRate, 22050);
  EXPECT_EQ(Engine.GetSettings().AudioChannels, 1);
  EXPECT_EQ(Engine.GetSettings().AudioVolume, 512);
  EXPECT_EQ(Engine.GetSettings().VideoFilters, "scale=320:240");
  EXPECT_EQ(Engine.GetSettings().MetaTitle, "Clip");
  EXPECT_STREQ(Engine.GetSettings().RcOverride.get(), "0,10,2");
  EXPECT_STREQ(Engine.GetSettings().VideoStandard.get(), "pal");
  EXPECT_EQ(Engine.GetSettings().PassLogFileName, "stats");
  EXPECT_EQ(Engine.GetSettings().AudioLanguage, "eng");
  EXPECT_EQ(Engine.GetSettings().SubtitleLanguage, "ger");
  EXPECT_EQ(Engine.GetSettings().LoopOutput, 2);
  EXPECT_EQ(Engine.GetSettings().TopFieldFirst, 1);

  Engine.SetOption("vstats", "");
  ASSERT_NE(Engine.GetSettings().VStatsFileName, nullptr);
  // Beside the running program, stamped with the time of day.
  const std::string name = Engine.GetSettings().VStatsFileName.get();
  // On Linux this link names the running program, here the test binary itself, so the expected
  // folder does not depend on the directory the tests are started from.
  const std::string folder =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
  // An ASSERT, since the next check takes the name from folder.size() on, and substr throws when
  // that position lies beyond the end of the text.
  ASSERT_EQ(name.substr(0, folder.size()), folder);
  // The whole rest of the name must match: hours, minutes and seconds in two digits each. The
  // seconds may begin with 6 because a leap second can be written as 60.
  EXPECT_TRUE(std::regex_match(name.substr(folder.size()),
                               std::regex("vstats_[0-2][0-9][0-5][0-9][0-6][0-9]\\.log")))
      << name;
  Engine.SetOption("vstats_file", "frames.log");
  EXPECT_STREQ(Engine.GetSettings().VStatsFileName.get(), "frames.log");
}

TEST_F(Options, DirectSettersKeepValuesTheyDoNotAccept) {
  Engine.SetStartTime(0);
  Engine.SetProgramId(-1);
  Engine.SetAudioVolume(-1);
  Engine.SetMuxMaxDelay(0.0f);
  Engine.SetMuxPreload(-1.0f);
  Engine.SetRecordingTimeMs(0);
  Engine.SetTitle("");
  Engine.SetYear(0);
  Engine.SetTrack(-3);
  // These are the values the settings had before the calls: volume 256, a mux delay of 0.7, a
  // preload of 0.5 and no recording limit. The setters pass over what they do not accept and raise
  // no exception, unlike many of the option handlers.
  EXPECT_EQ(Engine.GetSettings().StartTime, 0);
  EXPECT_EQ(Engine.GetSettings().ProgramId, 0);
  EXPECT_EQ(Engine.GetSettings().AudioVolume, 256);
  EXPECT_FLOAT_EQ(Engine.GetSettings().MuxMaxDelay, 0.7f);
  EXPECT_FLOAT_EQ(Engine.GetSettings().MuxPreload, 0.5f);
  EXPECT_EQ(Engine.GetSettings().RecordingTime, INT64_MAX);
  EXPECT_EQ(Engine.GetSettings().MetaTitle, "");
  EXPECT_EQ(Engine.GetSettings().MetaYear, 0);
  EXPECT_EQ(Engine.GetSettings().MetaTrack, 0);

  Engine.SetStartTime(5000000);
  Engine.SetProgramId(0);
  // Zero is a proper volume, silence, so the refusal begins below it; for the mux delay 0 itself
  // was passed over above. The audio sync method further down takes even -1, so each setter has
  // its own lower limit.
  Engine.SetAudioVolume(0);
  Engine.SetMuxMaxDelay(1.5f);
  Engine.SetMuxPreload(0.25f);
  Engine.SetRecordingTimeMs(3000);
  Engine.SetAudioSyncMethod(-1);
  Engine.SetVideoSyncMethod(2);
  Engine.SetAuthor("Me");
  Engine.SetYear(2009);
  Engine.SetTrack(3);
  EXPECT_EQ(Engine.GetSettings().StartTime, 5000000);
  EXPECT_EQ(Engine.GetSettings().AudioVolume, 0);
  EXPECT_FLOAT_EQ(Engine.GetSettings().MuxMaxDelay, 1.5f);
  EXPECT_FLOAT_EQ(Engine.GetSettings().MuxPreload, 0.25f);
  // The setter takes milliseconds and the setting holds microseconds, so 3000 becomes 3000000, and
  // GetTotalOutputDuration turns it back into 3000.
  EXPECT_EQ(Engine.GetSettings().RecordingTime, 3000000);
  EXPECT_EQ(Engine.GetTotalOutputDuration(), 3000);
  EXPECT_EQ(Engine.GetSettings().AudioSyncMethod, -1);
  EXPECT_EQ(Engine.GetSettings().VideoSyncMethod, 2);
  EXPECT_EQ(Engine.GetSettings().MetaAuthor, "Me");
  EXPECT_EQ(Engine.GetSettings().MetaYear, 2009);
  EXPECT_EQ(Engine.GetSettings().MetaTrack, 3);
}

} // namespace
