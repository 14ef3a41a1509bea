// Encoding one source in parts: kestroconvert cuts a 60 s source at key
// pictures, encodes each part in a worker of its own and the sound whole,
// and joins them. The joined output is compared with the one encoded whole:
// the same pictures at the same times, as close to the source, the same
// sound.
#include "CliSupport.h"
#include "FixtureMedia.h"
#include "MediaCompare.h"
#include "ScratchTest.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

class SplitEncode : public TScratchTest {
protected:
  SplitEncode() : TScratchTest("split") {}

  // Converts `source` (the long fixture when empty) with `preset` into a
  // folder of its own; the output.
  std::string Convert(const std::string& preset, const std::string& folder,
                      const std::vector<std::string>& lines, TResult& run, std::string source = {},
                      const std::vector<std::string>& more = {}) {
    if (source.empty())
      source = Media(Fixtures::SplitMp4.Name);
    const std::string out = Folder + "/" + folder;
    std::vector<std::string> args = {"-p", preset, "-o", out, "--log-level", "info"};
    for (const std::string& line : lines)
      args.insert(args.end(), {"-x", line});
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(source);
    run = RunCli(args, {}, {}, 0, std::chrono::seconds(300));
    EXPECT_EQ(run.Status, 0) << run.Err.substr(run.Err.size() > 3000 ? run.Err.size() - 3000 : 0);
    const std::vector<std::string> files = FilesIn(out);
    EXPECT_EQ(files.size(), 1u) << "the parts' files are left beside the output";
    return files.empty() ? std::string() : out + "/" + files.front();
  }
};

TEST_F(SplitEncode, PartsJoinWithoutASeam) {
  // The long fixture, and the same copied into Matroska: its times are in
  // whole milliseconds, shifted a picture late, and its seeks land on the
  // key picture of a cluster, often before the one asked for.
  TResult remux;
  const std::string remuxed = Convert("remux", "remuxed", {}, remux);
  const struct Case {
    const char* Preset;
    int Parts;
    bool Remuxed;
  } cases[] = {{"mp4", 2, false}, {"mp4", 4, false}, {"webm", 2, false}, {"mp4", 3, true}};
  std::string lastWhole;
  TPictures whole;
  std::vector<float> wholeSound;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Preset) + " in " + std::to_string(c.Parts) + " parts" +
                 (c.Remuxed ? " from Matroska" : ""));
    const std::string source = c.Remuxed ? remuxed : Media(Fixtures::SplitMp4.Name);
    const std::string name = std::string(c.Preset) + (c.Remuxed ? "-remuxed" : "");
    TResult run;
    if (lastWhole != name) {
      lastWhole = name;
      const std::string path = Convert(c.Preset, name + "-whole", {}, run, source);
      whole = ReadPictures(path, source);
      ASSERT_TRUE(whole.Opened && !whole.Unmatched);
      wholeSound = ReadSound(path);
      ASSERT_FALSE(wholeSound.empty());
      ASSERT_EQ(whole.Times.size(), size_t(Fixtures::SplitMp4.VideoFrames));
    }
    const std::string path = Convert(c.Preset, name + "-" + std::to_string(c.Parts),
                                     {"split=" + std::to_string(c.Parts)}, run, source);
    EXPECT_NE(run.Err.find("Encoding the pictures in " + std::to_string(c.Parts) + " parts"),
              std::string::npos);
    // Every picture once, at its time: none repeated or missing at a join.
    const TPictures parts = ReadPictures(path, source);
    EXPECT_TRUE(parts.Opened && !parts.Unmatched);
    EXPECT_EQ(parts.Times, whole.Times);
    EXPECT_NEAR(parts.MeanPsnr, whole.MeanPsnr, 0.2);
    EXPECT_GT(parts.MeanPsnr, 30.0);
    // The sound is encoded once, whole: the same samples, no gap at a join.
    const std::vector<float> sound = ReadSound(path);
    ASSERT_EQ(sound.size(), wholeSound.size());
    float largest = 0;
    for (size_t i = 0; i < sound.size(); ++i)
      largest = std::max(largest, std::fabs(sound[i] - wholeSound[i]));
    EXPECT_LT(largest, 1e-4f);
  }
}

TEST_F(SplitEncode, WhatCannotBeSplitIsConvertedWholeAndSaysWhy) {
  const struct Case {
    const char* Source;
    std::vector<std::string> Lines;
    const char* Why;
    std::vector<std::string> More; // arguments
  } cases[] = {
      {Fixtures::H264Mp4.Name, {"split=2"}, "it is shorter than two parts of 10 s", {}},
      {Fixtures::SplitMp4.Name,
       {"split=2", "t=30"},
       "its option lines cut or retime the pictures",
       {}},
      {Fixtures::SplitMp4.Name,
       {"split=2"},
       "its size limit is kept by one encode",
       {"--max-size", "2M"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Why);
    TResult run;
    const std::string path =
        Convert("mp4", "whole" + std::to_string(n++), c.Lines, run, Media(c.Source), c.More);
    EXPECT_NE(run.Err.find(std::string("Encoded whole, not in parts: ") + c.Why), std::string::npos)
        << run.Err.substr(0, 2000);
    EXPECT_EQ(run.Err.find("Encoding the pictures in"), std::string::npos);
    EXPECT_GT(fs::file_size(path), 0u);
  }
}

TEST_F(SplitEncode, AStopReachesEveryPartAndLeavesNothing) {
  const std::string out = Folder + "/stopped";
  bool asked = false;
  const TResult run =
      RunCli({"-p", "webm", "-o", out, "-x", "split=2", "--json", Media(Fixtures::SplitMp4.Name)},
             [&](const std::string& line) {
               // Stopped once the parts are well under way.
               const bool stop = !asked && line.find("\"progress\"") != std::string::npos &&
                                 line.find("\"current_ms\":0") == std::string::npos;
               asked = asked || stop;
               return stop;
             });
  EXPECT_TRUE(asked);
  EXPECT_NE(run.Out.find("\"message\":\"stopped\""), std::string::npos) << run.Out.substr(0, 2000);
  EXPECT_TRUE(FilesIn(out).empty()) << "left: " << FilesIn(out).front();
}

// The parts asked for come back with the batch: a batch interrupted while
// its parts are encoded is encoded in parts again by --resume.
TEST_F(SplitEncode, AResumedBatchIsEncodedInPartsAgain) {
  setenv("XDG_STATE_HOME", (Folder + "/state").c_str(), 1);
  // Each run is interrupted as soon as it says it encodes in parts.
  const auto untilParts = [](bool& said) {
    return [&said](const std::string& line) {
      const bool now = !said && line.find("Encoding the pictures in 2 parts") != std::string::npos;
      said = said || now;
      return now;
    };
  };
  bool cutInParts = false, resumedInParts = false;
  const TResult cut = RunCli({"-p", "mp4", "-o", Folder + "/resumed", "-x", "split=2", "--json",
                              "--log-level", "info", Media(Fixtures::SplitMp4.Name)},
                             untilParts(cutInParts));
  ASSERT_TRUE(cutInParts) << cut.Out.substr(0, 2000) << cut.Err;
  const TResult resumed =
      RunCli({"--resume", "--json", "--log-level", "info"}, untilParts(resumedInParts));
  EXPECT_TRUE(resumedInParts) << "resumed whole: " << resumed.Out.substr(0, 3000) << resumed.Err
                              << "\nafter: " << cut.Out.substr(0, 3000);
  unsetenv("XDG_STATE_HOME");
}

} // namespace
