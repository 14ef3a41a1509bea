/*
 * Loads the media libraries for real and checks which file each binding ended up with, how a load
 * error reads, and what state a failed load leaves behind. The bindings are shared by the whole
 * process, and loading on top of a loaded set keeps the modules already there. No test here
 * unloads at its end, so the checks on file names and paths depend on starting with nothing
 * loaded.
 */
#include "MediaLibs.h"
#include "ModuleLoader.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestro;
using kestro::test::TTempFolder;

namespace {

// Every binding unit, in load order, with the file it must come from.
struct TUnit {
  // A function pointer, so filling this static table calls no Library(); the binding is fetched
  // when a test asks for it.
  TLibraryBinding& (*Binding)();
  const char* FileName;
};

const TUnit Units[] = {
    {&avcodec::Library, "libavcodec.so.59"},   {&avfilter::Library, "libavfilter.so.8"},
    {&avformat::Library, "libavformat.so.59"}, {&avutil::Library, "libavutil.so.57"},
    {&swscale::Library, "libswscale.so.6"},    {&swresample::Library, "libswresample.so.4"},
};

} // namespace

TEST(MediaLibs, LoadsAndBindsEveryLibraryFromTheSystem) {
  ASSERT_TRUE(LoadAllLibraries("", true)) << LibraryLoadError();
  EXPECT_TRUE(LibrariesLoaded());
  EXPECT_EQ(LibraryLoadError(), "");
  for (const TUnit& unit : Units) {
    EXPECT_TRUE(unit.Binding().LibraryBound()) << unit.FileName;
    EXPECT_EQ(unit.Binding().LibraryFileName(), unit.FileName);
  }
  EXPECT_TRUE(myutil::Library().LibraryBound());
  // The bound functions are the real ones of the version we were built for.
  EXPECT_EQ(avutil::avutil_version() >> 16, unsigned(LIBAVUTIL_VERSION_MAJOR));
  // The version is packed as major << 16 | minor << 8 | micro, so the shift leaves the major
  // number, 59 for libavcodec.so.59.
  EXPECT_EQ(avcodec::avcodec_version() >> 16, unsigned(LIBAVCODEC_VERSION_MAJOR));
  EXPECT_NE(avcodec::avcodec_find_encoder_by_name("h263"), nullptr);
  EXPECT_EQ(LibraryLogLevel.load(), avutil::av_log_get_level());

  // A second call loads nothing and keeps the same modules.
  void* before = avformat::Library().Handle();
  // Both arguments differ from the first call, so a load that really ran would show: false asks
  // for plain names, and the file name below would become libavformat.so.
  ASSERT_TRUE(LoadAllLibraries("/nonexistent-folder", false));
  EXPECT_EQ(avformat::Library().Handle(), before);
  EXPECT_EQ(avformat::Library().LibraryFileName(), "libavformat.so.59");
}

TEST(MediaLibs, PlainNamesUseTheDevelopmentLinks) {
  ASSERT_TRUE(LoadAllLibraries("", false)) << LibraryLoadError();
  EXPECT_EQ(avcodec::Library().LibraryFileName(), "libavcodec.so");
}

TEST(MediaLibs, FolderCopiesWinOverTheSystemSearch) {
  TTempFolder folder("kestro-libs");
  for (const TUnit& unit : Units)
    fs::create_symlink(fs::path(KESTRO_SYSTEM_LIB_DIR) / unit.FileName,
                       fs::path(folder.Path) / unit.FileName);
  // The expected path is that of the link, not of its target. The dynamic linker recognises a
  // loaded file by its inode, so a system copy loaded earlier would be reused here and report the
  // system path.
  ASSERT_TRUE(LoadAllLibraries(folder.Path, true)) << LibraryLoadError();
  for (const TUnit& unit : Units)
    EXPECT_EQ(ModulePath(unit.Binding().Handle()), folder.Path + "/" + unit.FileName);
}

TEST(MediaLibs, MissingLibraryIsNamedInTheError) {
  void* slot = nullptr;
  TLibraryBinding missing("libkestro-missing.so.3", "libkestro-missing.so",
                          {{"av_log", &slot}});
  std::string error;
  EXPECT_FALSE(missing.LoadAndBind(error, "", true));
  const std::string prefix = "Load libraray libkestro-missing.so.3 error: ";
  ASSERT_EQ(error.substr(0, prefix.size()), prefix) << error;
  EXPECT_NE(error.find("cannot open shared object file"), std::string::npos) << error;
  // The ASSERT on the prefix has already shown that error is not empty, which back() needs.
  EXPECT_NE(error.back(), '.');
  EXPECT_NE(error.back(), '\n');
  EXPECT_FALSE(missing.LibraryBound());
  EXPECT_EQ(slot, nullptr);
}

TEST(MediaLibs, MissingExportUnloadsEverythingAndALaterCallStartsAfresh) {
  ASSERT_FALSE(LoadAllLibraries(KESTRO_FAKE_LIB_DIR, true));
  const std::string prefix = "Load function swscale_version@libswscale.so.6 error: ";
  const std::string error = LibraryLoadError();
  ASSERT_EQ(error.substr(0, prefix.size()), prefix) << error;
  EXPECT_NE(error.find("undefined symbol"), std::string::npos) << error;
  EXPECT_FALSE(LibrariesLoaded());
  // swscale is fifth in Units, so the load fails with other libraries already open; the loop
  // checks that those are let go too.
  for (const TUnit& unit : Units) {
    EXPECT_FALSE(unit.Binding().LibraryBound()) << unit.FileName;
    EXPECT_EQ(unit.Binding().Handle(), nullptr) << unit.FileName;
  }
  // A pointer left set would lead into a module that is no longer mapped.
  EXPECT_EQ(avcodec::avcodec_open2, nullptr);

  // Once the folder no longer shadows the library, loading succeeds.
  ASSERT_TRUE(LoadAllLibraries("", true)) << LibraryLoadError();
  EXPECT_EQ(LibraryLoadError(), "");
}

TEST(MediaLibs, ModuleDependenciesComeFromItsOwnFolder) {
  // libavformat needs libavcodec and libavutil: with all three in a folder,
  // loading libavformat alone from there must take its dependencies from
  // the folder as well, not from the system.
  TTempFolder folder("kestro-libs");
  for (const char* name : {"libavformat.so.59", "libavcodec.so.59", "libavutil.so.57"})
    fs::create_symlink(fs::path(KESTRO_SYSTEM_LIB_DIR) / name, fs::path(folder.Path) / name);
  std::string error;
  void* handle = LoadModuleFromFolder(folder.Path, "libavformat.so.59", &error);
  ASSERT_NE(handle, nullptr) << error;
  // RTLD_NOLOAD only finds a library that is already in the process, so a handle here proves that
  // libavformat brought libavcodec in. It still takes a reference, which the dlclose gives back.
  void* codec = dlopen("libavcodec.so.59", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(ModulePath(codec), folder.Path + "/libavcodec.so.59");
  dlclose(codec);
}
