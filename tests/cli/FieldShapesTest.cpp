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

#include <cstdio>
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
    run.ForEachEvent([&](const nlohmann::json& event) {
      const std::string kind = event.value("event", "");
      if (kind == "log")
        result.Log += event.value("message", "") + "\n";
      if (kind != "result")
        return;
      result.Line = event.value("status", "") + ": " + event.value("message", "");
      if (event.value("status", "") == "done")
        result.Output = ReadBack(event.value("output", ""));
    });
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
      // Copied, pictures no decoder takes are no video either.
      {Fixtures::BadVp9Webm, "remux"},      {Fixtures::BadH264Mkv, "remux"},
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
      // Nor are they copied: what the decoder refuses, players refuse too.
      {Fixtures::TinyTheoraOgv, "remux", false, true, Fixtures::TinyTheoraSoundSec,
       "Video stream #0.0 left out: the theora decoder refused it"},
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
  // a second and a Blu-ray subtitle track the MP4 cannot hold: made here,
  // and as a file from the field has it (pictures out of order, the first
  // two without a decoding time, mono sound at 44.1 kHz).
  struct Case {
    std::string Source;
    double SoundSec;
  };
  std::vector<Case> cases = {{Media(Fixtures::DegenerateClockMkv), Fixtures::DegenerateClockSoundSec}};
  const fs::path field = fs::path(KESTRO_SHARED_MEDIA) / "mkv_h264_600fps_ac3_pgs.mkv";
  if (fs::exists(field))
    cases.push_back({field.string(), 1.0});
  else
    std::printf("no field file at %s: the made one only\n", field.c_str());
  for (const Case& c : cases) {
    // Every row that encodes pictures keeps some: those the row's rate
    // leaves of 47 ms, one at least.
    for (const char* row : {"mp4", "webm", "3gp"}) {
      SCOPED_TRACE(c.Source + " " + row);
      const TRun run = Convert(c.Source, row);
      ASSERT_EQ(run.Line, "done: ") << run.Log;
      const TStreamSummary* video = run.Output->First(AVMEDIA_TYPE_VIDEO);
      ASSERT_NE(video, nullptr) << "the picture stream vanished";
      EXPECT_GE(video->Packets, 2);
      const TStreamSummary* audio = run.Output->First(AVMEDIA_TYPE_AUDIO);
      ASSERT_NE(audio, nullptr);
      EXPECT_NEAR(audio->DurationSec, c.SoundSec, 0.1);
    }
    SCOPED_TRACE(c.Source + " remux");
    const TRun copy = Convert(c.Source, "remux");
    ASSERT_EQ(copy.Line, "done: ") << copy.Log;
    const TStreamSummary* copied = copy.Output->First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->Packets, Fixtures::DegenerateClockPictures);
    EXPECT_NE(copy.Output->First(AVMEDIA_TYPE_SUBTITLE), nullptr);
  }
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
  } cases[] = {
      // No times at all: 173 pictures at 25 a second (the decoder counts
      // in fields).
      {Fixtures::RawH264, double(Fixtures::RawH264Pictures) / Fixtures::RawH264Fps},
      // Fragments overlapping in time: what overlaps is shown once.
      {Fixtures::OverlapFragmentsMp4, Fixtures::OverlapFragmentsPlaySec},
      {Fixtures::OpusMp4, Fixtures::OpusMp4Sec},
      // A recording trimmed by its edit list, well past the pre-skip.
      {Fixtures::OpusTrimmedMp4, Fixtures::OpusTrimmedSec},
      // Sound chunks of many MP3 frames, each stamped as one frame's time:
      // the sound still plays for as long as the pictures.
      {Fixtures::LumpedMp3Avi, Fixtures::LumpedMp3AviMedia.DurationSec},
  };
  for (const Case& c : cases)
    for (const char* row : {"mp4", "remux"}) {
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

TEST_F(FieldShapes, EverySubtitleLanguageIsKept) {
  // English and French sound and subtitles: each row keeps both of each,
  // with their languages, the subtitles as they are where the container
  // holds them and in its own text format where it does not.
  struct Case {
    const char* Row;
    const char* SubtitleCodec;
  } cases[] = {{"remux", "subrip"}, {"mp4", "mov_text"}, {"webm", "webvtt"}, {"av1", "ass"}};
  const std::vector<std::string> languages = {"eng", "fra"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Row);
    const TRun run = Convert(Media(Fixtures::TwoLanguagesMkv), c.Row);
    ASSERT_EQ(run.Line, "done: ") << run.Log;
    EXPECT_EQ(run.Output->Languages(AVMEDIA_TYPE_AUDIO), languages);
    EXPECT_EQ(run.Output->Languages(AVMEDIA_TYPE_SUBTITLE), languages);
    for (const TStreamSummary& stream : run.Output->Streams)
      if (stream.Type == AVMEDIA_TYPE_SUBTITLE) {
        EXPECT_EQ(stream.Codec, c.SubtitleCodec);
        EXPECT_GE(stream.Packets, int(std::size(Fixtures::TwoLanguagesFrenchCues)));
      }
  }
}

TEST_F(FieldShapes, ASongKeepsItsCoverWhereTheContainerHoldsOne) {
  // Matroska keeps it as an attached file, which reads back as the song's
  // cover; Ogg has no place for one, and the song is made without it.
  struct Case {
    const char* Row;
    bool Cover;
  } cases[] = {{"remux", true}, {"av1", true}, {"mp3", true},
               {"m4a", true},   {"flac", true}, {"opus", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Row);
    const TRun run = Convert(Media(Fixtures::CoverMp3), c.Row);
    ASSERT_EQ(run.Line, "done: ") << run.Log;
    ASSERT_NE(run.Output->First(AVMEDIA_TYPE_AUDIO), nullptr);
    const TStreamSummary* cover = run.Output->First(AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(cover != nullptr, c.Cover);
    if (!cover)
      continue;
    EXPECT_TRUE(cover->Cover) << "a picture track, not a cover";
    EXPECT_EQ(cover->Width, Fixtures::CoverSize);
    EXPECT_EQ(cover->Height, Fixtures::CoverSize);
  }
}

TEST_F(FieldShapes, EveryProgramOfATransportStreamIsKept) {
  // Two programs, each with its pictures and sound: both are kept, copied
  // as they are or converted, in the order the source gives them.
  for (const char* row : {"remux", "mp4"}) {
    SCOPED_TRACE(row);
    const TRun run = Convert(Media(Fixtures::TwoProgramsTs.Name), row);
    ASSERT_EQ(run.Line, "done: ") << run.Log;
    std::vector<std::pair<int, int>> sizes;
    int sounds = 0;
    for (const TStreamSummary& stream : run.Output->Streams) {
      if (stream.Type == AVMEDIA_TYPE_VIDEO)
        sizes.emplace_back(stream.Width, stream.Height);
      sounds += stream.Type == AVMEDIA_TYPE_AUDIO ? 1 : 0;
      if (stream.Type == AVMEDIA_TYPE_VIDEO || stream.Type == AVMEDIA_TYPE_AUDIO) {
        EXPECT_NEAR(stream.DurationSec, Fixtures::TwoProgramsTs.DurationSec, 0.1);
      }
    }
    const std::vector<std::pair<int, int>> expected = {
        {Fixtures::TwoProgramsTsVideo[0].Width, Fixtures::TwoProgramsTsVideo[0].Height},
        {Fixtures::TwoProgramsTsVideo[1].Width, Fixtures::TwoProgramsTsVideo[1].Height}};
    EXPECT_EQ(sizes, expected);
    EXPECT_EQ(sounds, Fixtures::TwoProgramsTs.AudioStreams);
  }
}

TEST_F(FieldShapes, PicturesADecoderGivesOnlyWhenDrainedAreKept) {
  // A broken first stretch the decoder refuses packet by packet, then a
  // few good pictures it holds until it is drained at the end: they are
  // what the file shows, so they make the output.
  const TRun run = Convert(Media(Fixtures::DrainedOnlyMkv), "mp4");
  ASSERT_EQ(run.Line, "done: ") << run.Log;
  const TStreamSummary* video = run.Output->First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr) << "the drained pictures were lost";
  EXPECT_GE(video->Packets, Fixtures::DrainedOnlyShown);
  EXPECT_NEAR(run.Output->DurationSec, Fixtures::DrainedOnlyFirstSec + Fixtures::DrainedOnlyShownSec,
              0.1);

  const TRun copy = Convert(Media(Fixtures::DrainedOnlyMkv), "remux");
  ASSERT_EQ(copy.Line, "done: ") << copy.Log;
  const TStreamSummary* copied = copy.Output->First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->Packets, Fixtures::DrainedOnlyBroken + Fixtures::DrainedOnlyShown);
}

TEST_F(FieldShapes, AFileWhoseContentOnlyLooksLikeAFormatIsReadAsItsNameSays) {
  // An MP3 behind 100 kB of junk the probe takes, weakly, for AMR-NB: read
  // as AMR it made minutes of loud noise at 8 kHz. Read as its name says,
  // it is the MP3's short stereo sound (a copy also keeps the few frames
  // the demuxer thought it saw in the junk).
  for (const char* row : {"mp4", "remux"}) {
    SCOPED_TRACE(row);
    const TRun run = Convert(Media(Fixtures::AmrJunkMp3), row);
    ASSERT_EQ(run.Line, "done: ") << run.Log;
    const TStreamSummary* sound = run.Output->First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->SampleRate, Fixtures::AmrJunkMp3Media.SampleRate);
    EXPECT_EQ(sound->Channels, Fixtures::AmrJunkMp3Media.Channels);
    if (std::string(row) == "mp4") {
      EXPECT_NEAR(sound->DurationSec, Fixtures::AmrJunkSoundSec, 0.15);
    }
    EXPECT_LT(run.Output->DurationSec, 2.0);
  }
}

TEST_F(FieldShapes, AStreamWhosePacketsMostlyFailIsNoResult) {
  // Two packets in three fail all through the file: what decodes is noise,
  // and the job says so instead of passing the noise for the sound.
  const TRun run = Convert(Media(Fixtures::MostlyBrokenAmr), "mp4");
  EXPECT_EQ(run.Line.rfind(std::string("failed: most of ") + Fixtures::MostlyBrokenAmr +
                               " could not be decoded: sound stream #0.0",
                           0),
            0u)
      << run.Line;
  EXPECT_TRUE(run.Files.empty()) << run.Files.front();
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
