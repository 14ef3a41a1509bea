/*
 * Finds the settings file, reads one section of it as text and turns the known keys into typed
 * values. ReadStoredSettings drives this: SettingsFilePath picks the file, ReadSection splits its
 * lines and passes each value through Unescape, and Number converts the numeric ones. Nothing here
 * reports an error: a file, key or number that cannot be read ends up as a default, so callers
 * cannot tell it from one never set.
 */
#include "SettingsFile.h"

#include "BatchRules.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// An empty XDG_CONFIG_HOME counts as unset.
std::string UserSettingsFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  return (config && *config ? std::string(config) : std::string(home ? home : "") + "/.config") +
         "/KestroVideo/conf.ini";
}

bool Writable(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

// A value as the window's ini writer stores it: in double quotes when it
// holds separators, with backslash escapes, \xHHHH for a character code.
std::string Unescape(const std::string& text) {
  std::string value;
  // Unquoted spaces around the value are not part of it: the value ends
  // at its last character that is not one.
  size_t kept = 0;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if ((c == ';' || c == ',') && !quoted)
      break; // a comment, or a list, which no setting here is
    // Leading spaces are dropped because nothing has been taken yet; later ones are added without
    // moving `kept`, so they stay only if more text follows.
    if (c == ' ' && !quoted) {
      if (!value.empty())
        value += c; // kept once something follows it
      continue;
    }
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= text.size()) {
      value += c;
      kept = value.size();
      continue;
    }
    const char e = text[++i];
    switch (e) {
    case 'n': value += '\n'; break;
    case 't': value += '\t'; break;
    case 'r': value += '\r'; break;
    case '0': value += '\0'; break;
    case 'x': {
      size_t digits = 0;
      unsigned code = 0;
      // Takes up to four hex digits and leaves `i` on the last one, for the loop to step past.
      // \xe9 becomes the bytes C3 A9, \x20ac the bytes E2 82 AC.
      while (digits < 4 && i + 1 < text.size() && std::isxdigit((unsigned char)text[i + 1])) {
        code = code * 16 + unsigned(std::stoi(std::string(1, text[++i]), nullptr, 16));
        ++digits;
      }
      // As UTF-8.
      if (code < 0x80)
        value += char(code);
      else if (code < 0x800) {
        value += char(0xC0 | (code >> 6));
        value += char(0x80 | (code & 0x3F));
      } else {
        value += char(0xE0 | (code >> 12));
        value += char(0x80 | ((code >> 6) & 0x3F));
        value += char(0x80 | (code & 0x3F));
      }
      break;
    }
    default: value += e; // \\, \", \; and \, stand for themselves
    }
    kept = value.size();
  }
  // For "a b  ; note" the loop stops at the semicolon with five characters taken and `kept` at 3,
  // which leaves "a b".
  value.resize(kept);
  return value;
}

// The whole of `text` as a number; nothing when it is not one.
std::optional<int> Number(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no spaces and takes no plus sign; the test of `stop` refuses "12px", and an
  // empty text or one too large for an int comes back as an error.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end ? std::optional<int>(value) : std::nullopt;
}

} // namespace

std::string SettingsFilePath(const std::string& appFolder) {
  const std::string beside = (fs::path(appFolder) / "conf.ini").string();
  const std::string user = UserSettingsFile();
  // With an error code these calls do not throw; a path that cannot be looked up counts as not
  // there.
  std::error_code unknown;
  if (fs::exists(beside, unknown) && Writable(beside))
    return beside;
  if (fs::exists(user, unknown))
    return user;
  return fs::is_directory(appFolder, unknown) && Writable(appFolder) ? beside : user;
}

std::map<std::string, std::string> ReadSection(const std::string& path,
                                               const std::string& section) {
  std::map<std::string, std::string> values;
  std::ifstream ini(path);
  bool inSection = false;
  for (std::string line; std::getline(ini, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == ';' || line[first] == '#')
      continue;
    if (line[first] == '[') {
      const size_t close = line.find(']', first);
      // The name must match exactly, case included. A header without its closing bracket ends the
      // section too, so the keys below it are not taken for this one's.
      inSection = close != std::string::npos && line.substr(first + 1, close - first - 1) == section;
      continue;
    }
    // The first equals sign splits the line, so a value may hold more of them.
    const size_t equals = line.find('=', first);
    if (!inSection || equals == std::string::npos)
      continue;
    std::string key = line.substr(first, equals - first);
    // For a line that begins with the equals sign the key is empty: npos + 1 wraps to 0, and the
    // erase is still in range.
    key.erase(key.find_last_not_of(" \t") + 1);
    // A key given twice keeps its last value, also when the section itself appears twice.
    values[key] = Unescape(line.substr(equals + 1));
  }
  return values;
}

TStoredSettings ReadStoredSettings(const std::string& appFolder) {
  TStoredSettings stored;
  stored.FilePath = SettingsFilePath(appFolder);
  const std::map<std::string, std::string> main = ReadSection(stored.FilePath, "Main");
  const auto text = [&main](const char* key) {
    const auto found = main.find(key);
    return found == main.end() ? std::string() : found->second;
  };
  const auto number = [&text](const char* key) { return Number(text(key)).value_or(0); };
  stored.Output = text("strOutput");
  if (stored.Output.empty())
    stored.Output = DefaultOutputFolder();
  // A word such as "true" is no number, so it reads as 0 and gives false.
  stored.SameFolder = number("booSameFolder") != 0;
  stored.Format = text("strFormat");
  stored.Jobs = std::max(0, number("intJobs"));
  stored.MaxSize = text("strMaxSize");
  stored.Width = number("intWidth");
  stored.Height = number("intHeight");
  // Widths are separated by spaces, as an unquoted comma would end the value in Unescape. Entries
  // that are not positive numbers are skipped: "120 x 80" gives 120 and 80.
  std::istringstream widths(text("strColumns"));
  for (std::string width; widths >> width;)
    if (const int value = Number(width).value_or(0); value > 0)
      stored.Columns.push_back(value);
  return stored;
}

} // namespace kestro
