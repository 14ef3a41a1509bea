#include "SplitRules.h"

#include <algorithm>
#include <array>
#include <sstream>

namespace kestro {

namespace {

std::string NameOf(const std::string& line) {
  return line.substr(0, line.find('='));
}

// Options that move or cut the pictures in time, or pick other streams:
// parts numbered as the whole's pictures would no longer join.
bool SetsTiming(const std::string& lines) {
  static const std::array<const char*, 16> timing = {
      "ss", "t",    "r",  "vframes", "itsoffset", "itsscale", "vsync",  "async",
      "fs", "pass", "vf", "filter",  "map",       "vhook",    "copyts", "newvideo"};
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);)
    if (std::find(timing.begin(), timing.end(), NameOf(line)) != timing.end())
      return true;
  return false;
}

// The last "vcodec" the lines give, or `codec`.
std::string EncoderOf(const std::string& codec, const std::string& lines) {
  const std::string encoder = LastOptionValue(lines, "vcodec");
  return encoder.empty() ? codec : encoder;
}

} // namespace

std::string LastOptionValue(const std::string& lines, const std::string& name) {
  std::string value;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);)
    if (NameOf(line) == name)
      value = line.size() > name.size() ? line.substr(name.size() + 1) : "1";
  return value;
}

int CoresLine(const std::string& lines, int otherwise) {
  try {
    const std::string cores = LastOptionValue(lines, "cores");
    if (!cores.empty() && std::stoi(cores) > 0)
      return std::stoi(cores);
  } catch (const std::exception&) {
  }
  return otherwise;
}

TSplitAsk TakeSplitLines(const std::string& lines, std::string& rest) {
  TSplitAsk ask;
  rest.clear();
  std::istringstream in(lines);
  const auto number = [](const std::string& text, int otherwise) {
    try {
      return std::clamp(std::stoi(text), 1, 64);
    } catch (const std::exception&) {
      return otherwise;
    }
  };
  for (std::string line; std::getline(in, line);) {
    const std::string name = NameOf(line);
    const std::string value = line.size() > name.size() ? line.substr(name.size() + 1) : "";
    if (name == "split")
      ask.Parts = number(value, 1); // not a number: not split
    else if (name == "split_part")
      ask.Part = value == "sound" ? TSplitAsk::SoundPart : number(value, 0);
    else if (name == "split_join")
      ask.Join = value != "0";
    else if (name == "split_dir")
      ask.Folder = value;
    else
      rest += line + "\n";
  }
  return ask;
}

std::string SplitPartFile(const std::string& folder, int part, const std::string& extension) {
  return folder + "/" +
         (part == TSplitAsk::SoundPart ? std::string("sound") : "part" + std::to_string(part)) +
         extension;
}

int UsefulEncoderThreads(const std::string& encoder) {
  // Measured on 1080p pictures: x264 and SVT-AV1 keep a desktop's cores
  // busy, x265 about eight; the VP8/VP9 and AOM encoders gain little from a
  // second thread, the older codecs have none beyond the run's own.
  if (encoder == "libx264" || encoder == "libsvtav1")
    return 16;
  if (encoder == "libx265")
    return 8;
  if (encoder == "libvpx-vp9" || encoder == "libvpx" || encoder == "libaom-av1")
    return 1;
  return 2;
}

int SplitParts(const TSplitCase& job, std::string& whole) {
  whole.clear();
  if (job.Asked == 1)
    return 1;
  const std::string encoder = EncoderOf(job.VideoCodec, job.Lines);
  int parts = job.Asked;
  if (parts == 0) // as many as the cores the encoder leaves idle
    parts = CoresLine(job.Lines, job.Cores) / std::max(1, UsefulEncoderThreads(encoder));
  if (parts < 2)
    return 1;
  if (encoder.empty() || encoder == "copy")
    whole = "its pictures are not encoded";
  else if (SetsTiming(job.Lines))
    whole = "its option lines cut or retime the pictures";
  else if (job.Seconds < 2 * MinSplitSeconds)
    whole = "it is shorter than two parts of " + std::to_string(int(MinSplitSeconds)) + " s";
  if (!whole.empty())
    return 1;
  return std::min(parts, int(job.Seconds / MinSplitSeconds));
}

} // namespace kestro
