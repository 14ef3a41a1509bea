// What a watched folder's sources became, kept across restarts: each source
// is converted once for its path, size and modification time. A file that
// changes is a new source; one whose job failed is not tried again until it
// changes. One line is added for each source that ended; the file is
// written anew, shorter, when old lines outnumber the sources it keeps. A
// line cut short by a crash is not read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kestro {

// A source as it stood when it was taken.
struct TWatchedFile {
  std::string Path;
  int64_t Size = 0;
  int64_t ModifiedNs = 0; // modification time, nanoseconds since the epoch
  bool operator==(const TWatchedFile&) const = default;
};

enum class TWatchOutcome { Done, Failed };

class TWatchJournal {
public:
  // Reads what `path` holds, if anything (a file that cannot be read leaves
  // the journal empty, with Error set).
  explicit TWatchJournal(std::string path);
  TWatchJournal(const TWatchJournal&) = delete;
  TWatchJournal& operator=(const TWatchJournal&) = delete;

  // $XDG_STATE_HOME/KestroVideo/watch-HASH.jsonl, one journal per folder.
  static std::string PathFor(const std::string& folder);

  // What became of this very file, if it ended before.
  std::optional<TWatchOutcome> Outcome(const TWatchedFile& file) const;
  // Whether `path` is an output this watch wrote.
  bool IsOutput(const std::string& path) const;
  // Keeps what became of `file`; false (Error set) when it cannot be
  // written: the watch goes on, but a restart would convert it again.
  bool Record(const TWatchedFile& file, TWatchOutcome outcome, const std::string& output);

  const std::string& Path() const { return FilePath; }
  std::string Error;

private:
  struct TEntry {
    int64_t Size = 0, ModifiedNs = 0;
    TWatchOutcome Outcome = TWatchOutcome::Done;
    std::string Output;
  };
  bool Append(const std::string& line);
  bool Rewrite();
  std::string FilePath;
  std::map<std::string, TEntry> Entries; // by source path
  std::multiset<std::string> Outputs;
  size_t Lines = 0;
};

} // namespace kestro
