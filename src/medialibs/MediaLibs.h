// Loads and binds every media library and the C run-time helper, in a fixed
// order, once per process.
#pragma once

#include "AVCodecBinding.h"
#include "AVFilterBinding.h"
#include "AVFormatBinding.h"
#include "AVUtilBinding.h"
#include "CLocaleRuntime.h"
#include "SwResampleBinding.h"
#include "SwScaleBinding.h"

#include <atomic>
#include <string>

namespace kestro {

// Which libraries a load brings in. The filter library pulls in some hundred
// modules of its own and takes about a third of the loading time, while
// only a run with a filter chain uses it: a process that starts for one job
// may leave it until then (`LoadFilterLibrary`).
enum class TLibrarySet { All, WithoutFilters };

// Loads avcodec, avfilter, avformat, avutil, swscale, swresample and the C
// run-time helper from `folder` (or the system search), stopping at the first
// failure; after a failure everything is unloaded again. Returns true at once
// when everything asked for is already loaded; asking for all after a load
// without the filter library loads that one, from the first load's folder.
bool LoadAllLibraries(const std::string& folder, bool versioned = true,
                      TLibrarySet set = TLibrarySet::All);
// Loads the filter library, from where the others came, when a load left it
// out; false with the loader's message in `error` when it cannot, or when
// nothing is loaded yet. The other libraries stay loaded either way.
bool LoadFilterLibrary(std::string& error);
void UnloadAllLibraries();
bool LibrariesLoaded();
std::string LibraryLoadError();

// The media libraries' log level as read when they were loaded; the component
// compares library log lines against it.
extern std::atomic<int> LibraryLogLevel;

} // namespace kestro
