#include "MediaLibs.h"

#include <mutex>

namespace kestro {

std::atomic<int> LibraryLogLevel{AV_LOG_INFO};

namespace {

// Loading normally runs on the user-interface thread, but the command line,
// the probe and tests may race; one lock keeps the state coherent.
std::mutex LoadLock;
bool AllLoaded = false;
std::string LoadError;
// Where the last load found the others, for the filter library when it
// comes later.
std::string LoadFolder;
bool LoadVersioned = true;

struct TLibraryStep {
  TLibraryBinding& (*Binding)();
  bool Register;
};

const TLibraryStep LoadOrder[] = {
    {&avcodec::Library, true},  {&avfilter::Library, true}, {&avformat::Library, true},
    {&avutil::Library, false},  {&swscale::Library, false}, {&swresample::Library, false},
    {&myutil::Library, false},
};

bool IsFilterStep(const TLibraryStep& step) {
  return step.Binding == &avfilter::Library;
}

void UnloadAllLocked() {
  AllLoaded = false;
  for (const TLibraryStep& step : LoadOrder)
    step.Binding().UnloadLibrary();
}

bool LoadFilterLibraryLocked(std::string& error) {
  return avfilter::Library().LoadAndBind(error, LoadFolder, LoadVersioned, true);
}

} // namespace

bool LoadAllLibraries(const std::string& folder, bool versioned, TLibrarySet set) {
  std::lock_guard<std::mutex> lock(LoadLock);
  if (AllLoaded) {
    if (set == TLibrarySet::WithoutFilters || avfilter::Library().LibraryBound())
      return true;
    // Loaded without the filter library before: it comes now, from where
    // the others came.
    LoadError.clear();
    return LoadFilterLibraryLocked(LoadError);
  }
  LoadError.clear();
  LoadFolder = folder;
  LoadVersioned = versioned;
  for (const TLibraryStep& step : LoadOrder) {
    if (set == TLibrarySet::WithoutFilters && IsFilterStep(step))
      continue;
    if (!step.Binding().LoadAndBind(LoadError, folder, versioned, step.Register)) {
      UnloadAllLocked();
      return false;
    }
  }
  AllLoaded = true;
  LibraryLogLevel = avutil::av_log_get_level();
  // The codec list sets itself up at its first use, asking each external
  // encoder what it supports. Done here, once: workers copied from this
  // process find it ready rather than each setting it up again.
  for (void* at = nullptr; avcodec::av_codec_iterate(&at);) {
  }
  return true;
}

bool LoadFilterLibrary(std::string& error) {
  std::lock_guard<std::mutex> lock(LoadLock);
  if (!AllLoaded) {
    error = "the media libraries are not loaded";
    return false;
  }
  return avfilter::Library().LibraryBound() || LoadFilterLibraryLocked(error);
}

void UnloadAllLibraries() {
  std::lock_guard<std::mutex> lock(LoadLock);
  UnloadAllLocked();
}

bool LibrariesLoaded() {
  std::lock_guard<std::mutex> lock(LoadLock);
  return AllLoaded;
}

std::string LibraryLoadError() {
  std::lock_guard<std::mutex> lock(LoadLock);
  return LoadError;
}

} // namespace kestro
