/*
 * Writes a batch's queue as lines of JSON and replays them to rebuild it. Write puts down a
 * snapshot and leaves its descriptor in Fd; Change and End add lines through that descriptor, so
 * they leave nothing on disk until a Write has succeeded. Change lines name a job by its position
 * in the snapshot, so the caller's indices must match the list last given to Write. Read needs no
 * journal object: it takes the snapshot line, then applies the later lines in order until one does
 * not make sense.
 */
#include "QueueJournal.h"

#include "JournalLines.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kestro {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The fields that a snapshot's job and a change line share; the caller adds "source" or "job".
// Empty texts are left out, and ReadJobLine reads a missing one as empty.
json JobLine(const TBatchJob& job) {
  json line = {{"state", JobStateName(job.State)}};
  if (!job.Output.empty())
    line["output"] = job.Output;
  if (!job.Reason.empty())
    line["reason"] = job.Reason;
  return line;
}

// Applies a job line's fields to `job`; false when they are not a job's.
bool ReadJobLine(const json& line, TBatchJob& job) {
  const auto state = line.find("state");
  if (state == line.end() || !state->is_string())
    return false;
  const std::optional<TJobState> known = JobStateFromName(*state);
  if (!known)
    return false;
  job.State = *known;
  // A missing field clears its target, so a change line without "reason" removes the reason an
  // earlier line gave. A false here can leave `job` half changed: callers pass one they can drop.
  for (auto [field, target] : {std::pair{"output", &job.Output}, std::pair{"reason", &job.Reason}}) {
    const auto value = line.find(field);
    if (value != line.end() && !value->is_string())
      return false;
    *target = value == line.end() ? std::string() : value->get<std::string>();
  }
  return true;
}

} // namespace

TQueueJournal::TQueueJournal(std::string path) : FilePath(std::move(path)) {}

TQueueJournal::~TQueueJournal() {
  if (Fd >= 0)
    close(Fd);
}

std::string TQueueJournal::DefaultPath(const std::string& fileName) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const std::string base = state && *state ? std::string(state)
                                           : std::string(home ? home : "") + "/.local/state";
  return base + "/KestroVideo/" + fileName;
}

bool TQueueJournal::Write(const TBatchSettings& settings, const std::vector<TBatchJob>& jobs,
                          bool ended) {
  json jobLines = json::array();
  for (const TBatchJob& job : jobs) {
    json line = JobLine(job);
    line["source"] = job.Source;
    jobLines.push_back(std::move(line));
  }
  const json snapshot = {{"preset", settings.Row.Text},
                         {"size_limit", settings.SizeLimit},
                         {"same_folder", settings.SameFolder},
                         {"output_folder", settings.OutputFolder},
                         {"input_lines", settings.InputLines},
                         {"output_lines", settings.OutputLines},
                         {"jobs_at_once", settings.JobsAtOnce},
                         {"ended", ended},
                         {"jobs", std::move(jobLines)}};
  std::error_code ignored;
  // A folder that cannot be made shows in the open below, which then sets Error.
  fs::create_directories(fs::path(FilePath).parent_path(), ignored);
  // Another batch's program may be writing its own at the same moment.
  const std::string temporary = FilePath + ".new." + std::to_string(getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The order matters: the data is flushed before the rename gives it the journal's name, so a
  // crash leaves either the old queue or the whole new one under that name.
  if (fd < 0 || !WriteAll(fd, JsonLine(snapshot)) || fsync(fd) != 0 ||
      rename(temporary.c_str(), FilePath.c_str()) != 0) {
    // errno is read before close and unlink, which can change it.
    Error = "the queue cannot be kept in '" + FilePath + "': " + std::strerror(errno);
    if (fd >= 0)
      close(fd);
    unlink(temporary.c_str());
    return false;
  }
  // The old descriptor still refers to the file the rename replaced; lines added through it would
  // be lost with that file.
  if (Fd >= 0)
    close(Fd);
  Fd = fd; // the file now in place: changes are added to it
  lseek(Fd, 0, SEEK_END);
  Lines = 0;
  JobCount = jobs.size();
  Error.clear();
  return true;
}

void TQueueJournal::Append(const std::string& line) {
  // One write per line: a process killed meanwhile leaves the line whole or
  // cut, and a cut line is not read.
  if (Fd >= 0 && !WriteAll(Fd, line)) {
    Error = "the queue cannot be kept in '" + FilePath + "': " + std::strerror(errno);
    // A failed write may have left part of a line, and Read stops there, so nothing more is added
    // until a Write succeeds.
    close(Fd);
    Fd = -1;
  }
  ++Lines;
}

bool TQueueJournal::Change(int index, const TBatchJob& job) {
  json line = JobLine(job);
  line["job"] = index;
  Append(JsonLine(line));
  // With 10 jobs the 65th line since the last Write is the first to return true, with 500 jobs the
  // 501st; it stays true until a Write resets Lines.
  return Fd >= 0 && Lines > std::max<size_t>(64, JobCount);
}

void TQueueJournal::End() {
  Append(JsonLine(json{{"ended", true}}));
  // Change lines are not flushed one by one; this flushes them along with the end.
  if (Fd >= 0)
    fdatasync(Fd);
}

std::optional<TQueueJournal::TContents> TQueueJournal::Read(const std::string& path,
                                                            std::string& error) {
  error.clear();
  std::ifstream file(path);
  if (!file)
    return std::nullopt;
  std::string text;
  if (!std::getline(file, text)) {
    error = "'" + path + "' holds no queue";
    return std::nullopt;
  }
  const json snapshot = json::parse(text, nullptr, false);
  TContents contents;
  try {
    if (!snapshot.is_object() || !snapshot.at("jobs").is_array())
      throw std::runtime_error("no jobs");
    TBatchSettings& s = contents.Settings;
    s.Row.Text = snapshot.at("preset").get<std::string>();
    s.SizeLimit = snapshot.at("size_limit").get<int64_t>();
    s.SameFolder = snapshot.at("same_folder").get<bool>();
    s.OutputFolder = snapshot.at("output_folder").get<std::string>();
    s.InputLines = snapshot.at("input_lines").get<std::string>();
    s.OutputLines = snapshot.at("output_lines").get<std::string>();
    s.JobsAtOnce = snapshot.at("jobs_at_once").get<int>();
    contents.Ended = snapshot.at("ended").get<bool>();
    // One bad job refuses the whole snapshot: left out, it would shift the positions that the
    // change lines refer to.
    for (const json& line : snapshot["jobs"]) {
      TBatchJob job;
      if (!line.is_object() || !line.contains("source") || !line["source"].is_string() ||
          !ReadJobLine(line, job))
        throw std::runtime_error("a job");
      job.Source = line["source"];
      contents.Jobs.push_back(std::move(job));
    }
  } catch (const std::exception&) {
    error = "'" + path + "' holds no queue that can be read";
    return std::nullopt;
  }
  // The changes since; a line cut short, or anything after it, is not read.
  while (std::getline(file, text)) {
    const json line = json::parse(text, nullptr, false);
    if (!line.is_object())
      break;
    // Tested before "job", which End's line does not have and whose absence would stop the
    // reading.
    if (line.contains("ended")) {
      contents.Ended = true;
      continue;
    }
    const auto index = line.find("job");
    if (index == line.end() || !index->is_number_integer() || *index < 0 ||
        *index >= int64_t(contents.Jobs.size()))
      break;
    // Changed as a copy, so a line that fails halfway leaves the job as it was; the copy also
    // keeps Source, which change lines do not carry.
    TBatchJob changed = contents.Jobs[index->get<size_t>()];
    if (!ReadJobLine(line, changed))
      break;
    contents.Jobs[index->get<size_t>()] = std::move(changed);
  }
  return contents;
}

} // namespace kestro
