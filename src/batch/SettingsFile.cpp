#include "SettingsFile.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestro {

namespace fs = std::filesystem;

namespace {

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
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if ((c == ';' || c == ',') && !quoted)
      break; // a comment, or a list, which no setting here is
    if (c != '\\' || i + 1 >= text.size()) {
      value += c;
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
  }
  // Unquoted spaces around the value are not part of it.
  const size_t first = value.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : value.substr(first, value.find_last_not_of(' ') - first + 1);
}

} // namespace

std::string SettingsFilePath(const std::string& appFolder) {
  const std::string beside = (fs::path(appFolder) / "conf.ini").string();
  const std::string user = UserSettingsFile();
  std::error_code unknown;
  if (fs::exists(beside, unknown) && Writable(beside))
    return beside;
  if (fs::exists(user, unknown))
    return user;
  return fs::is_directory(appFolder, unknown) && Writable(appFolder) ? beside : user;
}

std::optional<std::string> ReadSetting(const std::string& path, const std::string& section,
                                       const std::string& key) {
  std::ifstream ini(path);
  bool inSection = false;
  for (std::string line; std::getline(ini, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty() && line[0] == '[')
      inSection = line == "[" + section + "]";
    else if (inSection && line.rfind(key, 0) == 0) {
      const size_t equals = line.find_first_not_of(' ', key.size());
      if (equals != std::string::npos && line[equals] == '=')
        return Unescape(line.substr(equals + 1));
    }
  }
  return std::nullopt;
}

} // namespace kestro
