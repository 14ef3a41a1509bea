#include "SourceCheck.h"

#include "InputSource.h"

#include <filesystem>

namespace kestro {

std::string NameOnce(const std::string& source, const std::string& error) {
  if (error.rfind(source + ":", 0) == 0)
    return error;
  return source + ": " + error;
}

std::string OpenSource(TAVProbe& probe, const std::string& source) {
  std::error_code ignored;
  if (std::filesystem::is_directory(source, ignored))
    return source + ": is a folder";
  if (TInputSource::IsStream(source))
    return {};
  if (!probe.Open(source))
    return NameOnce(source, probe.LastError);
  // Subtitles, tags or data alone make no video and no song: a stray
  // subtitle file added with a film is refused, not turned into an output
  // that holds nothing to watch or hear.
  if (probe.VideoStreamCount == 0 && probe.AudioStreamCount == 0 && probe.CoverPictureCount == 0) {
    probe.Close();
    return source + ": has no video or audio";
  }
  return {};
}

std::string CheckSource(TAVProbe& probe, const std::string& source) {
  const std::string error = OpenSource(probe, source);
  probe.Close();
  return error;
}

} // namespace kestro
