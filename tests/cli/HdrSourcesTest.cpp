// HDR sources through kestroconvert as a user runs it: the job's log says
// what each HDR picture stream is (PQ or HLG, primaries, range, mastering
// display, content light, Dolby Vision), once, in the program's words; an
// SDR source's log says nothing of it.
#include "CliSupport.h"
#include "FixtureMedia.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

struct TJob {
  std::string Status;
  std::vector<std::string> Log; // the job's log lines
};

TJob Convert(const fs::path& folder, const std::string& source, const std::string& row) {
  const TResult run =
      RunCli({"-p", row, "-o", (folder / row).string(), "--json", "--log-level", "info", source});
  TJob job;
  run.ForEachEvent([&](const nlohmann::json& event) {
    const std::string kind = event.value("event", "");
    if (kind == "log")
      job.Log.push_back(event.value("message", ""));
    else if (kind == "result")
      job.Status = event.value("status", "");
  });
  return job;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

// The log lines that tell of HDR: those naming it or Dolby Vision.
std::vector<std::string> HdrLines(const std::vector<std::string>& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log)
    if (line.rfind("Video stream #", 0) == 0 &&
        (line.find("HDR") != std::string::npos || line.find("Dolby Vision") != std::string::npos ||
         line.find("mastering display") != std::string::npos))
      lines.push_back(line);
  return lines;
}

} // namespace

TEST(HdrSources, TheJobLogTellsWhatEachHdrStreamIs) {
  const std::string pq = "Video stream #0.0 is HDR: PQ (HDR10), BT.2020, limited range";
  const std::string hlg = "Video stream #0.0 is HDR: HLG, BT.2020, limited range";
  const std::string statics = "mastering display 1000 nits (P3 D65), content light 1000/400 nits";
  struct Case {
    const char* Source;
    std::vector<std::string> Lines; // exactly these, in this order
  } cases[] = {
      // The container holds the mastering display and content light.
      {Fixtures::HdrPqMkv.Name, {pq + ", " + statics}},
      // Only the pictures' SEI does: told once the first picture is decoded.
      {Fixtures::HdrPqTs.Name, {pq, "Video stream #0.0 pictures give " + statics}},
      // HDR10+ dynamic metadata is only ever on the pictures.
      {Fixtures::HdrPlusTs.Name,
       {pq, "Video stream #0.0 pictures give " + statics,
        "Video stream #0.0 carries HDR10+ dynamic metadata"}},
      {Fixtures::HlgMp4.Name, {hlg}},
      {Fixtures::DolbyVision84Mp4.Name,
       {hlg, "Video stream #0.0 carries Dolby Vision profile 8.4 (HLG base layer)"}},
      // No colour tags: Dolby Vision alone says it is not SDR.
      {Fixtures::DolbyVision5Mp4.Name,
       {"Video stream #0.0 carries Dolby Vision profile 5 (base layer not for showing as it is)"}},
      // SDR, 8 and 10 bits: nothing new.
      {Fixtures::H264Mp4.Name, {}},
      {Fixtures::Deep709Mkv, {}},
  };
  TTempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Source);
    const TJob job =
        Convert(folder / fs::path(c.Source).stem().string(), Fixtures::MediaPath(c.Source), "mp4");
    EXPECT_EQ(job.Status, "done") << Joined(job.Log);
    EXPECT_EQ(HdrLines(job.Log), c.Lines) << Joined(job.Log);
  }
}
