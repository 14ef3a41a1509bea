/*
 * Builds the list of presets a user can choose from: a fixed set made in code, followed by rows
 * read from a JSON file. LoadPresetTable copies the built-in rows into a table, finds the user's
 * file and passes its text through LoadUserText, which has ReadRow check and convert one object at
 * a time. The JSON helpers report a problem by throwing; LoadUserText catches it and leaves a
 * message in Error, so a bad file costs the user's rows but not the built-in ones. Names must be
 * unique across both sources, because Find returns the first match.
 */
#include "PresetTable.h"

#include "BatchRules.h"
#include "SizeFit.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <tuple>
#include <utility>

// Each row names only what it sets; the other fields keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestro {

namespace {

// The common base of the MP4 rows. Callers take the returned row and change fields before adding
// it, so a change here also reaches the H.265 row and the rows with a size limit.
TPresetRow Mp4Row(const char* text, const char* name, int width, int height, int audioBitrate) {
  return {.Text = text,
          .Name = name,
          .Extension = ".mp4",
          .VideoCodec = "libx264",
          .VideoOptions = {"crf=22", "preset=fast"},
          .MaxWidth = width,
          .MaxHeight = height,
          .MaxFrameRate = 60,
          .PixelFormat = "yuv420p",
          .AudioCodec = "aac",
          .AudioBitrate = audioBitrate,
          .MaxChannels = 2,
          .KeepCover = true,
          .AudioOnlyExtension = ".m4a"};
}

// A video row with Opus sound, inside 1920x1080.
TPresetRow OpusVideoRow(const char* text, const char* name, const char* extension,
                        const char* videoCodec, std::vector<std::string> videoOptions,
                        const char* audioOnlyExtension) {
  // KeepCover below compares through string_view because == on two char pointers would compare
  // addresses, not text.
  return {.Text = text,
          .Name = name,
          .Extension = extension,
          .VideoCodec = videoCodec,
          .VideoOptions = std::move(videoOptions),
          .MaxWidth = 1920,
          .MaxHeight = 1080,
          .MaxFrameRate = 60,
          .PixelFormat = "yuv420p",
          .AudioCodec = "libopus",
          .AudioBitrate = 128000,
          .MaxChannels = 2,
          // Matroska keeps a song's cover (as an attached file); Ogg has no
          // place for one.
          .KeepCover = std::string_view(audioOnlyExtension) == ".mka",
          .AudioOnlyExtension = audioOnlyExtension};
}

} // namespace

const std::vector<TPresetRow>& BuiltInPresets() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. The order here is the order in the table and the order in which Find searches.
  static const std::vector<TPresetRow> rows = [] {
    std::vector<TPresetRow> r;
    r.push_back(Mp4Row("MP4 H.264 + AAC (*.mp4)", "mp4", 1920, 1080, 160000));
    r.push_back(Mp4Row("MP4 H.264 + AAC 720p (*.mp4)", "mp4-720", 1280, 720, 128000));
    TPresetRow hevc = Mp4Row("MP4 H.265 + AAC (*.mp4)", "hevc", 1920, 1080, 160000);
    // The row starts as a copy of the H.264 settings. Assigning VideoOptions replaces the whole
    // list, so "crf=22" does not linger beside "crf=26"; size, frame rate and sound stay as Mp4Row
    // set them.
    hevc.VideoCodec = "libx265";
    // Players that look for the tag ask for "hvc1", not the muxer's "hev1".
    // x265 writes its notices to standard error itself, past the log levels.
    hevc.VideoOptions = {"crf=26", "preset=fast", "vtag=hvc1", "x265-params=log-level=error"};
    r.push_back(hevc);
    // Constant quality needs the bit rate at 0; speed 4 of "good" is the
    // encoder's everyday pace (its default is a slow, thorough one).
    r.push_back(OpusVideoRow("WebM VP9 + Opus (*.webm)", "webm", ".webm", "libvpx-vp9",
                             {"crf=32", "b=0", "row-mt=1", "deadline=good", "cpu-used=4"},
                             ".opus"));
    r.push_back(OpusVideoRow("MKV AV1 + Opus (*.mkv)", "av1", ".mkv", "libsvtav1",
                             {"crf=35", "preset=8"}, ".mka"));
    r.push_back({.Text = "MKV, streams kept as they are (*.mkv)",
                 .Name = "remux",
                 .Extension = ".mkv",
                 .VideoCodec = "copy",
                 .AudioCodec = "copy",
                 .SubtitleCodec = "copy",
                 .KeepCover = true,
                 .AudioOnlyExtension = ".mka"});
    r.push_back({.Text = "MP3 audio (*.mp3)",
                 .Name = "mp3",
                 .Extension = ".mp3",
                 .AudioCodec = "libmp3lame",
                 .AudioOptions = {"aq=2"},
                 .KeepCover = true});
    r.push_back({.Text = "AAC audio (*.m4a)",
                 .Name = "m4a",
                 .Extension = ".m4a",
                 .AudioCodec = "aac",
                 .AudioBitrate = 192000,
                 .KeepCover = true});
    r.push_back({.Text = "Opus audio (*.opus)",
                 .Name = "opus",
                 .Extension = ".opus",
                 .AudioCodec = "libopus",
                 .AudioBitrate = 128000});
    r.push_back({.Text = "FLAC audio (*.flac)",
                 .Name = "flac",
                 .Extension = ".flac",
                 .AudioCodec = "flac",
                 .DeepAudioCodec = "flac",
                 .KeepCover = true});
    r.push_back({.Text = "WAV audio (*.wav)",
                 .Name = "wav",
                 .Extension = ".wav",
                 .AudioCodec = "pcm_s16le",
                 .DeepAudioCodec = "pcm_s24le"});
    // Chat services and mail count sizes in decimal: 10 MB is 10,000,000 bytes.
    for (const auto& [text, name, bytes] :
         {std::tuple{"MP4 that fits 10 MB (*.mp4)", "10mb", 10'000'000},
          std::tuple{"MP4 that fits 25 MB (*.mp4)", "25mb", 25'000'000}}) {
      // The 1080p "mp4" row again, but with sound at 128000 instead of 160000 bits per second and
      // a limit in bytes.
      TPresetRow sized = Mp4Row(text, name, 1920, 1080, 128000);
      sized.SizeLimitBytes = bytes;
      r.push_back(sized);
    }
    r.push_back({.Text = "3GPP 176*144 (*.3gp)",
                 .Name = "3gp",
                 .Extension = ".3gp",
                 .VideoCodec = "h263",
                 .MaxWidth = 176,
                 .MaxHeight = 144,
                 .VideoBitrate = 120000,
                 .AudioCodec = "libamr_nb",
                 .AudioBitrate = 10200,
                 .MaxChannels = 1,
                 .SampleRate = 8000,
                 .Classic = true});
    return r;
  }();
  return rows;
}

// A text without a parenthesis is its own label; others are shortened by PresetShortName. Find
// accepts the label too, so changing it changes which names are understood.
std::string RowLabel(const TPresetRow& row) {
  return row.Text.find('(') == std::string::npos ? row.Text : PresetShortName(row.Text);
}

// The rows are copied, so user presets added to this table never reach the shared built-in list.
TPresetTable::TPresetTable() : RowList(BuiltInPresets()) {}

// Matches exactly, case included, against text, name and label; the first row wins and an unknown
// name gives null. The pointer leads into RowList, so it must not be kept across a load, which may
// move the rows.
const TPresetRow* TPresetTable::Find(const std::string& name) const {
  for (const TPresetRow& row : RowList)
    if (name == row.Text || name == row.Name || name == RowLabel(row))
      return &row;
  return nullptr;
}

namespace {

using nlohmann::json;

// The row a JSON object describes; throws std::runtime_error with the
// field's name when a value is of the wrong kind or missing.
TPresetRow ReadRow(const json& item, size_t index) {
  // Messages count presets from 1, so the object at index 0 is "preset 1".
  const std::string where = "preset " + std::to_string(index + 1);
  if (!item.is_object())
    throw std::runtime_error(where + " is not an object");
  // This helper and the two after it leave `out` alone when the key is absent, so the row keeps
  // its default. A key that is present with the wrong kind of value throws, and the whole row is
  // given up.
  auto text = [&](const json& object, const char* key, std::string& out) {
    if (!object.contains(key))
      return;
    if (!object[key].is_string())
      throw std::runtime_error(where + ": \"" + key + "\" must be a string");
    out = object[key].get<std::string>();
  };
  auto number = [&](const json& object, const char* key, int& out) {
    if (!object.contains(key))
      return;
    // The range is checked as long long before the value is narrowed, and the upper bound fits a
    // 32-bit int. 1920 passes; -1, 5.0 and "1920" in quotes are refused.
    if (!object[key].is_number_integer() || object[key].get<long long>() < 0 ||
        object[key].get<long long>() > 1000000000)
      throw std::runtime_error(where + ": \"" + key + "\" must be a whole number, 0 or more");
    out = object[key].get<int>();
  };
  auto lines = [&](const json& object, const char* key, std::vector<std::string>& out) {
    if (!object.contains(key))
      return;
    if (!object[key].is_array())
      throw std::runtime_error(where + ": \"" + key + "\" must be a list of \"name=value\" texts");
    for (const json& line : object[key]) {
      // Only the presence of "=" is checked here, not whether the codec knows the option: "crf=22"
      // passes, "crf" throws.
      if (!line.is_string() || line.get<std::string>().find('=') == std::string::npos)
        throw std::runtime_error(where + ": \"" + key +
                                 "\" must be a list of \"name=value\" texts");
      out.push_back(line.get<std::string>());
    }
  };
  // A misspelt key would otherwise be a setting silently not made.
  auto only = [&](const json& object, const char* part, std::initializer_list<const char*> keys) {
    // For the top level `part` is empty and the message ends after the key. A key "codek" inside
    // "video" of the second object gives: preset 2: unknown key "codek" in "video".
    for (const auto& [key, value] : object.items()) {
      bool known = false;
      for (const char* k : keys)
        known = known || key == k;
      if (!known)
        throw std::runtime_error(where + ": unknown key \"" + key + "\"" +
                                 (*part ? std::string(" in \"") + part + "\"" : std::string()));
    }
  };
  auto part = [&](const char* key) -> const json& {
    // A missing part is read as an empty object, so the code below needs no special case for it.
    // It is static because the function returns a reference, which would dangle if it named a
    // local object.
    static const json none = json::object();
    if (!item.contains(key))
      return none;
    if (!item[key].is_object())
      throw std::runtime_error(where + ": \"" + key + "\" must be an object");
    return item[key];
  };
  // A new setting has to be added to the matching key list as well as to the code that reads it,
  // or files that use it are refused.
  only(item, "",
       {"text", "name", "extension", "format", "max_size", "video", "audio", "subtitles",
        "audio_only"});

  TPresetRow row;
  text(item, "text", row.Text);
  text(item, "name", row.Name);
  text(item, "extension", row.Extension);
  text(item, "format", row.Format);
  if (row.Text.empty())
    throw std::runtime_error(where + ": \"text\" is missing");
  // An extension given in the file wins; otherwise PresetExtension gets one from the text. The
  // check that follows wants a dot and at least one more character, so "mp4" and "." are refused
  // and ".ts" passes.
  if (row.Extension.empty())
    row.Extension = PresetExtension(row.Text);
  if (row.Extension.size() < 2 || row.Extension[0] != '.')
    throw std::runtime_error(where + ": \"extension\" is missing (for example \".mp4\")");
  if (item.contains("max_size")) {
    const json& size = item["max_size"];
    // Stays empty unless a text parses or a whole number is above 0, so 0, -5, 1.5 and true all
    // end in the one message below. A plain number is taken as bytes: 8000000 is stored as it is.
    std::optional<int64_t> bytes;
    if (size.is_string())
      bytes = ParseSize(size.get<std::string>());
    else if (size.is_number_integer() && size.get<int64_t>() > 0)
      bytes = size.get<int64_t>();
    if (!bytes)
      throw std::runtime_error(where +
                               ": \"max_size\" must be a size such as \"8M\" or a number of bytes");
    row.SizeLimitBytes = *bytes;
  }

  const json& video = part("video");
  only(
      video, "video",
      {"codec", "options", "max_width", "max_height", "max_frame_rate", "pixel_format", "bitrate"});
  text(video, "codec", row.VideoCodec);
  lines(video, "options", row.VideoOptions);
  number(video, "max_width", row.MaxWidth);
  number(video, "max_height", row.MaxHeight);
  number(video, "max_frame_rate", row.MaxFrameRate);
  text(video, "pixel_format", row.PixelFormat);
  number(video, "bitrate", row.VideoBitrate);

  const json& audio = part("audio");
  only(audio, "audio",
       {"codec", "deep_codec", "options", "bitrate", "max_channels", "sample_rate", "keep_cover"});
  text(audio, "codec", row.AudioCodec);
  text(audio, "deep_codec", row.DeepAudioCodec);
  lines(audio, "options", row.AudioOptions);
  number(audio, "bitrate", row.AudioBitrate);
  number(audio, "max_channels", row.MaxChannels);
  number(audio, "sample_rate", row.SampleRate);
  if (audio.contains("keep_cover")) {
    if (!audio["keep_cover"].is_boolean())
      throw std::runtime_error(where + ": \"keep_cover\" must be true or false");
    row.KeepCover = audio["keep_cover"].get<bool>();
  }
  // Sound is required and video is not. A file that leaves out "audio" altogether also ends here,
  // since its part was read as an empty object.
  if (row.AudioCodec.empty())
    throw std::runtime_error(where + ": \"audio\" needs a \"codec\"");

  const json& subtitles = part("subtitles");
  only(subtitles, "subtitles", {"codec"});
  text(subtitles, "codec", row.SubtitleCodec);

  const json& audioOnly = part("audio_only");
  only(audioOnly, "audio_only", {"extension", "format"});
  text(audioOnly, "extension", row.AudioOnlyExtension);
  text(audioOnly, "format", row.AudioOnlyFormat);
  // A video row always ends up with an extension for sound-only output: one with ".mkv" and no
  // "audio_only" part uses ".mkv" for that too. A row without a video codec is left as it was
  // read.
  if (!row.VideoCodec.empty() && row.AudioOnlyExtension.empty())
    row.AudioOnlyExtension = row.Extension;
  return row;
}

// "line L, column C" of the byte at `offset` (0-based) in `text`.
std::string Position(const std::string& text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

} // namespace

// Either every row of the text is added or none is. Error is cleared first, so after the call it
// is empty on success and otherwise says where in `origin` reading failed.
void TPresetTable::LoadUserText(const std::string& text, const std::string& origin) {
  Error.clear();
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& e) {
    // The library counts the byte it stopped at from 1; name the one before.
    const size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    std::string reason = e.what();
    // The library's message opens with its own error code and position. Cutting at ": syntax
    // error" and skipping the colon and space leaves a reason that begins with "syntax error"; a
    // message without that phrase is kept whole.
    if (const size_t colon = reason.find(": syntax error"); colon != std::string::npos)
      reason = reason.substr(colon + 2);
    Error = origin + ": " + Position(text, offset) + ": " + reason;
    return;
  }
  try {
    // The file may be a bare list or an object with the list under "presets"; other keys of that
    // object are ignored. An empty list adds nothing and is no error.
    const json* list = &document;
    if (document.is_object()) {
      if (!document.contains("presets"))
        throw std::runtime_error("no \"presets\" list");
      list = &document["presets"];
    }
    if (!list->is_array())
      throw std::runtime_error("\"presets\" must be a list of objects");
    std::vector<TPresetRow> added;
    for (size_t i = 0; i < list->size(); ++i) {
      TPresetRow row = ReadRow((*list)[i], i);
      const auto taken = [&](const std::string& name) {
        // The name is optional, so an empty one never clashes. Without this, the second unnamed
        // row of a file would be refused as a duplicate of the first.
        if (name.empty())
          return false;
        if (Find(name))
          return true;
        // Earlier rows of the same file are not in RowList yet, so Find cannot see them and they
        // are compared here.
        for (const TPresetRow& other : added)
          if (other.Text == name || other.Name == name)
            return true;
        return false;
      };
      if (taken(row.Text) || taken(row.Name))
        throw std::runtime_error("preset " + std::to_string(i + 1) + ": \"" +
                                 (taken(row.Text) ? row.Text : row.Name) +
                                 "\" is already a preset");
      added.push_back(std::move(row));
    }
    // Reached only when every row was read and no name was taken; a throw in the loop skips it and
    // leaves the table unchanged.
    RowList.insert(RowList.end(), added.begin(), added.end());
  } catch (const std::exception& e) {
    Error = origin + ": " + e.what();
  }
}

void TPresetTable::LoadUserFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened counts as having no presets. Error is cleared so that a message
  // from an earlier load does not remain.
  if (!file) {
    Error.clear();
    return; // no user presets
  }
  std::ostringstream text;
  // An empty file differs from a missing one: its empty text goes to the parser, which refuses it,
  // and Error is set.
  text << file.rdbuf();
  LoadUserText(text.str(), path);
}

std::string UserPresetsPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_CONFIG_HOME counts as unset. With HOME at /home/user the result is then
  // /home/user/.config/KestroVideo/presets.json; without HOME either, the path starts at /.config.
  const std::string folder =
      config && *config ? std::string(config) : std::string(home ? home : "") + "/.config";
  return folder + "/KestroVideo/presets.json";
}

// Gives a usable table even when the user's file is broken: the built-in rows are there from the
// constructor, and Error holds the reason.
TPresetTable LoadPresetTable() {
  TPresetTable table;
  table.LoadUserFile(UserPresetsPath());
  return table;
}

} // namespace kestro
