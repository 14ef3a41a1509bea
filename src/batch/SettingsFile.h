// The settings file both programs read: "conf.ini", section "Main", as the
// window writes it. One rule says which file it is, so that the window and
// kestroconvert agree on the output folder.
#pragma once

#include <optional>
#include <string>

namespace kestro {

// Beside the programs when that file exists and can be written; else the
// user's ($XDG_CONFIG_HOME/KestroVideo/conf.ini, ~/.config when unset) when
// it exists; else beside the programs when their folder can be written;
// else the user's.
std::string SettingsFilePath(const std::string& appFolder);

// The value of `key` in `section` of the ini file at `path`, its quotes and
// escapes undone; nothing when the file or the key is not there.
std::optional<std::string> ReadSetting(const std::string& path, const std::string& section,
                                       const std::string& key);

} // namespace kestro
