// A test with the media libraries loaded and a folder of its own under
// /tmp, removed with all it holds when the test ends.
#pragma once

#include "FixtureMedia.h"
#include "MediaLibs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestro::test {

class TScratchTest : public ::testing::Test {
protected:
  // The folder is /tmp/kestro-`name`-XXXXXX.
  explicit TScratchTest(std::string name) : Name(std::move(name)) {}
  void SetUp() override {
    ASSERT_TRUE(LoadAllLibraries("", true));
    std::string pattern = "/tmp/kestro-" + Name + "-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Folder = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!Folder.empty())
      std::filesystem::remove_all(Folder, ignored);
  }

public:
  std::string Media(const char* name) { return Fixtures::MediaPath(name); }
  std::string Folder;

private:
  std::string Name;
};

} // namespace kestro::test
