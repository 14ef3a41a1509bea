/*
 * Checks one fixed name in the given folder, with no search of PATH.
 */
#include "WorkerBatch.h"

#include <unistd.h>

#include <filesystem>

namespace kestro {

std::string FindWorkerProgram(const std::string& programFolder) {
  const std::filesystem::path worker = std::filesystem::path(programFolder) / "kestroconvert";
  std::error_code error;
  // With error passed, a failed lookup gives false instead of throwing.
  if (std::filesystem::is_regular_file(worker, error) && access(worker.c_str(), X_OK) == 0)
    return worker.string();
  return {};
}

} // namespace kestro
