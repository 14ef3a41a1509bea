// kestroconvert: the window's batch without a window.
#include "BatchRules.h"
#include "BatchSession.h"
#include "ConsoleReport.h"
#include "CoreBudget.h"
#include "MediaLibs.h"
#include "SettingsFile.h"
#include "SizeFit.h"
#include "WatchSession.h"
#include "Worker.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace kestro;
namespace fs = std::filesystem;

namespace {

// The defaults stated here (1 job, 120 seconds, 4G) repeat the initialisers in TArguments, so a
// change to one needs a change to the other.
const char* const Usage =
    "Usage: kestroconvert [OPTIONS] FILE...\n"
    "Converts every FILE with one output format preset.\n"
    "\n"
    "  -p, --preset TEXT          preset entry or its short name (default: the first)\n"
    "      --list-presets         print the presets (entry and short name) and exit;\n"
    "                             the user's own follow the built-in ones, from\n"
    "                             $XDG_CONFIG_HOME/KestroVideo/presets.json\n"
    "                             (default ~/.config/KestroVideo/presets.json)\n"
    "  -o, --output-dir DIR       output folder, created with its parents\n"
    "                             (default: the window's folder, else ~/KestroVideo)\n"
    "      --same-folder          write each output beside its source\n"
    "  -j, --jobs N               jobs at once (default 1; 0 = automatic: up to one\n"
    "                             per core, each file given cores by its share of\n"
    "                             the batch's bytes)\n"
    "  -x, --option NAME=VALUE    option line for every output, after the preset's\n"
    "                             own, so it wins over them (repeatable)\n"
    "      --input-option NAME=VALUE  option line for every input (repeatable)\n"
    "      --log-level LEVEL      quiet, error, info, debug or all (to standard error)\n"
    "  -q, --quiet                no progress, no result lines\n"
    "      --json                 events as JSON lines on standard output (see README)\n"
    "      --in-process           run the jobs inside this process, not one worker each\n"
    "      --stall-timeout SECONDS  fail a job without progress this long (default 120)\n"
    "      --memory-limit SIZE    address space per worker, e.g. 512M or 4G (default 4G)\n"
    "      --max-size SIZE        keep each output at most SIZE, e.g. 8M, 500K, 1.5G\n"
    "                             (decimal: 1M = 1,000,000 bytes; Ki, Mi, Gi binary);\n"
    "                             any preset that encodes video\n"
    "  -h, --help                 this text\n"
    "      --                     end of the options: what follows are files\n"
    "      --version              the program's version\n"
    "      --resume               run again what the last batch left when it was cut\n"
    "                             (interrupted, killed, or the machine went down):\n"
    "                             done files stay done, the file being converted is\n"
    "                             converted again from the start, the rest follow\n"
    "\n"
    "Usage: kestroconvert --watch DIR [OPTIONS]\n"
    "Converts every video or sound file that arrives in DIR or below it, once it\n"
    "is complete, until stopped (SIGTERM or SIGINT). Each file is converted once,\n"
    "across restarts, until it changes; what was still converting when the watch\n"
    "stopped is converted again at its next start.\n"
    "\n"
    "  -w, --watch DIR            the folder to watch, with its sub-folders\n"
    "      --settle SECONDS       a file is complete once closed and unchanged this\n"
    "                             long (default 10)\n"
    "      --after keep|delete|move DIR\n"
    "                             what becomes of a source whose output is done:\n"
    "                             kept (default), deleted once its output was read\n"
    "                             back whole, or moved to DIR (below it as below the\n"
    "                             watched folder); a failed job's source is kept\n";

// Set on the signal thread and read on the main one, hence atomic. Once true it stays true: main
// gives status 130 for it, while Watch takes it as the normal way to end.
std::atomic<bool> Interrupted{false};

// SIGINT and SIGTERM are taken by a thread of their own, where the batch can
// be stopped safely whatever the program is doing, even while a job opens a
// source that blocks. They are blocked before any other thread exists, so
// that every thread inherits the mask.
class TSignalWatch {
public:
  // Runs `onSignal` on the watch thread at the first signal.
  explicit TSignalWatch(std::function<void()> onSignal)
      : Watcher([this, onSignal = std::move(onSignal)] {
          // sigwait needs these signals blocked, which main does before anything else. A signal
          // that comes before this thread exists stays pending and is taken here.
          const sigset_t signals = StopSignals();
          int signal = 0;
          while (sigwait(&signals, &signal) == 0) {
            // The destructor wakes this thread with a SIGTERM of its own, which must not count as
            // an interruption.
            if (Ending)
              return;
            // exchange lets the first signal through and swallows repeats, so onSignal runs once.
            // The flag is up before onSignal runs, so code that it wakes already sees Interrupted.
            if (!Interrupted.exchange(true))
              onSignal();
          }
        }) {}
  ~TSignalWatch() {
    // The flag goes up before the signal is sent; the other way round the thread could take the
    // SIGTERM for a real one and abandon the batch. The join then makes sure that nothing captured
    // by onSignal is used after this object.
    Ending = true;
    pthread_kill(Watcher.native_handle(), SIGTERM);
    Watcher.join();
  }

private:
  // Declared before Watcher, because members are initialised in this order and the thread reads
  // Ending as soon as it is woken.
  std::atomic<bool> Ending{false};
  std::thread Watcher;
};

std::string ExecutableFolder() {
  std::error_code ignored;
  const fs::path self = fs::read_symlink("/proc/self/exe", ignored);
  return self.empty() ? std::string(".") : self.parent_path().string();
}

// The window's saved output folder, from the settings file both programs read.
std::string SavedOutputFolder(const std::string& exeFolder) {
  return ReadStoredSettings(exeFolder).Output;
}

struct TArguments {
  TPresetTable Presets;
  // Points to a row of Presets, so the table must stay as it is once Parse has set this. Null with
  // --resume, where main takes the row by the name in the journal.
  const TPresetRow* Preset = nullptr;
  std::string PresetName;
  bool ListPresets = false;
  bool Resume = false;
  std::string OutputDir;
  bool SameFolder = false;
  int Jobs = 1;
  // One option per line, each ended by a newline, in the order given: -x a=1 -x b=2 makes two
  // lines, a=1 first.
  std::string OutputOptions, InputOptions;
  TLogLevel LogLevel = llQuiet;
  bool Quiet = false;
  bool Json = false, InProcess = false;
  int StallTimeoutS = 120;
  // Bytes. The cast comes first because 4 << 30 does not fit in a 32-bit int; the result is
  // 4,294,967,296.
  uint64_t MemoryLimit = uint64_t(4) << 30;
  int64_t MaxSize = 0; // bytes; 0: the preset's own limit, if any
  std::vector<std::string> Files;
  TWatchSettings Watch; // its Folder empty: no watch
};

// Parses the command line; returns an exit status when the program is done.
std::optional<int> Parse(int argc, char** argv, TArguments& args) {
  // Status 2 stands for a bad command line. Parse gives a status to end the program and nullopt to
  // go on, so a refusal can be written as return fail(...).
  auto fail = [](const std::string& message) {
    std::cerr << "kestroconvert: " << message << "\nTry 'kestroconvert --help'.\n";
    return std::optional<int>(2);
  };
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded) {
      args.Files.push_back(arg);
      continue;
    }
    if (arg == "--") { // what follows are file names, even "-dash.mp4"
      optionsEnded = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    // Long options alone may carry their value after an equals sign, and the cut is at the first
    // one: --option=crf=20 becomes --option with the value crf=20. A short form such as -j=4 is
    // not split and ends as an unknown option.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      hasValue = true;
    }
    // Gives the value attached with an equals sign, or else takes the next argument and moves i
    // past it, even if it begins with a dash. False means that the command line ended first.
    auto next = [&](std::string& out) {
      if (hasValue) {
        out = value;
        return true;
      }
      if (i + 1 >= argc)
        return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") {
      std::cout << Usage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "kestroconvert " << TQxAVConverter().GetVersion() << "\n";
      return 0;
    } else if (arg == "--list-presets") {
      args.ListPresets = true;
    } else if (arg == "--resume") {
      args.Resume = true;
    } else if (arg == "--same-folder") {
      args.SameFolder = true;
    } else if (arg == "-q" || arg == "--quiet") {
      args.Quiet = true;
    } else if (arg == "--json") {
      args.Json = true;
    } else if (arg == "--in-process") {
      args.InProcess = true;
    } else if (arg == "-w" || arg == "--watch") {
      if (!next(args.Watch.Folder) || args.Watch.Folder.empty())
        return fail(arg + " needs a folder");
    } else if (arg == "--settle") {
      if (!next(v))
        return fail(arg + " needs a value");
      char* end = nullptr;
      const double seconds = std::strtod(v.c_str(), &end);
      // *end is non-zero when text follows the number, as in 10s. The range is tested by negation
      // so that NaN, which strtod accepts, fails too.
      if (v.empty() || *end || !(seconds >= 0 && seconds <= 86400))
        return fail("'" + v + "' is not a number of seconds (0 to 86400)");
      args.Watch.Settle = std::chrono::milliseconds(int64_t(seconds * 1000));
    } else if (arg == "--after") {
      if (!next(v))
        return fail(arg + " needs keep, delete or move DIR");
      if (v == "keep") {
        args.Watch.After = TAfterDone::Keep;
      } else if (v == "delete") {
        args.Watch.After = TAfterDone::Delete;
      } else if (v == "move") {
        // The folder is an argument of its own, also after --after=move, since next has already
        // used up the attached value. An empty one is refused.
        if (i + 1 >= argc || !*argv[i + 1])
          return fail("--after move needs a folder");
        args.Watch.After = TAfterDone::Move;
        args.Watch.MoveTo = argv[++i];
      } else {
        return fail("'" + v + "' is not keep, delete or move DIR");
      }
    } else if (arg == "--stall-timeout") {
      if (!next(v))
        return fail(arg + " needs a value");
      char* end = nullptr;
      // A number too large for long comes back as LONG_MAX, which the range test below refuses, so
      // the cast to int cannot lose digits.
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < 1 || n > 86400)
        return fail("'" + v + "' is not a number of seconds (1 to 86400)");
      args.StallTimeoutS = int(n);
    } else if (arg == "--memory-limit") {
      if (!next(v))
        return fail(arg + " needs a value");
      char* end = nullptr;
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      // What follows the digits must match a key exactly, so 4g and 4GB are refused. The shifts
      // are binary: 512M is 512 << 20 = 536,870,912 bytes.
      const std::string unit = end ? end : "";
      const std::map<std::string, int> shifts = {{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}};
      // strtoull would take a minus sign and wrap the number, so the first character must be a
      // digit. The ceiling of 2^50 bytes is shifted down rather than n up, which could overflow:
      // with G, n may be at most 2^20 = 1,048,576.
      if (v.empty() || !std::isdigit((unsigned char)v[0]) || !shifts.count(unit) || n == 0 ||
          n > (uint64_t(1) << 50) >> shifts.at(unit))
        return fail("'" + v + "' is not a memory size (e.g. 512M, 4G)");
      args.MemoryLimit = uint64_t(n) << shifts.at(unit);
    } else if (arg == "--max-size") {
      if (!next(v))
        return fail(arg + " needs a value");
      const std::optional<int64_t> bytes = ParseSize(v);
      if (!bytes)
        return fail("'" + v + "' is not a size (e.g. 8M, 500K, 1.5G)");
      args.MaxSize = *bytes;
    } else if (arg == "-p" || arg == "--preset") {
      if (!next(args.PresetName))
        return fail(arg + " needs a value");
    } else if (arg == "-o" || arg == "--output-dir") {
      if (!next(args.OutputDir))
        return fail(arg + " needs a value");
    } else if (arg == "-j" || arg == "--jobs") {
      if (!next(v))
        return fail(arg + " needs a value");
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < 0 || n > 64)
        return fail("'" + v + "' is not a job count (0 to 64)");
      args.Jobs = int(n); // 0: automatic
    } else if (arg == "-x" || arg == "--option" || arg == "--input-option") {
      if (!next(v))
        return fail(arg + " needs a value");
      if (v.find('=') == std::string::npos && v.empty())
        return fail("empty option");
      (arg == "--input-option" ? args.InputOptions : args.OutputOptions) += v + "\n";
    } else if (arg == "--log-level") {
      if (!next(v))
        return fail(arg + " needs a value");
      const std::map<std::string, TLogLevel> levels = {{"quiet", llQuiet},
                                                       {"error", llError},
                                                       {"info", llInfo},
                                                       {"debug", llDebug},
                                                       {"all", llAll}};
      if (!levels.count(v))
        return fail("unknown log level '" + v + "'");
      args.LogLevel = levels.at(v);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return fail("unknown option '" + arg + "'");
    } else {
      args.Files.push_back(arg);
    }
  }
  // A broken presets file leaves the built-in rows, and says so.
  args.Presets = LoadPresetTable();
  if (!args.Presets.Error.empty())
    std::cerr << "kestroconvert: " << args.Presets.Error << "\n";
  if (args.ListPresets) {
    for (const TPresetRow& row : args.Presets.Rows())
      std::cout << row.Text << "\t" << row.Name << "\n";
    return 0;
  }
  if (args.Resume) // the batch's own settings come from its journal
    return args.Files.empty() ? std::nullopt : fail("--resume takes no files");
  args.Preset =
      args.PresetName.empty() ? &args.Presets.Rows().front() : args.Presets.Find(args.PresetName);
  if (!args.Preset)
    return fail("unknown preset '" + args.PresetName + "' (see --list-presets)");
  // 0 means that the command line gave no size, and the preset's own limit steps in; a size on the
  // command line wins over it.
  if (args.MaxSize == 0)
    args.MaxSize = args.Preset->SizeLimitBytes;
  // Tested after the preset's limit is filled in, so a preset that brings a limit is refused with
  // --in-process as well.
  if (args.MaxSize > 0 && args.InProcess)
    return fail("a size limit needs the workers: leave out --in-process");
  if (!args.Watch.Folder.empty()) {
    if (!args.Files.empty())
      return fail("--watch takes no files: it converts what arrives in its folder");
    if (args.Resume)
      return fail("--watch takes no --resume: it takes up what it left by itself");
    // Both paths are made absolute and their links resolved as far as they exist, so in, ./in and
    // a link to it compare equal, and the move folder need not exist yet.
    std::error_code ignored;
    if (args.Watch.After == TAfterDone::Move &&
        fs::weakly_canonical(fs::absolute(args.Watch.MoveTo, ignored), ignored) ==
            fs::weakly_canonical(fs::absolute(args.Watch.Folder, ignored), ignored))
      return fail("--after move needs a folder other than the watched one");
    return std::nullopt;
  }
  if (args.Watch.After != TAfterDone::Keep || args.Watch.Settle != TWatchSettings().Settle)
    return fail("--after and --settle go with --watch");
  if (args.Files.empty())
    return fail("no input files");
  return std::nullopt;
}

// The runner of a batch's jobs: a worker process each, or this process.
std::unique_ptr<TJobRunner> MakeRunner(const TArguments& args, const std::string& libraryFolder,
                                       bool keepTemplate) {
  // The stall timeout and the memory limit go to worker processes alone; this runner is not given
  // them.
  if (args.InProcess)
    return std::make_unique<TInProcessRunner>(libraryFolder, args.LogLevel);
  TRunnerSettings settings;
  std::error_code noSelf;
  // A worker is this same program, which main sends to RunWorker when its sole argument is
  // --worker.
  settings.WorkerPath = fs::read_symlink("/proc/self/exe", noSelf).string();
  settings.StallTimeoutS = args.StallTimeoutS;
  settings.MemoryLimit = args.MemoryLimit;
  settings.LogLevel = args.LogLevel;
  settings.KeepTemplate = keepTemplate;
  return std::make_unique<TWorkerRunner>(settings);
}

// --watch: batches of what arrives, until a signal stops them.
int Watch(const TArguments& args, const TBatchSettings& batch, const std::string& libraryFolder) {
  TConsoleReport report(args.Json, args.Quiet, true);
  TBatchSession session(batch);
  session.AddListener(&report);
  // A factory is passed, not a runner, so that the watch can make runners as its batches need
  // them. The lambdas hold args, libraryFolder and report by reference, which live until Run has
  // returned.
  TWatchSession watch(
      args.Watch, session, [&] { return MakeRunner(args, libraryFolder, true); },
      [&](TLogLevel level, const std::string& line) {
        if (level == llError || !args.Quiet)
          report.JobLogged(-1, level, line);
      });
  // Declared after the session: gone before it.
  TSignalWatch signalWatch([&session] { session.Abandon(); });
  watch.Run(Interrupted);
  report.EndOnce();
  if (!args.Quiet)
    std::cout << report.LineStart() << "stopped watching\n" << std::flush;
  // A signal is how a watch is meant to end, so the status is 0 and not 130.
  return 0;
}

} // namespace

// Exit status of a batch: 0 done, 1 a failure, 2 a bad command line, 130 interrupted. Steps that
// copy this process come before those that start threads, as a fork carries over just the calling
// thread.
int main(int argc, char** argv) {
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // The worker modes are recognised before Parse, which knows neither option and would refuse
  // them.
  if (argc == 2 && std::string(argv[1]) == "--worker")
    return RunWorker(ExecutableFolder() + "/lib");
  if (argc == 2 && std::string(argv[1]) == "--worker-template") {
    // Its workers are copies of it: it loads what they load, once. A load
    // that fails is reported by each worker, as it fails there again.
    const std::string libraryFolder = ExecutableFolder() + "/lib";
    LoadAllLibraries(libraryFolder, true, TLibrarySet::WithoutFilters);
    // Nothing here needs tearing down: it ends as its copies do.
    _exit(ServeWorkerTemplate(STDIN_FILENO, [&libraryFolder] { return RunWorker(libraryFolder); }));
  }
  TArguments args;
  if (std::optional<int> done = Parse(argc, argv, args))
    return *done;
  const std::string exeFolder = ExecutableFolder();
  const std::string libraryFolder = exeFolder + "/lib";

  // The batch: from the arguments, or from the journal of the last one.
  TBatchSettings batch;
  std::vector<TBatchJob> restored;
  const std::string journalPath = TQueueJournal::DefaultPath("convert-queue.json");
  if (args.Resume) {
    std::string problem;
    std::optional<TQueueJournal::TContents> last = TQueueJournal::Read(journalPath, problem);
    if (!last || last->Ended) {
      if (!problem.empty())
        std::cerr << "kestroconvert: " << problem << "\n";
      else if (!args.Quiet)
        std::cout << "nothing to resume: the last batch ended\n";
      return problem.empty() ? 0 : 1;
    }
    // The row is looked up by its entry text again, so a preset that was changed since applies as
    // it is now, and one that is gone stops the resume.
    const TPresetRow* row = args.Presets.Find(last->Settings.Row.Text);
    if (!row) {
      std::cerr << "kestroconvert: the last batch's preset '" << last->Settings.Row.Text
                << "' is no longer there\n";
      return 1;
    }
    batch = last->Settings;
    batch.Row = *row;
    restored = std::move(last->Jobs);
    // The steps below read folder and job count from args in both cases, so the journal's values
    // are copied back. A negative job count becomes 0, automatic.
    args.SameFolder = batch.SameFolder;
    args.OutputDir = batch.OutputFolder;
    args.Jobs = std::max(0, batch.JobsAtOnce);
  } else {
    if (args.OutputDir.empty() && !args.SameFolder)
      args.OutputDir = SavedOutputFolder(exeFolder);
    batch.Row = *args.Preset;
    batch.SizeLimit = args.MaxSize;
    batch.SameFolder = args.SameFolder;
    batch.OutputFolder = args.OutputDir;
    batch.InputLines = args.InputOptions;
    batch.OutputLines = args.OutputOptions;
    batch.JobsAtOnce = args.Jobs;
  }
  const bool watching = !args.Watch.Folder.empty();
  // Workers that may run at once (automatic: up to one per core).
  const int workersAtOnce = args.Jobs == 0 ? UsableCores() : args.Jobs;
  // 0 for a watch, since Parse refuses files with it; that is why the template is also asked for
  // by watching alone.
  const int files = args.Resume ? int(restored.size()) : int(args.Files.size());

  // Planning a job needs no filters: the worker loads them if its job asks.
  if (!args.InProcess && !LoadAllLibraries(libraryFolder, true, TLibrarySet::WithoutFilters)) {
    std::cerr << "kestroconvert: the media libraries cannot be loaded: " << LibraryLoadError()
              << "\n";
    return 1;
  }
  // More files than jobs at once: the workers after the first come from a
  // template, rather than each loading the libraries again.
  std::unique_ptr<TJobRunner> runner =
      MakeRunner(args, libraryFolder, watching || files > workersAtOnce);
  if (!args.InProcess && !watching) {
    // The first workers are copies of this process, made before any other
    // thread starts: they have the libraries already. Loading them in two
    // processes at once took each 70 to 85 ms on two cores, where one alone
    // took 50 ms. Where no copy can be made, they start afresh and load
    // them while this process plans the jobs.
    const int ahead = std::min(workersAtOnce, files);
    TProcessRunner& processes = static_cast<TWorkerRunner&>(*runner).Workers();
    // The argument is worked out before the call, so the copies are made first and Prestart gets
    // the shortfall: with 4 jobs and 10 files ahead is 4, and if Prefork makes 3, one more worker
    // is started afresh.
    processes.Prestart(
        ahead - processes.Prefork(ahead, [&libraryFolder] { return RunWorker(libraryFolder); }));
  }
  if (!args.SameFolder) {
    std::error_code error;
    fs::create_directories(args.OutputDir, error);
    if (error || !fs::is_directory(args.OutputDir)) {
      std::cerr << "kestroconvert: cannot create the output folder '" << args.OutputDir
                << "': " << error.message() << "\n";
      return 1;
    }
  }
  if (watching)
    return Watch(args, batch, libraryFolder);

  // Declared before the session, which is given a pointer to it, and so destroyed after it.
  TConsoleReport report(args.Json, args.Quiet);
  // The session in Watch gets no journal path, so --resume concerns plain batches. The last
  // journal was read further up, before this session takes over its path.
  TBatchSession session(batch, journalPath);
  session.AddListener(&report);
  if (args.Resume)
    session.Restore(std::move(restored));
  else
    for (const std::string& file : args.Files)
      session.Add(file);

  // Declared after the session: gone before it.
  TSignalWatch signalWatch([&session] { session.Abandon(); });
  // A signal may already have come while files were being added; then nothing is started. One that
  // comes during Start may find nothing to stop yet, so Abandon is called again after it.
  if (!Interrupted && session.Start(std::move(runner))) {
    if (Interrupted) // came while the batch was being started
      session.Abandon();
    while (!session.Wait(std::chrono::milliseconds(100))) {
    }
  }
  report.EndOnce();
  // A journal that failed costs a later --resume, not this batch: it is reported and leaves the
  // exit status alone.
  if (!session.JournalError().empty() && !args.Quiet)
    std::cerr << "kestroconvert: " << session.JournalError() << "\n";
  // Tested before the failures, so an interrupted batch gives 130 even if jobs failed. 130 is 128
  // + 2, the shell's number for SIGINT; SIGTERM gives it too.
  if (Interrupted) {
    if (!args.Quiet)
      std::cout << report.LineStart() << "interrupted\n";
    return 130;
  }
  return report.Failures() ? 1 : 0;
}
