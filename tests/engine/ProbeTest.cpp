/*
 * Opens fixture media through TAVProbe and compares the stream counts, first stream indexes, codec
 * details, error texts and log lines with fixed values. The Probe fixture loads the libraries and
 * then enables P before each test. One test sends the library's log into a static list, so it
 * empties the list first and puts the default callback back before it compares. The last test
 * attaches the probe to an input the engine opened and checks who may close it.
 */
#include "AVProbe.h"
#include "EngineTestSupport.h"
#include "FixtureMedia.h"

#include <gtest/gtest.h>

#include <cstdarg>

using namespace kestro;
using namespace kestro::test;

namespace {

// The log callback gets no user pointer of its own, so the captured lines need static storage that
// both it and the test can reach.
std::vector<std::string>& LibraryLines() {
  static std::vector<std::string> lines;
  return lines;
}

void CaptureLibraryLog(void*, int level, const char* format, va_list args) {
  // Levels grow with detail, so this drops verbose and debug lines and keeps info, warnings and
  // errors.
  if (level > AV_LOG_INFO)
    return;
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  LibraryLines().push_back(text);
}

class Probe : public ::testing::Test {
protected:
  void SetUp() override {
    LoadLibrariesOrFail();
    P.Enable();
  }
  TAVProbe P;
};

} // namespace

TEST_F(Probe, CountsStreamsByKind) {
  struct Case {
    const Fixtures::Media& File;
    // A first index of -1 means the file has no such stream: the song has one audio stream at 0,
    // so its video and subtitle indexes are -1.
    int Streams, Video, Audio, Subtitle, FirstVideo, FirstAudio, FirstSubtitle;
  } cases[] = {
      {Fixtures::MultiAudioMkv, 3, 1, 2, 0, 0, 1, -1},
      {Fixtures::SubtitlesMkv, 3, 1, 1, 1, 0, 1, 2},
      {Fixtures::SongMp3, 1, 0, 1, 0, -1, 0, -1},
  };
  // The same probe opens file after file with no Close between, so each Open must replace the
  // numbers of the file before.
  for (const Case& c : cases) {
    ASSERT_TRUE(P.Open(Fixtures::MediaPath(c.File.Name))) << P.LastError;
    EXPECT_EQ(P.StreamCount, c.Streams) << c.File.Name;
    EXPECT_EQ(P.VideoStreamCount, c.Video);
    EXPECT_EQ(P.AudioStreamCount, c.Audio);
    EXPECT_EQ(P.SubtitleStreamCount, c.Subtitle);
    EXPECT_EQ(P.FirstVideoStream, c.FirstVideo);
    EXPECT_EQ(P.FirstAudioStream, c.FirstAudio);
    EXPECT_EQ(P.FirstSubtitleStream, c.FirstSubtitle);
  }
  P.Close();
  // With no file the counts are -1 rather than 0, which keeps "nothing open" apart from "no stream
  // of this kind".
  for (int count : {P.StreamCount, P.VideoStreamCount, P.AudioStreamCount, P.SubtitleStreamCount,
                    P.FirstVideoStream, P.FirstAudioStream, P.FirstSubtitleStream})
    EXPECT_EQ(count, -1);
}

TEST_F(Probe, StreamProperties) {
  ASSERT_TRUE(P.Open(Fixtures::MediaPath(Fixtures::Mpeg2Vob.Name))) << P.LastError;
  TVideoStreamInfo video;
  P.GetVideoInfo(video);
  EXPECT_STREQ(video.CodecName, "mpeg2video");
  EXPECT_EQ(video.Width, 720);
  EXPECT_EQ(video.Height, 576);
  // 720 by 576 is only 1.25 with square pixels; 16:9 comes out when the pixel shape of 64:45 is
  // counted in.
  EXPECT_NEAR(video.DisplayAspect, 16.0 / 9.0, 1e-3);
  EXPECT_EQ(video.FrameRateNum, 25);
  EXPECT_EQ(video.FrameRateDen, 1);
  TAudioStreamInfo audio;
  P.GetAudioInfo(audio);
  EXPECT_STREQ(audio.CodecName, "mp2");
  EXPECT_EQ(audio.SampleRate, 48000);
  EXPECT_EQ(audio.Channels, 2);
  EXPECT_EQ(P.GetFileName(), Fixtures::MediaPath(Fixtures::Mpeg2Vob.Name));

  ASSERT_TRUE(P.Open(Fixtures::MediaPath(Fixtures::MultiAudioMkv.Name)));
  // The index counts all streams of the file: video is 0 and audio starts at 1, so 2 is the second
  // audio track.
  P.GetAudioStreamInfo(2, audio);
  EXPECT_STREQ(audio.Language, "fra");
}

TEST_F(Probe, WrongStreamKindLeavesDefaultsAndSaysWhy) {
  ASSERT_TRUE(P.Open(Fixtures::MediaPath(Fixtures::MultiAudioMkv.Name))) << P.LastError;
  LibraryLines().clear();
  avutil::av_log_set_callback(&CaptureLibraryLog);
  TVideoStreamInfo video;
  // Three ways to fail, in the order of the expected lines: stream 1 is audio, 7 is past the three
  // streams, and the last call comes after Close.
  P.GetVideoStreamInfo(1, video);
  TAudioStreamInfo audio;
  P.GetAudioStreamInfo(7, audio);
  P.Close();
  P.GetAudioInfo(audio);
  // The callback is process-wide, so it goes back before any check and later tests log as usual.
  avutil::av_log_set_callback(avutil::av_log_default_callback);
  EXPECT_EQ(video.Width, -1);
  EXPECT_EQ(audio.SampleRate, -1);
  EXPECT_EQ(LibraryLines(),
            (std::vector<std::string>{"stream #1 is not video stream.\n",
                                      "stream index #7 is invalid.\n", "file not loaded.\n"}));
}

TEST_F(Probe, OpenFailuresUseTheEngineTexts) {
  const std::string missing = Fixtures::MediaPath("missing.mp4");
  EXPECT_FALSE(P.Open(missing));
  EXPECT_EQ(P.LastError, missing + ": no such file or directory");
  EXPECT_EQ(P.StreamCount, -1);
  EXPECT_FALSE(P.Open(Fixtures::MediaPath(Fixtures::ClipAvi.Name), "nosuchformat"));
  EXPECT_EQ(P.LastError, "Unknown input format: nosuchformat");

  TAVProbe disabled;
  EXPECT_FALSE(disabled.Open(Fixtures::MediaPath(Fixtures::ClipAvi.Name)));
}

TEST_F(Probe, AttachedProbeLeavesTheEnginesInputOpen) {
  TCustomFFmpeg engine;
  engine.Reset();
  engine.SetVerboseOnly(-1);
  ASSERT_TRUE(engine.OpenInputFile(Fixtures::MediaPath(Fixtures::ClipAvi.Name)));
  P.Attach(engine.GetInputFile(0));
  EXPECT_EQ(P.VideoStreamCount, 1);
  P.Close();
  EXPECT_EQ(P.StreamCount, -1);
  // Still usable: the engine owns and closes it.
  EXPECT_EQ(engine.GetInputFile(0)->nb_streams, 2u);
  // Reading a packet needs the live context, so this shows more than the stream count does.
  AVPacket* packet = avcodec::av_packet_alloc();
  EXPECT_EQ(avformat::av_read_frame(engine.GetInputFile(0), packet), 0);
  avcodec::av_packet_free(&packet);
}
