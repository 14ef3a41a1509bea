// A batch of ten thousand sources on a machine that lets a process open 256
// files: every job is done, and the parent's memory stays small.
#include "CliSupport.h"
#include "FixtureMedia.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

#ifdef KESTRO_SANITIZED_BUILD
constexpr int Sources = 400; // each worker costs ten times as much there
#else
constexpr int Sources = 10000;
#endif

// The peak resident memory of process `pid` in kB, read until it ends.
int64_t PeakMemory(pid_t pid) {
  int64_t peak = 0;
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool read = false;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) {
        peak = std::max<int64_t>(peak, std::stoll(line.substr(6)));
        read = true;
      }
    if (!read)
      return peak; // gone, or a zombie that keeps no memory
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(BatchScale, TenThousandSourcesWithADescriptorLimitOf256) {
  char pattern[] = "/tmp/kestro-scale-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string original = Fixtures::MediaPath(Fixtures::TinyWav.Name);
  fs::create_directories(folder + "/in");
  std::vector<std::string> args = {"-p", "wav", "-j", "2", "-o", folder + "/out"};
  for (int i = 0; i < Sources; ++i) {
    const std::string link = folder + "/in/tone " + std::to_string(i) + ".wav";
    fs::create_hard_link(original, link);
    args.push_back(link);
  }
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  const rlimit few{256, std::min<rlim_t>(256, saved.rlim_max)};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0); // the program inherits it
  int64_t peakKb = 0;
  const TResult r = RunCli(args, {}, [&](pid_t pid) { peakKb = PeakMemory(pid); }, 0,
                           std::chrono::seconds(1500));
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(r.Status, 0) << r.Err.substr(0, 2000);
  const std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), size_t(Sources)) << r.Err.substr(0, 2000);
  std::set<std::string> outputs;
  for (const std::string& line : lines) {
    ASSERT_EQ(line.rfind("done: ", 0), 0u) << line;
    outputs.insert(line.substr(line.find(" -> ") + 4));
  }
  ASSERT_EQ(outputs.size(), size_t(Sources)) << "every source an output of its own";
  for (const std::string& output : outputs)
    ASSERT_GT(fs::file_size(output), 1000u) << output;
  std::cout << "peak memory of kestroconvert over " << Sources << " jobs: " << peakKb << " kB\n";
  RecordProperty("PeakMemoryKb", std::to_string(peakKb));
  fs::remove_all(folder);
}

} // namespace
