/*
 * Builds output names from preset entry texts and source paths, and sorts file names into sound,
 * video and neither by their extensions. An entry text yields the extension and short name that
 * UniqueOutputName joins to the stem of the path OutputBase gives, counting up until a name is
 * free. The extension tests go through one helper that compares whole, lower-cased entries.
 */
#include "BatchRules.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace kestro {

// In "3GPP 176*144 (*.3gp)" the "(" is at 13, so the text from 15 up to the ")" at 19 gives
// ".3gp". Without a "(" the result is empty; without a ")" it runs to the end.
std::string PresetExtension(const std::string& entryText) {
  const size_t open = entryText.find('(');
  if (open == std::string::npos || open + 2 > entryText.size())
    return {};
  const size_t start = open + 2;
  const size_t close = entryText.find(')', start);
  return entryText.substr(start, close == std::string::npos ? std::string::npos : close - start);
}

// "3GPP 176*144 (*.3gp)" gives "3GPP 176x144": the space before the "(" goes, and the "*" becomes
// an "x".
std::string PresetShortName(const std::string& entryText) {
  const size_t open = entryText.find('(');
  std::string name = entryText.substr(0, open == std::string::npos ? entryText.size() : open);
  if (!name.empty())
    name.pop_back();
  for (char& c : name)
    if (c == '*')
      c = 'x';
  return name;
}

// Only the last dot of the file name counts: "a.b.avi" gives ".avi", and a name such as ".mp3"
// that merely starts with a dot has no extension.
std::string FileExtension(const std::string& fileName) {
  const std::filesystem::path path(fileName);
  return path.has_extension() ? path.extension().string() : std::string();
}

const char* const AudioOnlyExtensions = ".aac .ac3 .mp2 .mp3 .wav .wma .amr .ogg .flac .ra";

const char* const VideoExtensions = ".avi .mp4 .m4v .mov .mkv .webm .wmv .asf .flv .mpg .mpeg "
                                    ".vob .ts .m2ts .mts .3gp .3g2 .ogv .rm .rmvb .dv .nut";

namespace {

// Whether `extension` is a whole entry of `list`, without regard to case: a
// file without an extension, or with ".a", is not a media file just because
// its text appears inside an entry, and "TRACK01.MP3" is as much a song as
// "track01.mp3".
bool InList(const char* list, const std::string& extension) {
  if (extension.empty())
    return false;
  std::string lower = extension;
  // The lists are written in lower case, so lowering the extension is enough. The unsigned char
  // matters: tolower is undefined for negative values, which bytes beyond ASCII may be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  std::istringstream entries(list);
  for (std::string entry; entries >> entry;)
    if (entry == lower)
      return true;
  return false;
}

} // namespace

bool IsAudioOnlyExtension(const std::string& extension) {
  return InList(AudioOnlyExtensions, extension);
}

bool IsMediaFileName(const std::string& fileName) {
  const std::string extension = FileExtension(fileName);
  return InList(VideoExtensions, extension) || InList(AudioOnlyExtensions, extension);
}

bool IsAudioOnlyOutput(const std::string& outputExtension, const std::string& sourceFileName) {
  return IsAudioOnlyExtension(outputExtension) ||
         IsAudioOnlyExtension(FileExtension(sourceFileName));
}

std::string UniqueOutputName(const std::string& base, const std::string& extension,
                             const std::string& shortName,
                             const std::function<bool(const std::string&)>& exists) {
  // Strips the last extension alone, folder kept: "/v/a.b.avi" with ".mp4" and "x" tries "/v/a.b
  // (x).mp4", then "/v/a.b (x [1]).mp4".
  std::filesystem::path stemPath(base);
  stemPath.replace_extension();
  const std::string stem = stemPath.string();
  std::string candidate = stem + " (" + shortName + ")" + extension;
  for (long k = 1; exists(candidate); ++k)
    candidate = stem + " (" + shortName + " [" + std::to_string(k) + "])" + extension;
  return candidate;
}

std::string UniqueOutputName(const std::string& base, const std::string& extension,
                             const std::string& shortName) {
  return UniqueOutputName(base, extension, shortName, [](const std::string& name) {
    // The error_code form does not throw; a path that cannot be examined counts as free.
    std::error_code ignored;
    return std::filesystem::exists(name, ignored);
  });
}

std::string OutputBase(bool sameFolder, const std::string& source,
                       const std::string& outputFolder) {
  if (sameFolder)
    return source;
  return (std::filesystem::path(outputFolder) / std::filesystem::path(source).filename()).string();
}

std::string DefaultOutputFolder() {
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/KestroVideo";
}

} // namespace kestro
