// Media shaped like what people's files hold once they leave the lab: a
// stream no decoder takes, a clock that says nothing sensible, packets
// without times, a container that cannot hold a codec, a header that lies.
// Each goes through kestroconvert as a user would run it, with the default
// row and with the row that keeps the streams as they are: what can be
// converted is, and nothing reports "done" with nothing to play.
#include "CliSupport.h"
#include "FixtureMedia.h"
#include "MediaLibs.h"
#include "../engine/MediaReadBack.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <vector>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

class FieldShapes : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(LoadAllLibraries("", true)) << LibraryLoadError(); }

  // Converts `source` with `row` into a folder of its own; the one result
  // line, and the output when there is one.
  struct TRun {
    std::string Line;
    std::optional<TFileSummary> Output;
    std::vector<std::string> Files; // what the folder holds afterwards
    std::string Log;                // the job's log lines, one a line
  };
  TRun Convert(const std::string& source, const std::string& row) {
    const std::string folder = Folder / (row + "-" + fs::path(source).filename().string());
    const TResult run = RunCli({"-p", row, "-o", folder, "--json", "--log-level", "error", source});
    TRun result;
    for (const std::string& line : run.Lines()) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded() || !event.is_object())
        continue;
      const std::string kind = event.value("event", "");
      if (kind == "log")
        result.Log += event.value("message", "") + "\n";
      if (kind != "result")
        continue;
      result.Line = event.value("status", "") + ": " + event.value("message", "");
      if (event.value("status", "") == "done")
        result.Output = ReadBack(event.value("output", ""));
    }
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
      result.Files.push_back(entry.path().filename().string());
    return result;
  }
  TTempFolder Folder;
};

std::string Media(const char* name) { return Fixtures::MediaPath(name); }

} // namespace

TEST_F(FieldShapes, NothingDecodableFailsAndLeavesNoFile) {
  // Each opens, and none gives a picture or a sound: the job fails with
  // the file's name, and no output is left to pass for a result.
  struct Case {
    const char* Source;
    const char* Row;
  } cases[] = {
      {Fixtures::Flac32Flac, "mp4"},        {Fixtures::Flac32Flac, "remux"},
      {Fixtures::CutAfterHeaderMp4, "mp4"}, {Fixtures::CutAfterHeaderMp4, "remux"},
      {Fixtures::BadVp9Webm, "mp4"},        {Fixtures::BadH264Mkv, "mp4"},
      {Fixtures::EmptyIn24Mov, "mp4"},      {Fixtures::EmptyIn24Mov, "remux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Source) + " " + c.Row);
    const TRun run = Convert(Media(c.Source), c.Row);
    EXPECT_EQ(run.Line.rfind(std::string("failed: nothing could be decoded from ") + c.Source, 0),
              0u)
        << run.Line;
    EXPECT_TRUE(run.Files.empty()) << run.Files.front();
  }
}

TEST_F(FieldShapes, AStreamThatCannotBeDecodedIsLeftOutWithALine) {
  struct Case {
    const char* Source;
    const char* Row;
    bool Video, Audio;
    double Seconds;
    const char* Said; // in the job's log
  } cases[] = {
      // A sound in a form this library has no decoder for.
      {Fixtures::UnknownAudioMp4, "mp4", true, false, Fixtures::UnknownAudioSec,
       "Sound stream #0.1 left out: no decoder for 'fpcm'"},
      {Fixtures::UnknownAudioMp4, "remux", true, false, Fixtures::UnknownAudioSec,
       "Sound stream #0.1 left out: no decoder for 'fpcm'"},
      // Pictures whose decoder refuses their size; the sound is fine.
      {Fixtures::TinyTheoraOgv, "mp4", false, true, Fixtures::TinyTheoraSoundSec,
       "left out: the theora decoder refused it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Source) + " " + c.Row);
    const TRun run = Convert(Media(c.Source), c.Row);
    ASSERT_EQ(run.Line, "done: ") << run.Log;
    ASSERT_TRUE(run.Output && run.Output->Opened);
    EXPECT_EQ(run.Output->First(AVMEDIA_TYPE_VIDEO) != nullptr, c.Video);
    EXPECT_EQ(run.Output->First(AVMEDIA_TYPE_AUDIO) != nullptr, c.Audio);
    EXPECT_NEAR(run.Output->DurationSec, c.Seconds, 0.15);
    EXPECT_NE(run.Log.find(c.Said), std::string::npos) << run.Log;
  }
}

TEST_F(FieldShapes, ADegenerateClockKeepsItsPictures) {
  // 30 pictures stamped within 47 ms at a declared 600 a second, AC-3 over
  // a second and a Blu-ray subtitle track the MP4 cannot hold.
  const TRun run = Convert(Media(Fixtures::DegenerateClockMkv), "mp4");
  ASSERT_EQ(run.Line, "done: ") << run.Log;
  const TStreamSummary* video = run.Output->First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr) << "the picture stream vanished";
  EXPECT_GE(video->Packets, 2);
  const TStreamSummary* audio = run.Output->First(AVMEDIA_TYPE_AUDIO);
  ASSERT_NE(audio, nullptr);
  EXPECT_NEAR(audio->DurationSec, Fixtures::DegenerateClockSoundSec, 0.1);

  const TRun copy = Convert(Media(Fixtures::DegenerateClockMkv), "remux");
  ASSERT_EQ(copy.Line, "done: ") << copy.Log;
  const TStreamSummary* copied = copy.Output->First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->Packets, Fixtures::DegenerateClockPictures);
  EXPECT_NE(copy.Output->First(AVMEDIA_TYPE_SUBTITLE), nullptr);
}

TEST_F(FieldShapes, EveryShapeTheDefaultRowConvertsAlsoRemuxes) {
  // Missing decoding times (B-pictures in Matroska, raw streams, packed
  // pictures in AVI), a junk start, tags of another container, and codecs
  // Matroska cannot hold as they are (made lossless or encoded again, raw
  // RGB pictures among them).
  std::vector<const char*> sources(std::begin(Fixtures::FieldShapes),
                                   std::end(Fixtures::FieldShapes));
  sources.push_back(Fixtures::RawBgr24Avi.Name);
  for (const char* name : sources) {
    SCOPED_TRACE(name);
    const TRun converted = Convert(Media(name), "mp4");
    if (converted.Line != "done: ")
      continue;
    const TRun copy = Convert(Media(name), "remux");
    ASSERT_EQ(copy.Line, "done: ") << copy.Log;
    ASSERT_TRUE(copy.Output && copy.Output->Opened);
    for (const TStreamSummary& stream : copy.Output->Streams)
      EXPECT_NE(stream.Codec, "none") << "written in a form that cannot be read back";
    EXPECT_NEAR(copy.Output->DurationSec, converted.Output->DurationSec, 0.2);
  }
}

TEST_F(FieldShapes, OutputsLastWhatTheSourcePlaysFor) {
  struct Case {
    const char* Source;
    double Seconds;
    bool Decodable = true; // else copied only
  } cases[] = {
      // No times at all: 173 pictures at 25 a second (the decoder counts
      // in fields).
      {Fixtures::RawH264, double(Fixtures::RawH264Pictures) / Fixtures::RawH264Fps},
      // Fragments overlapping in time: what overlaps is shown once.
      {Fixtures::OverlapFragmentsMp4, Fixtures::OverlapFragmentsPlaySec},
      {Fixtures::OpusMp4, Fixtures::OpusMp4Sec},
      // A recording trimmed by its edit list, well past the pre-skip.
      {Fixtures::OpusTrimmedMp4, Fixtures::OpusTrimmedSec},
      // Pictures out of order that no decoder can read, so nothing puts them
      // in order: a time going back is no new start of the clock.
      {Fixtures::BadH264Mkv, double(Fixtures::BadVideoFrames) / Fixtures::BadVideoFps, false},
      // Sound chunks of many MP3 frames, each stamped as one frame's time:
      // the sound still plays for as long as the pictures.
      {Fixtures::LumpedMp3Avi, Fixtures::LumpedMp3AviMedia.DurationSec},
  };
  for (const Case& c : cases)
    for (const char* row : {"mp4", "remux"}) {
      if (!c.Decodable && std::string(row) != "remux")
        continue;
      SCOPED_TRACE(std::string(c.Source) + " " + row);
      const TRun run = Convert(Media(c.Source), row);
      ASSERT_EQ(run.Line, "done: ") << run.Log;
      EXPECT_NEAR(run.Output->DurationSec, c.Seconds, 0.1);
      for (const TStreamSummary& stream : run.Output->Streams)
        EXPECT_NEAR(stream.DurationSec, c.Seconds, 0.1) << stream.Codec;
    }
}

TEST_F(FieldShapes, ASourceWithNeitherPictureNorSoundIsRefused) {
  for (const char* name : {Fixtures::NotesSrt, Fixtures::NoStreams}) {
    SCOPED_TRACE(name);
    const TResult run = RunCli({"-p", "mp4", "-o", Folder / "out", Media(name)});
    EXPECT_NE(run.Status, 0);
    EXPECT_NE(run.Out.find("skipped: " + Media(name) + ": has no video or audio"),
              std::string::npos)
        << run.Out;
    EXPECT_FALSE(fs::exists(Folder / "out") && !fs::is_empty(Folder / "out"));
  }
}

TEST_F(FieldShapes, AStreamStampedHoursAwayIsReadBesideTheOthers) {
  // A Windows Media file from the field whose pictures are stamped 1000
  // hours after its sound: it once grew hundreds of megabytes of repeated
  // pictures until the watchdog stopped it.
  const fs::path field = fs::path(KESTRO_SHARED_MEDIA) / "asf_wmv2_wma2_runaway.wmv";
  if (!fs::exists(field))
    GTEST_SKIP() << "no field file at " << field;
  const TRun run = Convert(field, "3gp");
  ASSERT_EQ(run.Line, "done: ") << run.Log;
  EXPECT_LT(fs::file_size(fs::path(Folder / ("3gp-" + field.filename().string())) / run.Files.front()),
            200u * 1024);
  EXPECT_NEAR(run.Output->DurationSec, 3.0, 0.2);
  const TStreamSummary* video = run.Output->First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_NEAR(video->DurationSec, 3.0, 0.2);
}

TEST_F(FieldShapes, ProgressFollowsTheBytesWhereTheHeaderLies) {
  // The header claims two hours; the file holds seconds. Read at its own
  // pace, so that progress is reported along the way.
  const std::string source = Media(Fixtures::LyingDurationRm);
  const TResult run = RunCli({"-p", "mp4", "-o", Folder / "out", "--json", "--input-option",
                              "re=1", source});
  ASSERT_EQ(run.Status, 0) << run.Err;
  int reports = 0;
  for (const std::string& line : run.Lines()) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || event.value("event", "") != "progress" ||
        event.value("current_ms", 0) < 1000)
      continue;
    ++reports;
    const int total = event.value("total_ms", 0);
    EXPECT_GE(total, event.value("current_ms", 0));
    EXPECT_NEAR(total / 1000.0, Fixtures::LyingTrueSec, Fixtures::LyingTrueSec / 2) << line;
  }
  EXPECT_GE(reports, 2);
}

TEST_F(FieldShapes, SoundMatroskaHasNoCodecIdForIsMadeFlacWithALine) {
  // Copied as they are, these would go under the Windows sound header,
  // which players of other families cannot decode; 1-bit sound is at a rate
  // no PCM encoder takes. Each is made FLAC, and the log says which and why.
  struct Case {
    const char* Source;
    const char* Row;
    int Stream;           // in the source
    const char* Codec;    // the source's
    int Rate, Bits;       // of the FLAC made
    double Seconds;
  } cases[] = {
      {Fixtures::AmrThreeGp, "remux", 0, "amr_nb", Fixtures::AmrRate, 16, Fixtures::AmrSec},
      {Fixtures::H263ThreeGp, "remux", 1, "amr_nb", 8000, 16, Fixtures::H263ThreeGpMedia.DurationSec},
      {Fixtures::SpeexOgg, "remux", 0, "speex", Fixtures::SpeexRate, 16, Fixtures::SpeexSec},
      {Fixtures::LatmTs, "remux", 0, "aac_latm", Fixtures::LatmRate, 16, Fixtures::LatmSec},
      {Fixtures::SwfAdpcmFlv, "remux", 0, "adpcm_swf", Fixtures::SwfAdpcmRate, 16, Fixtures::SwfAdpcmSec},
      {Fixtures::DsdDsf, "remux", 0, "dsd_lsbf_planar", 176400, 24, Fixtures::DsdSec},
      // The FLAC row makes the same of 1-bit sound.
      {Fixtures::DsdDsf, "flac", 0, nullptr, 176400, 24, Fixtures::DsdSec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Source) + " " + c.Row);
    const TRun run = Convert(Media(c.Source), c.Row);
    ASSERT_EQ(run.Line, "done: ") << run.Log;
    const TStreamSummary* audio = run.Output->First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->Codec, "flac");
    EXPECT_EQ(audio->SampleRate, c.Rate);
    EXPECT_EQ(audio->Bits, c.Bits);
    EXPECT_NEAR(audio->DurationSec, c.Seconds, 0.1);
    if (c.Codec) {
      const std::string said = "Sound stream #0." + std::to_string(c.Stream) + " (" + c.Codec +
                               ") made FLAC, " + std::to_string(c.Bits) + "-bit at " +
                               std::to_string(c.Rate) + " Hz: Matroska has no codec ID for it";
      EXPECT_NE(run.Log.find(said), std::string::npos) << run.Log;
    }
    for (const TStreamSummary& stream : run.Output->Streams)
      EXPECT_NE(stream.Codec, c.Codec ? c.Codec : "") << "kept under a foreign header";
  }
}
