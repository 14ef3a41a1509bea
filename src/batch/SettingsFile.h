// The settings file both programs read: "conf.ini", section "Main", as the
// window writes it. One rule says which file it is, so that the window and
// kestroconvert agree on the output folder.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestro {

// Beside the programs when that file exists and can be written; else the
// user's ($XDG_CONFIG_HOME/KestroVideo/conf.ini, ~/.config when unset) when
// it exists; else beside the programs when their folder can be written;
// else the user's.
std::string SettingsFilePath(const std::string& appFolder);

// Every key of `section` of the ini file at `path` with its value, quotes
// and escapes undone; empty when the file or the section is not there.
std::map<std::string, std::string> ReadSection(const std::string& path,
                                               const std::string& section);

// What the window keeps between runs, section "Main"; kestroconvert takes
// its output folder from it. Values that are not there, or not numbers
// where numbers belong, read as the defaults.
struct TStoredSettings {
  std::string FilePath;      // where they were read from, and are written to
  std::string Output;        // strOutput; the default folder when not set
  bool SameFolder = false;   // booSameFolder: "1" or "0", any other number true
  std::string Format;        // strFormat: the chosen preset's entry text
  int Jobs = 0;              // intJobs: jobs at once; 0: automatic
  std::string MaxSize;       // strMaxSize, as typed ("8M"); empty: no limit
  int Width = 0, Height = 0; // intWidth, intHeight: the window's last size
  std::vector<int> Columns;  // strColumns: the list's column widths
};
TStoredSettings ReadStoredSettings(const std::string& appFolder);

} // namespace kestro
