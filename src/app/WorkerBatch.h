// Where the window's worker program is.
#pragma once

#include <string>

namespace kestro {

// kestroconvert in `programFolder`, which runs one job with --worker; empty
// when it is not there.
std::string FindWorkerProgram(const std::string& programFolder);

} // namespace kestro
