#include "BatchRules.h"
#include "SettingsFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kestro;
namespace fs = std::filesystem;

namespace {

// An application folder of its own with `ini` as its conf.ini.
class TIniFolder {
public:
  explicit TIniFolder(const std::string& ini) {
    char pattern[] = "/tmp/kestro-ini-XXXXXX";
    Path = mkdtemp(pattern);
    std::ofstream(Path + "/conf.ini") << ini;
  }
  ~TIniFolder() { fs::remove_all(Path); }
  std::string Path;
};

} // namespace

TEST(SettingsFile, StoredValuesReadAsTheWindowMeansThem) {
  const struct Case {
    const char* Ini;
    std::string Output;
    bool SameFolder;
    int Jobs;
    std::vector<int> Columns;
  } cases[] = {
      {"[Main]\nstrOutput=/v/out\nbooSameFolder=1\nintJobs=2\nstrColumns=300 80\n", "/v/out",
       true, 2, {300, 80}},
      // Windows line ends, spaces around the equals sign, comments.
      {"; saved\r\n[Main]\r\nstrOutput = /v/out\r\nbooSameFolder = 0\r\n", "/v/out", false, 0,
       {}},
      // Another section's keys are not ours.
      {"[Other]\nstrOutput=/wrong\nintJobs=7\n[Main]\nintJobs=1\n", DefaultOutputFolder(), false,
       1, {}},
      // Not numbers, negative jobs, widths of nothing: the defaults.
      {"[Main]\nbooSameFolder=yes\nintJobs=-3\nstrColumns=wide 0 -5 120\n", DefaultOutputFolder(),
       false, 0, {120}},
      // Any non-zero number is true.
      {"[Main]\nbooSameFolder=2\n", DefaultOutputFolder(), true, 0, {}},
      // Quoted with its separators, escapes undone.
      {"[Main]\nstrOutput=\"/a, b; c\"\n", "/a, b; c", false, 0, {}},
      // Spaces in quotes are the value's; those around it are not.
      {"[Main]\nstrOutput= \"  /in quotes \" \n", "  /in quotes ", false, 0, {}},
      {"[Main]\nstrOutput=  /a  b  \n", "/a  b", false, 0, {}},
      {"[Main]\nstrOutput=/caf\\xe9/\\\"q\\\"\n", "/caf\xc3\xa9/\"q\"", false, 0, {}},
      // Set but empty: the default folder, in both programs.
      {"[Main]\nstrOutput=\n", DefaultOutputFolder(), false, 0, {}},
      {"", DefaultOutputFolder(), false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ini);
    TIniFolder app(c.Ini);
    const TStoredSettings stored = ReadStoredSettings(app.Path);
    EXPECT_EQ(stored.FilePath, app.Path + "/conf.ini");
    EXPECT_EQ(stored.Output, c.Output);
    EXPECT_EQ(stored.SameFolder, c.SameFolder);
    EXPECT_EQ(stored.Jobs, c.Jobs);
    EXPECT_EQ(stored.Columns, c.Columns);
  }
}
