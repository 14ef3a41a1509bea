/*
 * Checks what the engine sets up when it opens inputs and outputs; no test here starts a
 * conversion. The usual path is to open a fixture as input, set options by name, open an output,
 * and then look at the settings, the codec contexts or the error text. Opening an input fills in
 * the picture and sound defaults for the next output, and options wait in the settings until an
 * open uses them, so the order of calls matters. Several tests check just that: which pending
 * values are cleared by a success or a refusal, and which ones stay.
 */
#include "EngineTestSupport.h"
#include "FixtureMedia.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

std::string Media(const Fixtures::Media& m) {
  return Fixtures::MediaPath(m.Name);
}

// Each test gets a reset engine and an empty temporary folder for its outputs.
class Engine : public ::testing::Test {
protected:
  void SetUp() override {
    LoadLibrariesOrFail();
    E.Reset();
    E.SetVerboseOnly(-1); // keep the library's dump of each input out of the test log
    // mkdtemp writes the final name into this array, so it must be a writable local and not a
    // pointer to a literal. Folder takes a copy before the array goes out of scope.
    char pattern[] = "/tmp/kestro-out-XXXXXX";
    Folder = mkdtemp(pattern);
  }
  // Runs before E is destroyed, so outputs that are still open are unlinked while in use, which
  // POSIX permits.
  void TearDown() override { fs::remove_all(Folder); }
  std::string Out(const std::string& name) const { return Folder + "/" + name; }
  // A failed ASSERT leaves only this helper. The test is marked as failed, but its body goes on
  // after the call.
  void OpenInput(const Fixtures::Media& m) {
    ASSERT_TRUE(E.OpenInputFile(Media(m))) << E.GetLastError();
  }
  AVCodecContext* Encoder(int file, int stream) { return E.GetOutputCodec(file, stream); }
  TCustomFFmpeg E;
  std::string Folder;
};

} // namespace

// The aspect is that of the displayed picture, which is the frame's shape times the sample aspect:
// 720/576 is 1.25, and 1.25 * 64/45 gives 16/9.
TEST_F(Engine, InputPropertiesBecomeTheNextOutputsDefaults) {
  struct Case {
    const Fixtures::Media& File;
    float Aspect;
  } cases[] = {
      {Fixtures::ClipAvi, 320.0f / 240.0f},          // square pixels: the frame's own shape
      {Fixtures::Sar43Avi, 352.0f * 4 / 3 / 288.0f}, // sample aspect 4:3
      {Fixtures::Mpeg2Vob, 16.0f / 9.0f},            // 720x576 at 64:45
  };
  for (const Case& c : cases) {
    // A new engine for each file, since inputs add up and the count below has to be 1.
    TCustomFFmpeg e;
    e.Reset();
    e.SetVerboseOnly(-1);
    ASSERT_TRUE(e.OpenInputFile(Media(c.File))) << e.GetLastError();
    EXPECT_EQ(e.GetSettings().FrameWidth, c.File.Width) << c.File.Name;
    EXPECT_EQ(e.GetSettings().FrameHeight, c.File.Height);
    EXPECT_NEAR(e.GetSettings().FrameAspectRatio, c.Aspect, 1e-3) << c.File.Name;
    EXPECT_EQ(e.GetSettings().FramePixFmt, AV_PIX_FMT_YUV420P);
    // Compares two fractions by cross-multiplying, so 50/2 would equal 25/1 and nothing is lost to
    // rounding.
    EXPECT_EQ(e.GetSettings().FrameRate.num * c.File.FpsDen,
              c.File.FpsNum * e.GetSettings().FrameRate.den);
    EXPECT_EQ(e.GetSettings().AudioSampleRate, c.File.SampleRate);
    EXPECT_EQ(e.GetSettings().AudioChannels, c.File.Channels);
    // In milliseconds, with 150 ms of tolerance for what the container reports.
    EXPECT_NEAR(e.GetTotalOutputDuration(), c.File.DurationSec * 1000, 150) << c.File.Name;
    EXPECT_EQ(e.GetInputFileCount(), 1);
    // There is one codec entry for every stream of the input.
    EXPECT_EQ(e.GetInputCodecCount(0), e.GetInputFile(0)->nb_streams);
  }
}

// Offsets are in microseconds. Normally the seek target is taken off the timestamps, so that the
// output starts near zero; with copied timestamps only "itsoffset" remains. For a container
// starting at 1.4 s, the first case would give 250000 - 2400000 = -2150000.
TEST_F(Engine, StartPositionIncludesTheContainerStart) {
  for (bool copyTimestamps : {false, true}) {
    TCustomFFmpeg e;
    e.Reset();
    e.SetVerboseOnly(-1);
    e.SetOption("ss", "1");
    e.SetOption("itsoffset", "0.25");
    e.SetCopyTimestamps(copyTimestamps);
    ASSERT_TRUE(e.OpenInputFile(Media(Fixtures::TwoProgramsTs))) << e.GetLastError();
    const int64_t containerStart = e.GetInputFile(0)->start_time;
    // With a start of 0 the expected offset would be the same whether or not the container start
    // was added, and the test would show nothing.
    ASSERT_GT(containerStart, 0) << "the transport stream should start late";
    EXPECT_EQ(e.GetInputTsOffset(0), copyTimestamps ? 250000 : 250000 - (1000000 + containerStart));
    EXPECT_EQ(e.GetSettings().StartTime, 0); // consumed by the seek
  }
}

// libmp3lame only encodes, so it is unknown as a decoder, while h264 is known but is no audio
// codec. All rows share one engine: the last two set no codec and reach their own errors only
// because the earlier names were cleared.
TEST_F(Engine, InputFailuresLeaveAClearTextAndClearThePendingNames) {
  struct Case {
    const char* Video;
    const char* Audio;
    std::string File;
    std::string Error;
  } cases[] = {
      {"nosuchcodec", nullptr, Media(Fixtures::ClipAvi), "Unknown decoder 'nosuchcodec'"},
      {"libmp3lame", nullptr, Media(Fixtures::ClipAvi), "Unknown decoder 'libmp3lame'"},
      {nullptr, "h264", Media(Fixtures::ClipAvi), "Invalid decoder type 'h264'"},
      {nullptr, nullptr, Folder + "/missing.avi",
       Folder + "/missing.avi: no such file or directory"},
      {nullptr, nullptr, Fixtures::MediaPath(Fixtures::GarbageAvi),
       Fixtures::MediaPath(Fixtures::GarbageAvi) + ": Unknown format"},
  };
  for (const Case& c : cases) {
    if (c.Video)
      E.SetOption("vcodec", c.Video);
    if (c.Audio)
      E.SetOption("acodec", c.Audio);
    // Pending like the codec names, and expected back at 0 after the refusal.
    E.SetOption("vc", "3");
    E.SetStartTime(5);
    EXPECT_FALSE(E.OpenInputFile(c.File));
    EXPECT_EQ(E.GetLastError(), c.Error);
    EXPECT_EQ(E.GetSettings().VideoCodecName, nullptr);
    EXPECT_EQ(E.GetSettings().AudioCodecName, nullptr);
    EXPECT_EQ(E.GetSettings().VideoChannel, 0);
    EXPECT_EQ(E.GetSettings().StartTime, 5); // every refusal comes before the seek
    EXPECT_EQ(E.GetInputFileCount(), 0);
  }
}

// The refusal must not disturb the inputs already open, so the count stays at MaxFiles.
TEST_F(Engine, ATwentyFirstInputIsRefused) {
  for (int i = 0; i < MaxFiles; ++i)
    ASSERT_TRUE(E.OpenInputFile(Media(Fixtures::SongMp3))) << i << ": " << E.GetLastError();
  EXPECT_FALSE(E.OpenInputFile(Media(Fixtures::SongMp3)));
  EXPECT_NE(E.GetLastError().find("too many input files"), std::string::npos) << E.GetLastError();
  EXPECT_EQ(E.GetInputFileCount(), MaxFiles);
}

TEST_F(Engine, OutputFormatComesFromTheFileName) {
  OpenInput(Fixtures::ClipAvi);
  EXPECT_FALSE(E.OpenOutputFile(Out("clip.nosuchextension")));
  EXPECT_EQ(E.GetLastError(),
            "Unable to find a suitable output format for '" + Out("clip.nosuchextension") + "'");
  // The format is settled before the file is created, so an unknown extension leaves nothing on
  // disk.
  EXPECT_FALSE(fs::exists(Out("clip.nosuchextension")));

  // The same engine and input go on to work after the refusal.
  ASSERT_TRUE(E.OpenOutputFile(Out("clip.3gp"))) << E.GetLastError();
  AVFormatContext* out = E.GetOutputFile(0);
  EXPECT_STREQ(out->oformat->name, "3gp");
  // An ASSERT, because the next lines index both streams.
  ASSERT_EQ(out->nb_streams, 2u);
  EXPECT_EQ(Encoder(0, 0)->codec_id, AV_CODEC_ID_H263);
  EXPECT_EQ(Encoder(0, 1)->codec_id, AV_CODEC_ID_AMR_NB);
  EXPECT_EQ(E.GetSettings().ForcedOutputFormat, nullptr);
}

TEST_F(Engine, StreamsFollowTheInputsAndTheDisableFlags) {
  // An audio-only input: the container's default video stream is dropped.
  OpenInput(Fixtures::SongMp3);
  ASSERT_TRUE(E.OpenOutputFile(Out("song.3gp"))) << E.GetLastError();
  // The only input so far has no video, so the audio stream takes index 0.
  ASSERT_EQ(E.GetOutputFile(0)->nb_streams, 1u);
  EXPECT_EQ(Encoder(0, 0)->codec_type, AVMEDIA_TYPE_AUDIO);

  // "vn" keeps video out, and since no video stream used it, it still holds.
  OpenInput(Fixtures::ClipAvi);
  E.SetOption("vn", "");
  // Output 1 on this engine, after song.3gp. It now has both inputs to draw from, and still gets
  // only audio.
  ASSERT_TRUE(E.OpenOutputFile(Out("a.avi"))) << E.GetLastError();
  EXPECT_EQ(E.GetOutputFile(1)->nb_streams, 1u);
  EXPECT_EQ(E.GetSettings().VideoDisable, 1);
  // No option is set in between, so the single stream here comes from the flag that stayed.
  ASSERT_TRUE(E.OpenOutputFile(Out("b.avi"))) << E.GetLastError();
  EXPECT_EQ(E.GetOutputFile(2)->nb_streams, 1u);
}

TEST_F(Engine, VideoEncoderSettings) {
  OpenInput(Fixtures::Small176Avi);
  // Padding is added to the picture: 144 + 8 + 8 gives the height of 160 expected below.
  E.SetOption("padtop", "8");
  E.SetOption("padbottom", "8");
  E.SetOption("r", "30000/1001");
  E.SetOption("vcodec", "mpeg2video");
  // A matrix takes 64 values, so one zero is followed by 63 more.
  std::string zeros = "0";
  for (int i = 1; i < 64; ++i)
    zeros += ",0";
  E.SetOption("intra_matrix", zeros);
  // Two ranges of first frame, last frame and quality. The positive 5 is a fixed quantiser, while
  // the negative -50 is a percentage and becomes the factor 0.5.
  E.SetOption("rc_override", "0,99,5/100,199,-50");
  ASSERT_TRUE(E.OpenOutputFile(Out("padded.mpg"))) << E.GetLastError();
  AVCodecContext* c = Encoder(0, 0);
  EXPECT_EQ(c->codec_id, AV_CODEC_ID_MPEG2VIDEO);
  EXPECT_EQ(c->width, 176);
  EXPECT_EQ(c->height, 160);
  // The time base is the inverse of the frame rate, so 30000/1001 appears here upside down.
  EXPECT_EQ(c->time_base.num, 1001); // listed by the encoder
  EXPECT_EQ(c->time_base.den, 30000);
  EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_YUV420P);
  // Square pixels of 176x144 shown on a 176x160 frame.
  EXPECT_EQ(c->sample_aspect_ratio.num, 10);
  EXPECT_EQ(c->sample_aspect_ratio.den, 9);
  EXPECT_NE(c->intra_matrix, nullptr);
  ASSERT_EQ(c->rc_override_count, 2);
  EXPECT_EQ(c->rc_override[0].end_frame, 99);
  EXPECT_EQ(c->rc_override[0].qscale, 5);
  EXPECT_EQ(c->rc_override[1].start_frame, 100);
  EXPECT_FLOAT_EQ(c->rc_override[1].quality_factor, 0.5f);
  // The name is used up by this output and does not carry over to the next one.
  EXPECT_EQ(E.GetSettings().VideoCodecName, nullptr);
}

// MPEG-2 allows only a fixed list of rates. For 26 the nearest is 25, as 30000/1001 is almost 4
// away; for 52 it is 50 and not 60000/1001.
TEST_F(Engine, FrameRateNearestToTheEncodersList) {
  struct Case {
    AVRational Wanted, Expected;
  } cases[] = {{{30000, 1001}, {30000, 1001}}, {{26, 1}, {25, 1}}, {{52, 1}, {50, 1}}};
  for (const Case& c : cases) {
    TCustomFFmpeg e;
    e.Reset();
    e.SetVerboseOnly(-1);
    ASSERT_TRUE(e.OpenInputFile(Media(Fixtures::ClipAvi)));
    e.SetOption("r", std::to_string(c.Wanted.num) + "/" + std::to_string(c.Wanted.den));
    e.SetOption("vcodec", "mpeg2video");
    ASSERT_TRUE(e.OpenOutputFile(Out("rate.mpg"))) << e.GetLastError();
    // Numerator and denominator are crossed on purpose here, because a time base is compared with
    // a rate.
    EXPECT_EQ(e.GetOutputCodec(0, 0)->time_base.den, c.Expected.num) << c.Wanted.num;
    EXPECT_EQ(e.GetOutputCodec(0, 0)->time_base.num, c.Expected.den);
  }
}

TEST_F(Engine, AudioEncoderSettingsAndLanguage) {
  OpenInput(Fixtures::ClipAvi);
  E.SetOption("aq", "5");
  E.SetOption("alang", "english");
  E.SetOption("ac", "1");
  E.SetOption("ar", "8000");
  E.SetOption("acodec", "libamr_nb"); // the name the preset still uses
  ASSERT_TRUE(E.OpenOutputFile(Out("a.3gp"))) << E.GetLastError();
  // Stream 0 is the video, so the audio encoder is at index 1.
  AVCodecContext* c = Encoder(0, 1);
  EXPECT_EQ(c->codec_id, AV_CODEC_ID_AMR_NB);
  // FFmpeg's quality scale has 118 steps per unit: 5 * 118 = 590. The value counts only together
  // with the QSCALE flag checked next.
  EXPECT_EQ(c->global_quality, 590);
  EXPECT_TRUE(c->flags & AV_CODEC_FLAG_QSCALE);
  EXPECT_EQ(c->ch_layout.nb_channels, 1);
  EXPECT_EQ(c->sample_rate, 8000);
  EXPECT_EQ(c->sample_fmt, AV_SAMPLE_FMT_S16); // the encoder's only format
  const AVDictionaryEntry* lang =
      avutil::av_dict_get(E.GetOutputFile(0)->streams[1]->metadata, "language", nullptr, 0);
  ASSERT_NE(lang, nullptr);
  // The language name is written as its three-letter code.
  EXPECT_STREQ(lang->value, "eng");
  EXPECT_TRUE(E.GetSettings().AudioLanguage.empty());
}

TEST_F(Engine, StreamCopyNeedsNoEncoder) {
  OpenInput(Fixtures::ClipAvi);
  E.SetOption("vcodec", "copy");
  E.SetOption("acodec", "copy");
  ASSERT_TRUE(E.OpenOutputFile(Out("copy.mkv"))) << E.GetLastError();
  EXPECT_TRUE(E.GetStreamCopy(0, 0));
  EXPECT_TRUE(E.GetStreamCopy(0, 1));
  // The codec context exists for a copied stream too, but no encoder is attached to it.
  EXPECT_EQ(E.GetOutputCodec(0, 0)->codec, nullptr);
  // The copy request is used up by the output, so a later one would encode again unless asked.
  EXPECT_EQ(E.GetSettings().VideoStreamCopy, 0);
}

TEST_F(Engine, OutputRefusalsKeepTheTableAndTheDisk) {
  struct Case {
    // Sets the options that make the following open fail. It runs after the input is open, so the
    // defaults taken from the input cannot replace them.
    std::function<void(TCustomFFmpeg&)> Arrange;
    std::string File;
    std::string Error;
  } cases[] = {
      {[](TCustomFFmpeg& e) { e.SetOption("vcodec", "nosuchcodec"); }, Out("x.avi"),
       "new_video_stream fail: Unknown encoder 'nosuchcodec'"},
      {[](TCustomFFmpeg& e) { e.SetOption("acodec", "h263"); }, Out("x.avi"),
       "new_audio_stream fail: Invalid encoder type 'h263'"},
      {[](TCustomFFmpeg& e) { e.SetOption("rc_override", "0,"); }, Out("x.avi"),
       "new_video_stream fail: error parsing rc_override"},
      {[](TCustomFFmpeg&) {}, Folder + "/no/such/folder/x.avi",
       "Could not open '" + Folder + "/no/such/folder/x.avi'"},
      {[](TCustomFFmpeg& e) {
         e.SetOption("vfilters", "vflip");
         e.SetOption("croptop", "2");
       },
       Out("x.avi"), "Cannot enable crop options and filters at the same time."},
      {[](TCustomFFmpeg& e) {
         // The capital S must not hide the filter: it still counts as one that resizes the frame.
         e.SetOption("vfilters", "Scale=320:240");
         e.SetOption("padtop", "16");
       },
       Out("x.avi"),
       "Cannot enable pad options and the filters which resize frame at the same time. (crop, "
       "rotate, scale, transpose, etc.)"},
  };
  for (Case& c : cases) {
    // Each case on an engine of its own: a refused output leaves some of its
    // options pending (rc_override, vfilters, crops), and no option clears them.
    TCustomFFmpeg e;
    e.Reset();
    e.SetVerboseOnly(-1);
    ASSERT_TRUE(e.OpenInputFile(Media(Fixtures::ClipAvi))) << e.GetLastError();
    c.Arrange(e);
    EXPECT_FALSE(e.OpenOutputFile(c.File));
    EXPECT_EQ(e.GetLastError(), c.Error);
    EXPECT_EQ(e.GetOutputFileCount(), 0);
    // No refusal may leave a file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(c.File));
  }
}

TEST_F(Engine, EmptyOutputsAreRemovedWhenReleased) {
  OpenInput(Fixtures::ClipAvi);
  ASSERT_TRUE(E.OpenOutputFile(Out("never-written.avi"))) << E.GetLastError();
  // The file is created as soon as the output is opened, before anything is encoded.
  ASSERT_TRUE(fs::exists(Out("never-written.avi")));
  // Nothing was written, so releasing closes the output and deletes its file, then drops the
  // inputs as well.
  E.ReleaseResources();
  EXPECT_FALSE(fs::exists(Out("never-written.avi")));
  EXPECT_EQ(E.GetOutputFileCount(), 0);
  EXPECT_EQ(E.GetInputFileCount(), 0);
}

TEST_F(Engine, OutlandishPictureSizesInAHeaderAreTakenWithoutOverflow) {
  // A clip whose header claims 50000 x 50000 pixels (more than an int
  // holds) of a codec no library knows, so no decoder corrects the size.
  std::ifstream in(Media(Fixtures::Small176Avi), std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  // The first "strf" chunk is taken as the video stream's. Its tag and length fill 8 bytes and the
  // header's own size field 4 more, which puts the width at offset 12.
  const size_t strf = bytes.find("strf");
  ASSERT_NE(strf, std::string::npos);
  const uint32_t huge = 50000;
  // Copies the number in the machine's byte order, which matches the file's on a little-endian
  // machine.
  std::memcpy(&bytes[strf + 12], &huge, 4);  // BITMAPINFOHEADER width
  std::memcpy(&bytes[strf + 16], &huge, 4);  // height
  std::memcpy(&bytes[strf + 24], "ZZZZ", 4); // and compression
  const std::string patched = Out("huge.avi");
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is opened as input.
  std::ofstream(patched, std::ios::binary) << bytes;

  ASSERT_TRUE(E.OpenInputFile(patched)) << E.GetLastError();
  EXPECT_EQ(E.GetSettings().FrameWidth, 50000);
  // 50000 / 50000, although the product of the two, 2500000000, is above the int limit of
  // 2147483647.
  EXPECT_FLOAT_EQ(E.GetSettings().FrameAspectRatio, 1.0f);
  E.SetOption("vcodec", "copy");
  // "copy" applies to this output alone. The next one is opened without it and has to encode,
  // which needs decoded pictures.
  ASSERT_TRUE(E.OpenOutputFile(Out("copy.mkv"))) << E.GetLastError();
  ASSERT_TRUE(E.OpenOutputFile(Out("encoded.mkv"))) << E.GetLastError();
  EXPECT_EQ(av_cmp_q(E.GetOutputFile(0)->streams[0]->sample_aspect_ratio, {1, 1}), 0);
  // Pictures no decoder can make are left out of an output that encodes.
  ASSERT_EQ(E.GetOutputFile(1)->nb_streams, 1u);
  EXPECT_EQ(E.GetOutputFile(1)->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
}
