/*
 * Replays a log of JSON lines into a map keyed by source path, then answers lookups from memory
 * alone. A later line for a path replaces the earlier one, so the log is never edited in place.
 * Recording a result changes memory first, then reaches the disk as one appended line or as a
 * whole new file renamed over the old. Outputs mirrors the non-empty outputs of the entries, so
 * whatever replaces an entry must take its old output out first. There is no locking: calls must
 * not overlap.
 */
#include "WatchJournal.h"

#include "JournalLines.h"
#include "QueueJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kestro {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* OutcomeName(TWatchOutcome outcome) {
  return outcome == TWatchOutcome::Done ? "done" : "failed";
}

// 64-bit FNV-1a: the same folder gives the same journal in every build.
uint64_t NameHash(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  // Unsigned, so that bytes above 127 are not sign-extended where char is signed, which would
  // change the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

} // namespace

TWatchJournal::TWatchJournal(std::string path) : FilePath(std::move(path)) {
  std::ifstream in(FilePath);
  if (!in) {
    // A missing file is an ordinary first run and sets no error; one that exists but does not open
    // does.
    std::error_code missing;
    if (fs::exists(FilePath, missing))
      Error = "cannot read the watch journal '" + FilePath + "'";
    return;
  }
  for (std::string text; std::getline(in, text);) {
    // Unusable lines count too, so they bring the next rewrite closer.
    ++Lines;
    // With exceptions off, bad text gives a discarded value, which is not an object.
    const json line = json::parse(text, nullptr, false);
    if (!line.is_object())
      continue; // cut short, or not ours
    const auto source = line.find("source"), size = line.find("size"),
               modified = line.find("modified"), outcome = line.find("outcome");
    if (source == line.end() || !source->is_string() || size == line.end() ||
        !size->is_number_integer() || modified == line.end() || !modified->is_number_integer() ||
        outcome == line.end() || !outcome->is_string())
      continue;
    TEntry entry;
    entry.Size = size->get<int64_t>();
    entry.ModifiedNs = modified->get<int64_t>();
    // Any text but "done" reads as failed.
    entry.Outcome = *outcome == "done" ? TWatchOutcome::Done : TWatchOutcome::Failed;
    if (const auto output = line.find("output"); output != line.end() && output->is_string())
      entry.Output = output->get<std::string>();
    auto& kept = Entries[source->get<std::string>()];
    // Erasing by iterator removes a single copy; erasing by value would also drop the same path
    // held for another source.
    if (!kept.Output.empty())
      Outputs.erase(Outputs.find(kept.Output));
    kept = std::move(entry);
    if (!kept.Output.empty())
      Outputs.insert(kept.Output);
  }
}

std::string TWatchJournal::PathFor(const std::string& folder) {
  std::error_code ignored;
  // Relative spellings and symbolic links resolve to one path, hence one journal.
  const fs::path absolute = fs::weakly_canonical(fs::absolute(folder, ignored), ignored);
  char name[40];
  std::snprintf(name, sizeof name, "watch-%016" PRIx64 ".jsonl", NameHash(absolute.string()));
  return TQueueJournal::DefaultPath(name);
}

std::optional<TWatchOutcome> TWatchJournal::Outcome(const TWatchedFile& file) const {
  const auto found = Entries.find(file.Path);
  if (found == Entries.end() || found->second.Size != file.Size ||
      found->second.ModifiedNs != file.ModifiedNs)
    return std::nullopt;
  return found->second.Outcome;
}

bool TWatchJournal::IsOutput(const std::string& path) const {
  return Outputs.count(path) > 0;
}

bool TWatchJournal::Record(const TWatchedFile& file, TWatchOutcome outcome,
                           const std::string& output) {
  TEntry& entry = Entries[file.Path];
  if (!entry.Output.empty())
    Outputs.erase(Outputs.find(entry.Output));
  // Set before the write, so this run remembers the outcome even if the disk refuses it.
  entry = {file.Size, file.ModifiedNs, outcome, output};
  if (!output.empty())
    Outputs.insert(output);
  json line = {{"source", file.Path},
               {"size", file.Size},
               {"modified", file.ModifiedNs},
               {"outcome", OutcomeName(outcome)}};
  if (!output.empty())
    line["output"] = output;
  // With 10 sources the limit is 84 lines: at 85 the file is rewritten. The new entry is already
  // in the map, so nothing is appended as well.
  if (Lines > 2 * Entries.size() + 64)
    return Rewrite();
  return Append(JsonLine(line));
}

bool TWatchJournal::Append(const std::string& line) {
  std::error_code ignored;
  fs::create_directories(fs::path(FilePath).parent_path(), ignored);
  const int fd = open(FilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && WriteAll(fd, line) && fdatasync(fd) == 0;
  if (fd >= 0)
    close(fd);
  if (!written) {
    Error = "cannot write the watch journal '" + FilePath + "': " + std::strerror(errno);
    return false;
  }
  ++Lines;
  return true;
}

bool TWatchJournal::Rewrite() {
  std::string text;
  for (const auto& [source, entry] : Entries) {
    json line = {{"source", source},
                 {"size", entry.Size},
                 {"modified", entry.ModifiedNs},
                 {"outcome", OutcomeName(entry.Outcome)}};
    if (!entry.Output.empty())
      line["output"] = entry.Output;
    text += JsonLine(line);
  }
  std::error_code ignored;
  fs::create_directories(fs::path(FilePath).parent_path(), ignored);
  // Written beside the journal, so the rename stays on one file system and replaces it in one
  // step; until then the old journal stays whole.
  const std::string fresh = FilePath + ".new";
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && WriteAll(fd, text) && fdatasync(fd) == 0;
  if (fd >= 0)
    close(fd);
  if (!written || std::rename(fresh.c_str(), FilePath.c_str()) != 0) {
    Error = "cannot write the watch journal '" + FilePath + "': " + std::strerror(errno);
    unlink(fresh.c_str());
    return false;
  }
  Lines = Entries.size();
  return true;
}

} // namespace kestro
