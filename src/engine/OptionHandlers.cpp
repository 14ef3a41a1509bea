// The option handlers: options whose value needs more than an assignment.
#include "FFmpeg.h"
#include "FrameHook.h"
#include "OptionValues.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

namespace kestro {

using namespace options;

namespace {

const char* const SideNames[] = {"Top", "Bottom", "Left", "Right"};

// "pgmyuv" is read and written as image2; input opening picks the decoder.
std::string FormatName(TCustomFFmpeg& e, const std::string& name) {
  if (name != "pgmyuv")
    return name;
  // The flag keeps what the returned name loses: that "pgmyuv" was asked for.
  WritableSettings(e).PgmYuvCompat = 1;
  if (e.GetLogCallback())
    e.Log(llInfo, "pgmyuv format is deprecated, use image2");
  return "image2";
}

// Forces the demuxer, the muxer or both to the format named; fails only
// when none of the sides asked for knows the name.
void ForceFormats(TCustomFFmpeg& e, const std::string& value, bool input, bool output) {
  if (value.empty())
    return;
  const std::string name = FormatName(e, value);
  // Each side asked for is overwritten even when its lookup finds nothing. With both sides asked
  // for, a name only the muxers know leaves the forced demuxer null and still counts as success.
  if (input)
    WritableSettings(e).ForcedInputFormat = avformat::av_find_input_format(name.c_str());
  if (output)
    WritableSettings(e).ForcedOutputFormat =
        avformat::av_guess_format(name.c_str(), nullptr, nullptr);
  if ((input && WritableSettings(e).ForcedInputFormat) ||
      (output && WritableSettings(e).ForcedOutputFormat))
    return;
  const char* sides = input && output ? "input or output" : input ? "input" : "output";
  throw FFMpegException(std::string("Unknown ") + sides + " format: " + name);
}

// Reads an index with the C conversion (base 0: "0x" hexadecimal, a leading
// 0 octal) and moves past it. Values beyond int stay out of range rather
// than wrapping into a valid-looking index.
int ReadIndex(const char*& p) {
  char* end = nullptr;
  const long value = myutil::my_strtol(p, &end, 0);
  p = end;
  if (value > INT_MAX)
    return INT_MAX;
  if (value < INT_MIN)
    return INT_MIN;
  return static_cast<int>(value);
}

// Skips the one separator character between two numbers, if any.
void SkipSeparator(const char*& p) {
  // At the end of the text the pointer stays put, so a value with parts left out is never read
  // past its terminator.
  if (*p)
    ++p;
}

// The "list" value of a format option: the library's header line, then one
// line per format it knows; only for a log receiver.
template <typename Format, typename Known>
void LogFormatTable(TCustomFFmpeg& e, char* (*describe)(char*, int, Format), Known known) {
  if (!e.GetLogCallback())
    return;
  char line[128];
  // Index -1 makes the library describe the header line. The walk then goes on from 0 and ends at
  // the first value `known` rejects.
  for (int i = -1; i < 0 || known(Format(i)); ++i)
    e.Log(llInfo, TrimBlanks(describe(line, sizeof(line), Format(i))));
}

std::string ExecutableFolder() {
  char path[PATH_MAX];
  // readlink writes no terminator, so the string below is built from the returned size.
  const ssize_t size = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (size <= 0)
    return "./";
  std::string folder(path, size_t(size));
  // The slash is kept so that a file name can be appended directly: "/opt/app/tool" gives
  // "/opt/app/".
  return folder.substr(0, folder.rfind('/') + 1);
}

} // namespace

// ---- Formats

void TCustomFFmpeg::SetInputFormat(const std::string& value) {
  ForceFormats(*this, value, true, false);
}

void TCustomFFmpeg::SetOutputFormat(const std::string& value) {
  ForceFormats(*this, value, false, true);
}

void TCustomFFmpeg::OptFormat(const std::string& value) {
  ForceFormats(*this, value, true, true);
}

// ---- Picture geometry

void TCustomFFmpeg::OptFrameRate(const std::string& value) {
  if (value.empty())
    return;
  if (avutil::av_parse_video_rate(&Settings.FrameRate, value.c_str()) < 0)
    throw FFMpegException("Incorrect frame rate");
}

void TCustomFFmpeg::OptFrameSize(const std::string& value) {
  if (value.empty())
    return;
  // The library takes "640x480" as well as size names such as "vga", which gives the same 640 by
  // 480.
  if (avutil::av_parse_video_size(&Settings.FrameWidth, &Settings.FrameHeight, value.c_str()) < 0)
    throw FFMpegException("Incorrect frame size");
  if (Settings.FrameWidth % 2 != 0 || Settings.FrameHeight % 2 != 0)
    throw FFMpegException("Frame size must be a multiple of 2");
  // A size given by hand is not a turned source size, so SetAutoRotate must not swap it later.
  Settings.FrameSizeTurned = false;
}

void TCustomFFmpeg::SetAutoRotate(int value) {
  Settings.AutoRotate = value != 0;
  // The source's size was taken over turned; unturned pictures keep theirs.
  if (!Settings.AutoRotate && Settings.FrameSizeTurned) {
    // A 1920x1080 source taken over as 1080x1920 goes back to 1920x1080, and its ratio from 0.5625
    // to about 1.7778. A ratio of 0 is left alone, since it has no inverse.
    std::swap(Settings.FrameWidth, Settings.FrameHeight);
    if (Settings.FrameAspectRatio > 0.0f)
      Settings.FrameAspectRatio = 1.0f / Settings.FrameAspectRatio;
    // Cleared so that a second call does not swap the sides again.
    Settings.FrameSizeTurned = false;
  }
}

// Stores the crop for one side and takes it off the frame size at once. A negative value changes
// nothing.
void TCustomFFmpeg::OptFrameCrop(TFrameSide side, int value) {
  if (value < 0)
    return;
  if (value % 2 != 0)
    throw FFMpegException(Message("%s crop size must be a multiple of 2", SideNames[side]));
  const bool vertical = side == fsTop || side == fsBottom;
  // A reference, so the subtraction at the end reaches the settings and each crop is checked
  // against what earlier ones left: width 640 with 16 off the left is 624, then 16 off the right
  // makes 608. While the size is still 0 every crop is refused, so the frame size has to be in
  // place first.
  int& size = vertical ? Settings.FrameHeight : Settings.FrameWidth;
  if (value >= size)
    throw FFMpegException(
        vertical ? "Vertical crop dimensions are outside the range of the original image.\n"
                   "Remember to crop first and scale second."
                 : "Horizontal crop dimensions are outside the range of the original image.\n"
                   "Remember to crop first and scale second.");
  // Indexed by side like SideNames, so both lists must keep the same order.
  int* const crops[] = {&Settings.FrameTopCrop, &Settings.FrameBottomCrop, &Settings.FrameLeftCrop,
                        &Settings.FrameRightCrop};
  *crops[side] = value;
  size -= value;
}

// Unlike a crop, a pad leaves FrameWidth and FrameHeight as they are; only the side's own field
// changes.
void TCustomFFmpeg::OptFramePad(TFrameSide side, int value) {
  if (value < 0)
    return;
  if (value % 2 != 0)
    throw FFMpegException(Message("%s pad size must be a multiple of 2", SideNames[side]));
  int* const pads[] = {&Settings.FramePadTop, &Settings.FramePadBottom, &Settings.FramePadLeft,
                       &Settings.FramePadRight};
  *pads[side] = value;
}

void TCustomFFmpeg::OptPadColor(int value) {
  // A colour value with red in the lowest byte, turned into full-range YUV
  // with coefficients scaled by 1024.
  const int r = value & 0xFF, g = (value >> 8) & 0xFF, b = (value >> 16) & 0xFF;
  // The three weights add up to 1024, so white comes out as 255 and black as 0.
  Settings.PadColor[0] = (306 * r + 601 * g + 117 * b + 512) >> 10;
  // Adding 511 instead of 512 keeps the top of both chroma values within a byte: for pure red the
  // third value is (512 * 255 + 511) >> 10 = 127, plus 128 is 255, where 512 would give 256.
  Settings.PadColor[1] = ((-173 * r - 339 * g + 512 * b + 511) >> 10) + 128;
  Settings.PadColor[2] = ((512 * r - 429 * g - 83 * b + 511) >> 10) + 128;
}

void TCustomFFmpeg::OptAspectRatio(const std::string& value) {
  if (value.empty())
    return;
  double ratio = 0.0;
  // "16:9" is divided to about 1.7778, while text without a colon is read as one number. A half
  // that does not parse counts as 0, so bad input of either form reaches the one check at the end
  // as a ratio of 0.
  if (const size_t colon = value.find(':'); colon != std::string::npos) {
    int64_t x = 0, y = 0;
    if (!TryParseInteger(value.substr(0, colon), INT32_MIN, INT32_MAX, x))
      x = 0;
    if (!TryParseInteger(value.substr(colon + 1), INT32_MIN, INT32_MAX, y))
      y = 0;
    ratio = y > 0 ? double(x) / double(y) : 0.0;
  } else if (!TryParseLocaleFloat(value, ratio)) {
    ratio = 0.0;
  }
  // Checked only after narrowing, because a tiny ratio that is not zero as a double can become
  // zero as a float.
  const float stored = static_cast<float>(ratio);
  if (stored == 0.0f || !std::isfinite(stored))
    throw FFMpegException("Incorrect aspect ratio specification.");
  Settings.FrameAspectRatio = stored;
}

// ---- Pixel and sample formats

void TCustomFFmpeg::OptPixFmt(const std::string& value) {
  // Asking for the list changes no setting.
  if (value == "list")
    LogFormatTable(*this, avutil::av_get_pix_fmt_string,
                   [](AVPixelFormat f) { return avutil::av_pix_fmt_desc_get(f) != nullptr; });
  else {
    Settings.FramePixFmt = avutil::av_get_pix_fmt(value.c_str());
    // An unknown name is not an error here: it stores AV_PIX_FMT_NONE and counts as no format
    // asked for.
    Settings.PixFmtAsked = Settings.FramePixFmt != AV_PIX_FMT_NONE;
  }
}

void TCustomFFmpeg::OptSampleFmt(const std::string& value) {
  if (value == "list")
    LogFormatTable(*this, avutil::av_get_sample_fmt_string,
                   [](AVSampleFormat f) { return avutil::av_get_sample_fmt_name(f) != nullptr; });
  else
    Settings.AudioSampleFmt = avutil::av_get_sample_fmt(value.c_str());
}

// ---- Codecs

void TCustomFFmpeg::OptQScale(float value) {
  if (value <= 0.0f || value > 255.0f)
    throw FFMpegException("qscale must be > 0.0 and <= 255");
  Settings.VideoQScale = value;
}

void TCustomFFmpeg::OptBitrate(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty())
    return;
  // What follows only serves the warning, so it is skipped when nobody receives the log.
  if (!SetDefaultOption(name.c_str(), value.c_str()) || !LogCallback)
    return;
  const int type = name[0] == 'a' ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
  int64_t bitrate = 0;
  // Judges the number the codec options now hold, not the text: 128 is warned about, 128000 is
  // not.
  if (avutil::av_opt_get_int(Settings.CodecOptionContexts[type].get(), "b", 0, &bitrate) >= 0 &&
      bitrate < 1000)
    Log(llInfo, "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not "
                "kbits/s");
}

void TCustomFFmpeg::OptCodecName(AVMediaType type, const std::string& value) {
  if (value.empty())
    return;
  // The switch only picks which pair of settings to change, so the steps below are shared by the
  // three types. Other types return without a change.
  TAvTextPtr* name;
  int* streamCopy;
  switch (type) {
  case AVMEDIA_TYPE_VIDEO:
    name = &Settings.VideoCodecName;
    streamCopy = &Settings.VideoStreamCopy;
    break;
  case AVMEDIA_TYPE_AUDIO:
    name = &Settings.AudioCodecName;
    streamCopy = &Settings.AudioStreamCopy;
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    name = &Settings.SubtitleCodecName;
    streamCopy = &Settings.SubtitleStreamCopy;
    break;
  default:
    return;
  }
  // The earlier name goes first, so "copy" leaves no encoder name behind.
  name->reset();
  if (value == "copy")
    *streamCopy = 1;
  else
    *name = AvText(value.c_str());
}

void TCustomFFmpeg::OptCodecTag(const std::string& name, const std::string& value) {
  if (value.empty())
    return;
  // Any name other than "vtag" sets the audio tag.
  const bool video = name == "vtag";
  if (value.size() != 4)
    throw FFMpegException(video ? "video tag parameter must be 4 chars"
                                : "audio tag parameter must be 4 chars");
  // First character in the lowest byte.
  uint32_t tag = 0;
  // Going from the last character to the first leaves the first one lowest: "XVID" becomes
  // 0x44495658.
  for (int i = 3; i >= 0; --i)
    tag = (tag << 8) | static_cast<unsigned char>(value[size_t(i)]);
  (video ? Settings.VideoCodecTag : Settings.AudioCodecTag) = static_cast<int>(tag);
}

void TCustomFFmpeg::OptBitstreamFilter(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty() || value[0] == '=')
    return;
  // The chain keeps the whole "name=options" text; the name is checked now.
  const std::string filter = value.substr(0, value.find('='));
  if (!avcodec::av_bsf_get_by_name(filter.c_str()))
    throw FFMpegException("Unknown bitstream filter " + TrimBlanks(value));
  // The option name's first letter picks the chain; whatever starts with neither 'v' nor 'a' goes
  // to subtitles.
  std::vector<std::string>& chain = name[0] == 'v'   ? Settings.VideoBitstreamFilters
                                    : name[0] == 'a' ? Settings.AudioBitstreamFilters
                                                     : Settings.SubtitleBitstreamFilters;
  // Appended, so repeating the option builds a chain in the order given.
  chain.push_back(value);
}

// ---- Frame hooks

void TCustomFFmpeg::OptVideoHook(const std::string& value) {
  const std::string failure = "Failed to add video hook function: " + value;
  // Splitting writes terminators into the text, so it works on a copy. The words in argv point
  // into that copy, which must outlive the load call.
  TAvTextPtr words = AvText(value.c_str());
  if (!words)
    throw FFMpegException(failure);
  // With a '|' anywhere in the value, spaces belong to the words: "hook.so|a b" is two words,
  // "hook.so a b" three.
  const char* separator = value.find('|') != std::string::npos ? "|" : " ";
  // The module's file name and at most 62 arguments.
  constexpr int MaxWords = 63;
  // Zeroed and one longer than the word limit, so the list ends with a null even when all 63 words
  // are used.
  char* argv[MaxWords + 1] = {};
  int argc = 0;
  for (char* word = myutil::my_strtok(words.get(), separator); word && argc < MaxWords;
       word = myutil::my_strtok(nullptr, separator))
    argv[argc++] = word;
  if (LoadHookModule(&Settings.FirstHookModule, argc, argv) != 0)
    throw FFMpegException(failure);
  Settings.FrameHooksInUse = true;
}

// ---- Maps and time stamps

void TCustomFFmpeg::OptStreamMap(const std::string& value) {
  // Checked before anything is parsed, as the map is stored at index StreamMapCount.
  if (Settings.StreamMapCount >= MaxStreamMaps)
    throw FFMpegException(Message("Too many stream maps (at most %d)", MaxStreamMaps));
  const char* p = value.c_str();
  TStreamMap map;
  map.FileIndex = ReadIndex(p);
  SkipSeparator(p);
  map.StreamIndex = ReadIndex(p);
  // With "0:1" the text ends here and the stream is its own sync reference. "0:1:2:3" goes on and
  // takes file 2, stream 3 instead.
  if (!*p) {
    map.SyncFileIndex = map.FileIndex;
    map.SyncStreamIndex = map.StreamIndex;
  } else {
    SkipSeparator(p);
    map.SyncFileIndex = ReadIndex(p);
    SkipSeparator(p);
    map.SyncStreamIndex = ReadIndex(p);
  }
  Settings.StreamMaps[size_t(Settings.StreamMapCount++)] = map;
}

void TCustomFFmpeg::OptMetaDataMap(const std::string& value) {
  if (Settings.MetaDataMapCount >= MaxMetaDataMaps)
    throw FFMpegException(Message("Too many meta data maps (at most %d)", MaxMetaDataMaps));
  const char* p = value.c_str();
  // The output file comes first in the text: "0:1" sets output 0 and input 1.
  TMetaDataMap map;
  map.OutputFileIndex = ReadIndex(p);
  SkipSeparator(p);
  map.InputFileIndex = ReadIndex(p);
  Settings.MetaDataMaps[size_t(Settings.MetaDataMapCount++)] = map;
}

void TCustomFFmpeg::OptInputTsScale(const std::string& value) {
  const char* p = value.c_str();
  const int stream = ReadIndex(p);
  SkipSeparator(p);
  const double scale = myutil::my_strtod(p, nullptr);
  // ReadIndex clamps numbers too large for an int instead of wrapping them, so they are caught
  // here and cannot land on another stream's slot.
  if (stream < 0 || stream >= MaxStreams)
    throw FFMpegException(Message("stream index over MAX_STREAMS(%d)", MaxStreams));
  // The scale is for the input opened next; there is none after the last.
  if (InputFileCount >= MaxFiles)
    throw FFMpegException(Message("Too many input files (at most %d)", MaxFiles));
  // InputFileCount is the index the next input will get: before the first open, "1:2.5" is stored
  // for file 0, stream 1.
  Settings.InputTsScales[InputFileCount][stream] = scale;
}

int64_t TCustomFFmpeg::ParseTime(const std::string& optionName, const std::string& text,
                                 bool isDuration) {
  int64_t microseconds = 0;
  // The flag changes how the text is read: as a duration "01:30" is 90 seconds, or 90000000, while
  // a date gives microseconds since 1970.
  if (avutil::av_parse_time(&microseconds, text.c_str(), isDuration ? 1 : 0) < 0)
    throw FFMpegException(Message("Invalid %s specification for %s: %s",
                                  isDuration ? "duration" : "date", optionName.c_str(),
                                  text.c_str()));
  return microseconds;
}

// Halves go to the even second: 2500000 is stored as 2 and 3500000 as 4.
void TCustomFFmpeg::OptRecordTimestamp(int64_t microseconds) {
  // Nearest whole second, halves to even (the default rounding mode).
  Settings.RecordTimestamp = static_cast<int64_t>(std::nearbyint(double(microseconds) / 1000000.0));
}

// ---- Two-pass, matrices, statistics

void TCustomFFmpeg::OptPass(int value) {
  if (value != 1 && value != 2)
    throw FFMpegException("pass number can be only 1 or 2");
  Settings.PassNumber = value;
}

// Reads 64 comma-separated coefficients into a fresh buffer and hands it to `matrix` at the end.
// When the text is too short the exception frees the buffer and `matrix` keeps its old content.
void TCustomFFmpeg::ParseMatrix(TAvBytesPtr& matrix, const std::string& text) {
  TAvBytesPtr parsed(static_cast<uint8_t*>(avutil::av_mallocz(64 * sizeof(uint16_t))));
  if (!parsed)
    throw FFMpegException("Out of memory");
  auto* coefficients = reinterpret_cast<uint16_t*>(parsed.get());
  const char* p = text.c_str();
  for (int i = 0;; ++i) {
    coefficients[i] = static_cast<uint16_t>(LeadingInteger(p));
    // Leaves before looking for another comma, so the last coefficient needs none and text after
    // it is ignored.
    if (i == 63)
      break;
    p = std::strchr(p, ',');
    // The index reported is that of the last coefficient read: a text with ten numbers fails at 9.
    if (!p)
      throw FFMpegException(Message("Syntax error in matrix \"%s\" at coeff %d", text.c_str(), i));
    ++p;
  }
  // Only a complete matrix replaces the one set before: a half-read one
  // would hand the encoder zero divisors.
  matrix = std::move(parsed);
}

void TCustomFFmpeg::OptVStats() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[16];
  // Six digits and the terminator fit the 16 bytes. At 14:23:05 the file is "vstats_142305.log" in
  // the program's folder.
  strftime(stamp, sizeof(stamp), "%H%M%S", &local);
  Settings.VStatsFileName = AvText((ExecutableFolder() + "vstats_" + stamp + ".log").c_str());
}

void TCustomFFmpeg::OptVStatsFile(const std::string& value) {
  // The name is kept as given, without the program's folder in front.
  Settings.VStatsFileName = AvText(value.c_str());
}

} // namespace kestro
