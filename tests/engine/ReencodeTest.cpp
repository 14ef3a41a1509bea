/*
 * Runs whole conversions through TCustomFFmpeg and judges them by the file written, the progress
 * reported or the lines logged. Each run follows one order: Reset, input options if there are
 * some, OpenInputFile, output options, OpenOutputFile, then Start(false), after which the results
 * are read at once. The Reencode fixture gives each test a folder of its own, where Convert writes
 * its output before reading it back. Tests that need a callback, a log level or the raw pictures
 * drive the engine themselves.
 */
#include "EngineTestSupport.h"
#include "FixtureMedia.h"
#include "MediaReadBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

class Reencode : public ::testing::Test {
protected:
  void SetUp() override {
    LoadLibrariesOrFail();
    // mkdtemp writes the final name over the X's, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/kestro-enc-XXXXXX";
    Folder = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(Folder); }

  // Converts `source` with the option lines `options` into `name`; returns
  // what was written, read back.
  TFileSummary Convert(const Fixtures::Media& source, const std::string& name,
                       const std::string& inputOptions, const std::string& options) {
    TCustomFFmpeg e;
    e.Reset();
    e.SetVerboseOnly(-1);
    TRecorder recorder;
    recorder.Attach(e);
    // Options apply to the next file opened, so these go in before the input and the output's own
    // lines only after it.
    e.ParseOptionLines(inputOptions);
    // ASSERT macros return without a value and cannot be used in a function that returns one. A
    // failure here is recorded and the run goes on, so callers check Opened before they look at
    // streams.
    EXPECT_TRUE(e.OpenInputFile(Fixtures::MediaPath(source.Name))) << e.GetLastError();
    e.ParseOptionLines(options);
    const std::string path = Folder + "/" + name;
    EXPECT_TRUE(e.OpenOutputFile(path)) << e.GetLastError();
    e.Start(false);
    EXPECT_FALSE(e.GetExceptionRaised()) << source.Name << ": " << e.GetExceptionMessage();
    EXPECT_TRUE(e.GetFinished()) << source.Name;
    return ReadBack(path);
  }
  std::string Folder;
};

} // namespace

TEST_F(Reencode, EveryTestClipBecomesA3gpp) {
  const Fixtures::Media* sources[] = {&Fixtures::ClipAvi,      &Fixtures::H264Mp4,
                                      &Fixtures::Mpeg2Vob,     &Fixtures::MultiAudioMkv,
                                      &Fixtures::SubtitlesMkv, &Fixtures::TwoProgramsTs,
                                      &Fixtures::Sar43Avi,     &Fixtures::Small176Avi,
                                      &Fixtures::Cif352Avi,    &Fixtures::RawBgr24Avi};
  // The sources differ in size, container and codec, yet the expected size, codecs and sample rate
  // are the same for all of them; only length, frame count and the presence of audio follow the
  // source.
  for (const Fixtures::Media* source : sources) {
    SCOPED_TRACE(source->Name);
    const TFileSummary out = Convert(*source, std::string(source->Name) + ".3gp", "", ThreeGpp);
    ASSERT_TRUE(out.Opened);
    const TStreamSummary* video = out.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->Codec, "h263");
    EXPECT_EQ(video->Width, 176);
    EXPECT_EQ(video->Height, 144);
    EXPECT_NEAR(video->DurationSec, source->DurationSec, 0.2);
    // The source's frames at the output rate (the source's own here).
    EXPECT_NEAR(video->Packets, source->VideoFrames, 2);
    const TStreamSummary* audio = out.First(AVMEDIA_TYPE_AUDIO);
    // A silent source must not gain an audio stream, and the checks below would then have nothing
    // to look at.
    if (source->AudioStreams == 0) {
      EXPECT_EQ(audio, nullptr);
      continue;
    }
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->Codec, "amr_nb");
    EXPECT_EQ(audio->SampleRate, 8000);
    EXPECT_EQ(audio->Channels, 1);
    // AMR narrowband packs 160 samples in a frame, 20 ms at 8000 Hz, so 0.2 s leaves room for ten
    // frames of padding or delay.
    EXPECT_NEAR(audio->DurationSec, source->DurationSec, 0.2);
  }
}

TEST_F(Reencode, AudioOnlySourcesBecomeAmrOnly) {
  for (const Fixtures::Media* source :
       {&Fixtures::SongMp3, &Fixtures::ToneWav, &Fixtures::ToneFlac}) {
    SCOPED_TRACE(source->Name);
    const TFileSummary out =
        Convert(*source, std::string(source->Name) + ".3gp", "", std::string(ThreeGpp) + "\nvn");
    ASSERT_TRUE(out.Opened);
    // Exactly one stream: with vn set, neither a video stream nor an empty placeholder for one may
    // appear.
    ASSERT_EQ(out.Streams.size(), 1u);
    EXPECT_EQ(out.Streams[0].Codec, "amr_nb");
    EXPECT_NEAR(out.Streams[0].DurationSec, source->DurationSec, 0.2);
  }
}

TEST_F(Reencode, CommonTargets) {
  struct Case {
    const Fixtures::Media& Source;
    const char* Name;
    const char* Options;
    // Null means that no video stream may be written. The pcm.wav case has a video source and no
    // vn option, so the engine itself must leave the pictures out for that output.
    const char* Video;
    const char* Audio;
  } cases[] = {
      {Fixtures::H264Mp4, "mpeg4.avi", "vcodec=mpeg4\nacodec=libmp3lame", "mpeg4", "mp3"},
      {Fixtures::ClipAvi, "h264.mp4", "vcodec=libx264\nacodec=aac", "h264", "aac"},
      {Fixtures::ClipAvi, "pcm.wav", "acodec=pcm_s16le", nullptr, "pcm_s16le"},
      {Fixtures::ClipAvi, "dvd.vob", "target=pal-dvd\nacodec=mp2\nab=224000", "mpeg2video", "mp2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TFileSummary out = Convert(c.Source, c.Name, "", c.Options);
    ASSERT_TRUE(out.Opened);
    const TStreamSummary* video = out.First(AVMEDIA_TYPE_VIDEO);
    if (c.Video) {
      ASSERT_NE(video, nullptr);
      EXPECT_EQ(video->Codec, c.Video);
      EXPECT_NEAR(video->DurationSec, c.Source.DurationSec, 0.25);
    } else {
      EXPECT_EQ(video, nullptr);
    }
    const TStreamSummary* audio = out.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->Codec, c.Audio);
    EXPECT_NEAR(audio->DurationSec, c.Source.DurationSec, 0.25);
  }
}

namespace {

// Keeps one entry per report in each list, so the same position in all of them belongs to the same
// report. On is static because the callback is a plain function with a pointer passed along; that
// pointer is this object, which must outlive the run.
struct TProgressSeen {
  std::vector<int> Frames, Fps, Milliseconds;
  std::vector<float> Quality;
  static void On(void* self, TCustomFFmpeg*, int frame, int fps, int ms, float quality, float,
                 int64_t, int) {
    auto* s = static_cast<TProgressSeen*>(self);
    s->Frames.push_back(frame);
    s->Fps.push_back(fps);
    s->Milliseconds.push_back(ms);
    s->Quality.push_back(quality);
  }
};

// The luma of the top-left and bottom-left corners of the first picture.
std::pair<int, int> CornerLuma(const std::string& path) {
  AVFormatContext* format = nullptr;
  avformat::avformat_open_input(&format, path.c_str(), nullptr, nullptr);
  avformat::avformat_find_stream_info(format, nullptr);
  const int index = avformat::av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodecParameters* par = format->streams[index]->codecpar;
  TCodecContextPtr decoder(
      avcodec::avcodec_alloc_context3(avcodec::avcodec_find_decoder(par->codec_id)));
  avcodec::avcodec_parameters_to_context(decoder.get(), par);
  avcodec::avcodec_open2(decoder.get(), nullptr, nullptr);
  TFramePtr frame(avutil::av_frame_alloc());
  TPacketPtr packet(avcodec::av_packet_alloc());
  // Stays at -1, which no luma sample can be, when no picture is decoded.
  std::pair<int, int> corners{-1, -1};
  while (avformat::av_read_frame(format, packet.get()) >= 0) {
    if (packet->stream_index == index)
      avcodec::avcodec_send_packet(decoder.get(), packet.get());
    // Each read puts a new reference into the same packet, so the old one is released first, also
    // for packets of other streams.
    avcodec::av_packet_unref(packet.get());
    // A decoder may want more packets before it gives a picture; then this fails and the loop
    // reads on.
    if (avcodec::avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      // Samples two pixels in from the edges. Rows are linesize bytes apart, which can be more
      // than the width. With a height of 144 the rows are 2 and 141, and a vertical flip swaps
      // exactly these two, since 143 - 2 is 141.
      corners = {frame->data[0][2 * frame->linesize[0] + 2],
                 frame->data[0][(frame->height - 3) * frame->linesize[0] + 2]};
      break;
    }
  }
  avformat::avformat_close_input(&format);
  return corners;
}

} // namespace

TEST_F(Reencode, ProgressReportsWhatTheRunProduced) {
  struct Case {
    const Fixtures::Media& Source;
    const char* Options;
    bool Video;
  } cases[] = {{Fixtures::SongMp3, "acodec=libamr_nb\nar=8000\nac=1", false},
               {Fixtures::ClipAvi, "vcodec=copy\nacodec=copy", true}};
  for (const Case& c : cases) {
    TCustomFFmpeg e;
    e.Reset();
    e.SetVerboseOnly(-1);
    TProgressSeen seen;
    e.SetProgressCallback({&TProgressSeen::On, &seen});
    // No minimum time between reports, so that even a short clip gives some; the calls to back()
    // below need at least one.
    e.SetReportInterval(0);
    ASSERT_TRUE(e.OpenInputFile(Fixtures::MediaPath(c.Source.Name)));
    e.ParseOptionLines(c.Options);
    ASSERT_TRUE(e.OpenOutputFile(Folder + "/progress" + (c.Video ? ".mkv" : ".3gp")));
    e.Start(false);
    ASSERT_FALSE(e.GetExceptionRaised()) << e.GetExceptionMessage();
    ASSERT_FALSE(seen.Milliseconds.empty()) << c.Source.Name;
    // Milliseconds within the source's length, never an overflow.
    for (int ms : seen.Milliseconds) {
      EXPECT_GE(ms, 0);
      // A source of 2 s may report from 0 to 2250 ms. The slack covers a last packet or encoder
      // padding that runs past the end.
      EXPECT_LE(ms, c.Source.DurationSec * 1000 + 250);
    }
    // The last report must also reach the end of the source, not merely stay below it.
    EXPECT_NEAR(seen.Milliseconds.back(), c.Source.DurationSec * 1000, 250) << c.Source.Name;
    if (!c.Video) {
      // With no video in the output, frame count, rate and quality are all -1 rather than 0.
      EXPECT_EQ(seen.Frames.back(), -1);
      EXPECT_EQ(seen.Fps.back(), -1);
      EXPECT_FLOAT_EQ(seen.Quality.back(), -1.0f);
    } else {
      EXPECT_GT(seen.Frames.back(), 0);
      EXPECT_FLOAT_EQ(seen.Quality.back(), -1.0f) << "a copied stream has no quantizer";
    }
  }
}

TEST_F(Reencode, VerboseReportCountsDuplicatesAndDrops) {
  TCustomFFmpeg e;
  e.Reset();
  TRecorder recorder;
  recorder.Attach(e);
  e.SetVerboseOnly(-1);
  ASSERT_TRUE(e.OpenInputFile(Fixtures::MediaPath(Fixtures::ClipAvi.Name)));
  // At 25 fps a picture lasts 40 ms and an output slot at 50 fps 20 ms, so about every second slot
  // repeats a picture and is counted as a duplicate.
  e.ParseOptionLines("vcodec=mpeg4\nr=50\nan");
  ASSERT_TRUE(e.OpenOutputFile(Folder + "/dup.avi"));
  // Raised only for the run itself: the lines searched for below belong to its report, not to
  // opening the files.
  e.SetVerboseOnly(2);
  e.Start(false);
  ASSERT_FALSE(e.GetExceptionRaised()) << e.GetExceptionMessage();
  EXPECT_GT(e.GetFramesDuplicated(), 0) << "25 fps into 50 fps doubles the pictures";
  EXPECT_TRUE(recorder.Logged(" dup=")) << "the size line carries the counts";
  EXPECT_TRUE(recorder.Logged("muxing overhead"));
}

TEST_F(Reencode, FilterChainReachesTheOutput) {
  const std::string plain = Folder + "/plain.avi", flipped = Folder + "/flipped.avi";
  // Both runs share source, codec and quantizer, so the filter alone can explain a difference
  // between the files. The low fixed quantizer keeps coding errors small enough for the tolerance
  // of 6 below.
  for (const auto& [path, options] :
       {std::pair{plain, "vcodec=mpeg4\nqscale=2\nan"},
        std::pair{flipped, "vcodec=mpeg4\nqscale=2\nan\nvfilters=vflip"}}) {
    TCustomFFmpeg e;
    e.Reset();
    e.SetVerboseOnly(-1);
    ASSERT_TRUE(e.OpenInputFile(Fixtures::MediaPath(Fixtures::Small176Avi.Name)));
    e.ParseOptionLines(options);
    ASSERT_TRUE(e.OpenOutputFile(path)) << e.GetLastError();
    e.Start(false);
    ASSERT_FALSE(e.GetExceptionRaised()) << e.GetExceptionMessage();
  }
  const auto [plainTop, plainBottom] = CornerLuma(plain);
  const auto [flippedTop, flippedBottom] = CornerLuma(flipped);
  // Guards the two checks after it: if the flip did nothing, flippedTop would stay near plainTop,
  // more than 20 away from plainBottom and well outside the 6 allowed.
  ASSERT_GT(std::abs(plainTop - plainBottom), 20) << "the test picture needs different corners";
  EXPECT_NEAR(flippedTop, plainBottom, 6);
  EXPECT_NEAR(flippedBottom, plainTop, 6);
}
