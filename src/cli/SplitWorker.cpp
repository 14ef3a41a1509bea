#include "SplitWorker.h"

#include "CoreBudget.h"
#include "EngineText.h"
#include "MediaLibs.h"
#include "ProcessRunner.h"
#include "Sandbox.h"
#include "SplitEncode.h"
#include "SplitRules.h"
#include "WorkerChannel.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

namespace kestro {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The parts' files, hidden beside the output (the one folder a worker may
// write in), removed however the job ends; or, for the tasks of a split
// spread over machines, in the folder they share, kept for the join.
class TPartFiles {
public:
  TPartFiles(const std::string& output, size_t parts, const std::string& folder) : Keep(true) {
    const std::string extension = fs::path(output).extension().string();
    for (size_t i = 0; i < parts; ++i)
      Pictures.push_back(SplitPartFile(folder, int(i) + 1, extension));
    Sound = SplitPartFile(folder, TSplitAsk::SoundPart, extension);
  }
  TPartFiles(const std::string& output, size_t parts) {
    const fs::path path(output);
    const std::string stem = (path.parent_path() / ("." + path.stem().string())).string() + "." +
                             std::to_string(getpid());
    const std::string extension = path.extension().string();
    for (size_t i = 0; i < parts; ++i)
      Pictures.push_back(stem + ".part" + std::to_string(i + 1) + extension);
    Sound = stem + ".sound" + extension;
  }
  ~TPartFiles() {
    if (Keep)
      return;
    std::error_code ignored;
    for (const std::string& name : Pictures)
      fs::remove(name, ignored);
    fs::remove(Sound, ignored);
  }
  TPartFiles(const TPartFiles&) = delete;
  TPartFiles& operator=(const TPartFiles&) = delete;

  std::vector<std::string> Pictures;
  std::string Sound;

private:
  bool Keep = false;
};

// The cores the job was given: its last "cores" line, or the machine's.
int JobCores(const std::string& lines) {
  return CoresLine(lines, UsableCores());
}

// The job's lines without those for its pictures: the sound's part has no
// picture encoder to take them, and a line nothing takes fails a job.
std::string SoundLines(const std::string& lines) {
  static const std::vector<std::string> pictureLines = {
      "vcodec",  "s",        "pix_fmt",   "vb",         "r",         "aspect",     "vtag",
      "g",       "bf",       "qmin",      "qmax",       "maxrate",   "minrate",    "bufsize",
      "crf",     "top",      "padtop",    "padleft",    "padright",  "padbottom",  "padcolor",
      "croptop", "cropleft", "cropright", "cropbottom", "sws_flags", "deinterlace"};
  const AVCodec* encoder =
      avcodec::avcodec_find_encoder_by_name(LastOptionValue(lines, "vcodec").c_str());
  const AVClass* picturePrivate = encoder ? encoder->priv_class : nullptr;
  std::string kept;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(0, line.find('='));
    const bool forPictures =
        std::find(pictureLines.begin(), pictureLines.end(), name) != pictureLines.end() ||
        (picturePrivate &&
         avutil::av_opt_find(&picturePrivate, name.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ));
    if (!forPictures)
      kept += line + "\n";
  }
  return kept;
}

// The part jobs: each stretch of pictures alone, then the sound whole.
std::vector<TWorkerJob> PartJobs(const TSplitJob& job, const TSplitPlan& plan,
                                 const TPartFiles& files, bool sound) {
  // The parts that run at once share the job's cores; a task's part has them.
  const int share = std::max(1, JobCores(job.Options.ExtraOptions) /
                                    (job.Part != 0 ? 1 : int(plan.Parts.size())));
  std::vector<TWorkerJob> jobs;
  auto add = [&](const std::string& output) -> TWorkerJob& {
    TWorkerJob& part = jobs.emplace_back();
    part.Source = job.Source;
    part.Output = output;
    part.Input = job.Input;
    part.Options = job.Options;
    part.Options.FileName = output;
    part.Options.DisableSubtitle = true;
    part.SourceFd = open(job.Source.c_str(), O_RDONLY | O_CLOEXEC);
    return part;
  };
  for (size_t i = 0; i < plan.Parts.size(); ++i) {
    const TSplitPart& stretch = plan.Parts[i];
    TWorkerJob& part = add(files.Pictures[i]);
    part.Options.DisableAudio = true;
    part.Options.ExtraOptions += "cores=" + std::to_string(share) + "\n";
    if (stretch.Frames > 0)
      part.Options.ExtraOptions += "vframes=" + std::to_string(stretch.Frames) + "\n";
    if (stretch.StartUs > 0)
      part.Input.ExtraOptions += Format("ss=%lld.%06lld\n", (long long)(stretch.StartUs / 1000000),
                                        (long long)(stretch.StartUs % 1000000));
  }
  if (sound) {
    TWorkerJob& part = add(files.Sound);
    part.Options.DisableVideo = true;
    part.Options.ExtraOptions = SoundLines(job.Options.ExtraOptions) + "cores=1\n";
  }
  return jobs;
}

// What the parts report, as one job's progress.
class TPartProgress {
public:
  TPartProgress(const TSplitPlan& plan, TWorkerChannel& events)
      : Plan(plan), Events(events), Parts(plan.Parts.size() + 1),
        Started(std::chrono::steady_clock::now()) {}

  void Report(int index, int frame, int fps, int64_t currentMs, int64_t size) {
    std::lock_guard<std::mutex> guard(Lock);
    if (index < 0 || index >= int(Parts.size()))
      return;
    TPart& part = Parts[size_t(index)];
    part = {frame, fps,
            index < int(Plan.Parts.size())
                ? std::clamp<int64_t>(currentMs, 0, Plan.Parts[size_t(index)].LengthMs)
                : 0,
            size};
    TPart all;
    for (const TPart& each : Parts) {
      all.Frame += each.Frame;
      all.Fps += each.Fps;
      all.DoneMs += each.DoneMs;
      all.Size += each.Size;
    }
    Write(all);
  }
  // The whole job done.
  void Finished(int64_t size) {
    std::lock_guard<std::mutex> guard(Lock);
    TPart all{0, 0, Plan.DurationMs, size};
    for (const TPart& each : Parts)
      all.Frame += each.Frame;
    Write(all);
  }

private:
  struct TPart {
    int Frame = 0, Fps = 0;
    int64_t DoneMs = 0, Size = 0;
  };
  void Write(const TPart& all) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
    Events.Write({{"event", "progress"},
                  {"frame", all.Frame},
                  {"fps", all.Fps},
                  {"current_ms", all.DoneMs},
                  {"total_ms", Plan.DurationMs},
                  {"size", all.Size},
                  {"speed", elapsed > 0 ? all.DoneMs / 1000.0 / elapsed : 0.0}});
  }

  const TSplitPlan& Plan;
  TWorkerChannel& Events;
  std::mutex Lock;
  std::vector<TPart> Parts;
  const std::chrono::steady_clock::time_point Started;
};

// Joins the parts' files into the job's output.
std::string JoinParts(const TSplitJob& job, const TSplitPlan& plan, const TPartFiles& files,
                      bool sound, TWorkerChannel& events,
                      const std::function<void(const std::string&)>& info) {
  // The parts are written: the join needs no programs and no other folder.
  for (const std::string& missing : ApplyWorkerSandbox(job.Output))
    info(missing);
  const bool bitexact =
      LastOptionValue(job.Options.ExtraOptions, "fflags").find("bitexact") != std::string::npos;
  const std::string why = JoinSplitParts(plan, files.Pictures, sound ? files.Sound : "", job.Output,
                                         job.Options.FileFormat, bitexact);
  std::error_code error;
  if (!why.empty()) {
    fs::remove(job.Output, error);
    return "the parts cannot be joined: " + why;
  }
  const auto size = fs::file_size(job.Output, error);
  TPartProgress(plan, events).Finished(error ? 0 : int64_t(size));
  return {};
}

} // namespace

std::string RunSplitJob(const TSplitJob& job, TWorkerChannel& events, const TStopHandover& handover,
                        bool& split) {
  auto info = [&](const std::string& line) {
    if (job.LogLevel >= llInfo)
      events.Write({{"event", "log"}, {"level", "info"}, {"message", line}});
  };
  const TSplitPlan plan = PlanSplit(job.Source, job.Parts, MinSplitSeconds);
  const bool task = job.Part != 0 || job.Join;
  split = plan.Parts.size() >= 2 || task;
  if (plan.Parts.size() < 2) {
    info("Encoded whole, not in parts: " + plan.Why);
    return task ? "cannot be encoded in parts: " + plan.Why : std::string();
  }
  const size_t count = plan.Parts.size();
  // The tasks of one split each plan it alike: a different count would
  // leave a part unencoded, or encoded twice.
  if (task && int(count) != job.Parts)
    return Format("its key pictures allow %d parts, not %d", int(count), job.Parts);
  const bool sound = plan.HasAudio && !job.Options.DisableAudio &&
                     LastOptionValue(job.Options.ExtraOptions, "an").empty();
  info(Format("Encoding the pictures in %d parts%s", int(count), sound ? ", the sound whole" : ""));
  for (size_t i = 0; i < count; ++i)
    info(Format("Part %d: from %.3f s, picture %lld, %lld pictures", int(i) + 1,
                double(plan.Parts[i].StartUs) / 1e6, (long long)plan.Parts[i].FirstFrame,
                (long long)plan.Parts[i].Frames));
  const std::unique_ptr<TPartFiles> files =
      task ? std::make_unique<TPartFiles>(job.Output, count, job.Folder)
           : std::make_unique<TPartFiles>(job.Output, count);
  if (job.Join)
    return JoinParts(job, plan, *files, sound, events, info);

  TRunnerSettings settings;
  settings.WorkerPath = job.WorkerPath;
  settings.LogLevel = job.LogLevel;
  TProcessRunner runner(settings);
  TPartProgress progress(plan, events);
  std::mutex lock;
  std::vector<std::string> failures(count + 1);
  auto partName = [count](int index) {
    return index < int(count) ? Format("part %d of %d", index + 1, int(count))
                              : std::string("the sound");
  };
  size_t first = 0; // the runner's job 0 is this part (a task runs one)
  if (job.Part != 0)
    first = job.Part == TSplitAsk::SoundPart ? count : size_t(job.Part - 1);
  runner.OnProgress = [&](int index, int frame, int fps, int currentMs, float, float, int64_t size,
                          int) {
    progress.Report(index + int(first), frame, fps, currentMs, size);
  };
  runner.OnLog = [&](int index, TLogLevel level, const std::string& line) {
    events.Write({{"event", "log"},
                  {"level", level == llError ? "error" : "info"},
                  {"message", partName(index + int(first)) + ": " + line}});
  };
  runner.OnTerminate = [&](int index, bool done, bool exception, const std::string& message) {
    std::lock_guard<std::mutex> guard(lock);
    index += int(first);
    if (index >= int(first) && index < int(failures.size()) && !done)
      failures[size_t(index)] = exception ? message : "stopped";
  };
  if (handover([&runner] { runner.Stop(); }))
    return "stopped";
  std::vector<TWorkerJob> jobs = PartJobs(job, plan, *files, sound);
  if (job.Part != 0) {
    if (first >= jobs.size())
      return "the source has no sound to encode";
    for (size_t i = 0; i < jobs.size(); ++i)
      if (i != first && jobs[i].SourceFd >= 0)
        close(jobs[i].SourceFd);
    jobs = {jobs[first]};
  }
  const int parallel = int(jobs.size());
  runner.Start(std::move(jobs), parallel);
  runner.Wait();
  // A stop ends the parts however each one ends: a part stopped while it
  // opened its source fails with the library's words, and the job was
  // stopped all the same (so that --resume takes it up again).
  if (handover([] {}))
    return "stopped";
  for (size_t i = 0; i < failures.size(); ++i)
    if (!failures[i].empty() && failures[i] != "stopped")
      return partName(int(i)) + ": " + failures[i];
  if (std::find(failures.begin(), failures.end(), "stopped") != failures.end())
    return "stopped";

  if (job.Part != 0)
    return {}; // the part's file is the task's output
  return JoinParts(job, plan, *files, sound, events, info);
}

} // namespace kestro
