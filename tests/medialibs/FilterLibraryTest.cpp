// A load that leaves out the filter library, and the filter library coming
// later. A binary of its own: with one more test among those that load,
// unload and load the libraries again, the leak checker's walk of their
// thread-local storage read a stale slot and crashed at exit.
#include "MediaLibs.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace kestro;
using kestro::test::TTempFolder;

TEST(FilterLibrary, LeftOutItComesOnlyWhenAskedFor) {
  // A folder whose filter library is broken: only a load that wants it fails.
  TTempFolder folder("kestro-libs");
  std::ofstream(fs::path(folder.Path) / "libavfilter.so.8") << "not a library";
  const std::string prefix = "Load libraray libavfilter.so.8 error: ";
  ASSERT_FALSE(LoadAllLibraries(folder.Path, true));
  EXPECT_EQ(LibraryLoadError().rfind(prefix, 0), 0u) << LibraryLoadError();
  EXPECT_FALSE(LibrariesLoaded());

  ASSERT_TRUE(LoadAllLibraries(folder.Path, true, TLibrarySet::WithoutFilters))
      << LibraryLoadError();
  EXPECT_TRUE(LibrariesLoaded());
  EXPECT_FALSE(avfilter::Library().LibraryBound());
  EXPECT_EQ(avfilter::avfilter_graph_alloc, nullptr);
  // Asked for later, it comes from the same folder; failing, it takes
  // nothing else down with it.
  std::string error;
  EXPECT_FALSE(LoadFilterLibrary(error));
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_FALSE(LoadAllLibraries("", true));
  EXPECT_EQ(LibraryLoadError().rfind(prefix, 0), 0u) << LibraryLoadError();
  EXPECT_TRUE(LibrariesLoaded());
  EXPECT_NE(avcodec::avcodec_find_encoder_by_name("h263"), nullptr);

  UnloadAllLibraries();
  EXPECT_FALSE(LoadFilterLibrary(error)); // nothing loaded to join
  ASSERT_TRUE(LoadAllLibraries("", true, TLibrarySet::WithoutFilters)) << LibraryLoadError();
  EXPECT_FALSE(avfilter::Library().LibraryBound());
  ASSERT_TRUE(LoadFilterLibrary(error)) << error;
  EXPECT_TRUE(avfilter::Library().LibraryBound());
  EXPECT_NE(avfilter::avfilter_get_by_name("vflip"), nullptr);
}
