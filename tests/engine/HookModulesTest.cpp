// Frame hook modules: loading, binding, configuring, calling and releasing,
// through LoadHookModule and through the "vhook" option.
#include "EngineTestSupport.h"
#include "FrameHook.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

using namespace kestro;
using namespace kestro::test;

namespace {

std::string HookPath(const std::string& name) {
  return std::string(KESTRO_HOOK_DIR) + "/" + name;
}

// What the probe modules export besides the three entry points.
struct TProbe {
  // These stay null when the library is not loaded, so the tests assert on Counts before they use
  // a probe.
  void (*Counts)(int*, int*, int*) = nullptr;
  int (*ArgumentCount)() = nullptr;
  const char* (*Argument)(int) = nullptr;

  // RTLD_NOLOAD never loads the library, it only finds one that is already in the process, so a
  // probe has to be made after the module was loaded. The functions found here remain callable
  // only as long as something else keeps the library mapped.
  explicit TProbe(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
      return; // not loaded (yet)
    Counts = reinterpret_cast<decltype(Counts)>(dlsym(handle, "ProbeCounts"));
    ArgumentCount = reinterpret_cast<decltype(ArgumentCount)>(dlsym(handle, "ProbeArgumentCount"));
    Argument = reinterpret_cast<decltype(Argument)>(dlsym(handle, "ProbeArgument"));
    dlclose(handle); // drops only the reference taken here
  }
  int Configures() const { return Count(0); }
  int Processes() const { return Count(1); }
  int Releases() const { return Count(2); }
  // Copies the words out, so the result stays valid when the module is configured again. A module
  // loaded several times has one copy of its globals, and the words read are the ones it holds at
  // that moment.
  std::vector<std::string> Arguments() const {
    std::vector<std::string> words;
    for (int i = 0; i < ArgumentCount(); ++i)
      words.emplace_back(Argument(i));
    return words;
  }

private:
  // The module reports its three counters together, and `which` picks one: 0 configures, 1
  // processes, 2 releases. Calls through Counts without a check, so the probe must have found its
  // library.
  int Count(int which) const {
    int counts[3] = {};
    Counts(&counts[0], &counts[1], &counts[2]);
    return counts[which];
  }
};

// The libraries' log lines while a test runs.
std::vector<std::string>* CapturedLines = nullptr;

// Stores each message as "level:text" with the newline it came with, so a panic message, level 0,
// reads "0:Failed to ...\n". Text beyond 1023 characters is cut by vsnprintf. While CapturedLines
// is null the message is dropped.
void CaptureLog(void*, int level, const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof(line), format, args);
  if (CapturedLines)
    CapturedLines->push_back(std::to_string(level) + ":" + line);
}

// Gives each test its own module list and a fresh engine. The log callback is a plain function
// without access to the fixture, so it reaches LogLines through the global CapturedLines.
class HookModules : public ::testing::Test {
protected:
  void SetUp() override {
    LoadLibrariesOrFail();
    Engine.Reset();
    CapturedLines = &LogLines;
    avutil::av_log_set_callback(&CaptureLog);
  }
  // Modules go first, while their log lines are still captured. The default callback must be back
  // before the fixture and its LogLines are destroyed, or a later message would be written into a
  // dead vector.
  void TearDown() override {
    UnloadHookModules(&List);
    avutil::av_log_set_callback(avutil::av_log_default_callback);
    CapturedLines = nullptr;
  }

  // Takes the words by value because argv needs writable characters. The array ends in a null
  // pointer that is not counted, as in main, so an empty list of words passes a count of 0. The
  // strings live only until LoadHookModule returns.
  int Load(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    return LoadHookModule(&List, int(words.size()), argv.data());
  }
  int ListLength() const {
    int n = 0;
    for (THookModule* node = List; node; node = node->Next)
      ++n;
    return n;
  }
  // Compares whole lines, so level, text and final newline all have to match.
  bool LoggedAtPanicLevel(const std::string& text) const {
    return std::find(LogLines.begin(), LogLines.end(), "0:" + text + "\n") != LogLines.end();
  }

  TCustomFFmpeg Engine;
  THookModule* List = nullptr;
  std::vector<std::string> LogLines;
};

// A small YUV 4:2:0 picture with every byte numbered.
struct TPicture {
  static constexpr int Width = 8, Height = 6;
  // Chroma is halved both ways: 4 x 3 samples give the 12 bytes of U and of V.
  std::vector<uint8_t> Y = std::vector<uint8_t>(Width * Height), U = std::vector<uint8_t>(12),
                       V = std::vector<uint8_t>(12);
  // Points into this object's own vectors. A copied TPicture would still point at the vectors of
  // its source, so the tests build each picture separately.
  KestroHookPicture Planes{};
  TPicture() {
    // Y holds 0 to 47, U 100 to 111 and V 200 to 211. No value occurs twice, so a byte written to
    // the wrong place or plane shows up.
    for (size_t i = 0; i < Y.size(); ++i)
      Y[i] = uint8_t(i);
    for (size_t i = 0; i < U.size(); ++i) {
      U[i] = uint8_t(100 + i);
      V[i] = uint8_t(200 + i);
    }
    Planes.data[0] = Y.data();
    Planes.data[1] = U.data();
    Planes.data[2] = V.data();
    // Rows follow each other without padding, which lets the tests index a sample as y * width +
    // x.
    Planes.linesize[0] = Width;
    Planes.linesize[1] = Planes.linesize[2] = Width / 2;
  }
};

} // namespace

// Runs all cases against one list, so a failed load must also leave the modules loaded before it
// alone. The two noConfigure rows differ only in the argument: a module without Configure loads
// when it gets none and is refused when it gets one.
TEST_F(HookModules, ResultCodesAndLogLines) {
  const std::string full = HookPath("testhook_full.so");
  const std::string noConfigure = HookPath("testhook_noconfigure.so");
  const std::string failing = HookPath("testhook_failconfigure.so");
  // A library without hook entry points at all.
  const std::string notAHook = HookPath("helped/libkestro_hookhelper.so.1");
  const std::string missing = HookPath("nosuch.so");
  struct Case {
    std::vector<std::string> Words;
    int Result;
    // An empty text means that the log is not checked for this case.
    std::string Logged;
  } cases[] = {
      {{}, -2, ""},
      {{missing}, -1, ""},
      {{notAHook}, -2, "Failed to find Process entrypoint in " + notAHook},
      {{noConfigure, "arg"}, -2, "Failed to find Configure entrypoint in " + noConfigure},
      {{failing}, -22, "Failed to Configure " + failing},
      {{failing, "1"}, -22, "Failed to Configure " + failing},
      {{noConfigure}, 0, ""},
      {{full}, 0, ""},
      {{full, "1", "2"}, 0, ""},
  };
  // Counts the successes so far, which reaches 3 after the last row.
  int added = 0;
  for (const Case& c : cases) {
    LogLines.clear();
    EXPECT_EQ(Load(c.Words), c.Result) << (c.Words.empty() ? "" : c.Words[0]);
    if (!c.Logged.empty()) {
      EXPECT_TRUE(LoggedAtPanicLevel(c.Logged)) << c.Logged;
    }
    // Only successes join the list.
    added += c.Result == 0;
    EXPECT_EQ(ListLength(), added);
  }
  // The loader's own text for a file it cannot open.
  LogLines.clear();
  Load({missing});
  // Exactly one line, of whatever level, is expected for a file that cannot be opened.
  ASSERT_EQ(LogLines.size(), 1u);
  EXPECT_NE(LogLines[0].find("nosuch.so"), std::string::npos) << LogLines[0];
}

TEST_F(HookModules, AModuleIsLoadedOnceAndFoundWhateverTheCase) {
  const std::string full = HookPath("testhook_full.so");
  ASSERT_EQ(Load({full, "1"}), 0);
  ASSERT_EQ(Load({full, "2"}), 0);
  ASSERT_EQ(ListLength(), 2);
  // Equal function addresses mean that both nodes use the same loaded library.
  EXPECT_EQ(List->Process, List->Next->Process);
  EXPECT_NE(List->Context, List->Next->Context); // each node configured on its own
  // No file of that spelling exists: only the cache can answer.
  std::string shouted = "TESTHOOK_FULL.SO";
  // Only the file name is in capitals, the folder keeps its spelling.
  ASSERT_EQ(Load({HookPath(shouted)}), 0);
  EXPECT_EQ(List->Next->Next->Process, List->Process);
}

TEST_F(HookModules, ModulesRunInOrderAndAreReleasedOnce) {
  const std::string full = HookPath("testhook_full.so");
  const std::string noRelease = HookPath("testhook_norelease.so");
  ASSERT_EQ(Load({full, "1"}), 0);
  ASSERT_EQ(Load({noRelease, "2"}), 0);
  ASSERT_EQ(Load({full, "3"}), 0);
  // The probes come after the loads, since they find only loaded libraries.
  const TProbe first(full), second(noRelease);
  ASSERT_NE(first.Counts, nullptr);
  // The counters belong to the library and may already include calls from earlier tests in this
  // process, so only differences are compared.
  const int processes = first.Processes(), releases = first.Releases();
  const int otherProcesses = second.Processes();

  TPicture picture;
  picture.Y[0] = 0;
  ApplyHookModules(List, &picture.Planes, AV_PIX_FMT_YUV420P, TPicture::Width, TPicture::Height, 0);
  // The digits of 123 are the arguments 1, 2 and 3 in load order, so the value shows the sequence
  // of the calls and not only their number.
  EXPECT_EQ(picture.Y[0], 123);
  EXPECT_EQ(first.Processes(), processes + 2);
  EXPECT_EQ(second.Processes(), otherProcesses + 1);

  // The module without Release is freed without a call.
  UnloadHookModules(&List);
  EXPECT_EQ(List, nullptr);
  // Two of the three nodes share this library, and each of them is released. The probe is used
  // after the list is gone, which relies on the library staying mapped.
  EXPECT_EQ(first.Releases(), releases + 2);
}

TEST_F(HookModules, AModulesFolderIsSearchedForItsLibraries) {
  const std::string helped = HookPath("helped/testhook_helped.so");
  // Another test may have loaded the helper by its path already. The loader would then satisfy the
  // dependency from memory, and the plain dlopen below would prove nothing, so it is skipped.
  if (!dlopen("libkestro_hookhelper.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    // Without the engine's help the loader cannot find the helper.
    void* plain = dlopen(helped.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_EQ(plain, nullptr);
    if (plain)
      dlclose(plain);
  }
  ASSERT_EQ(Load({helped}), 0) << (LogLines.empty() ? "" : LogLines.back());
  TPicture picture;
  picture.Y[0] = 0;
  ApplyHookModules(List, &picture.Planes, AV_PIX_FMT_YUV420P, TPicture::Width, TPicture::Height, 0);
  EXPECT_EQ(picture.Y[0], 7); // the helper's answer
}

// With a "|" in the value, only that character separates and spaces stay inside a word. Without
// one, spaces separate. Empty pieces are dropped in both forms, so "||x|" adds the single word
// "x".
TEST_F(HookModules, VhookSplitsItsValueIntoModuleAndArguments) {
  const std::string full = HookPath("testhook_full.so");
  struct Case {
    std::string Value;
    std::vector<std::string> Words;
  } cases[] = {
      {full + "|first arg|1 2", {full, "first arg", "1 2"}},
      {full + " first  arg 1 2 ", {full, "first", "arg", "1", "2"}},
      {full + "||x|", {full, "x"}},
  };
  for (const Case& c : cases) {
    // Adds a module to the engine's own list, not to the fixture's List. The modules of all rows
    // stay loaded until the Reset at the end.
    Engine.SetOption("vhook", c.Value);
    const TProbe probe(full);
    ASSERT_NE(probe.Counts, nullptr);
    // Read after the option returned: the module may keep argv.
    EXPECT_EQ(probe.Arguments(), c.Words) << c.Value;
  }
  EXPECT_TRUE(Engine.GetSettings().FrameHooksInUse);

  // The module name and at most 62 arguments.
  std::string many = full;
  for (int i = 0; i < 70; ++i)
    many += " " + std::to_string(i);
  Engine.SetOption("vhook", many);
  const std::vector<std::string> words = TProbe(full).Arguments();
  // Of 71 words, 63 are kept: the module name and the arguments "0" to "61".
  ASSERT_EQ(words.size(), 63u);
  EXPECT_EQ(words.back(), "61");

  // Releasing the engine's resources lets every module go.
  const int releases = TProbe(full).Releases();
  Engine.Reset();
  EXPECT_EQ(Engine.GetSettings().FirstHookModule, nullptr);
  // Three rows and the long value loaded the module four times, so four releases are due.
  EXPECT_EQ(TProbe(full).Releases(), releases + 4);
}

// The message repeats the whole option value, arguments included, and a refused value must leave
// neither a module nor the in-use flag behind.
TEST_F(HookModules, VhookFailuresNameTheValue) {
  const std::string values[] = {HookPath("nosuch.so") + " 1", HookPath("testhook_failconfigure.so"),
                                ""};
  for (const std::string& value : values) {
    try {
      Engine.SetOption("vhook", value);
      ADD_FAILURE() << value;
    } catch (const FFMpegException& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to add video hook function: " + value);
    }
  }
  EXPECT_FALSE(Engine.GetSettings().FrameHooksInUse);
  EXPECT_EQ(Engine.GetSettings().FirstHookModule, nullptr);
}

TEST_F(HookModules, InvertTurnsEveryColourPlaneIntoItsNegative) {
  ASSERT_EQ(Load({HookPath("invert.so")}), 0);
  TPicture picture;
  // Numbered exactly like `picture`, so it serves as the untouched reference.
  const TPicture original;
  ApplyHookModules(List, &picture.Planes, AV_PIX_FMT_YUV420P, TPicture::Width, TPicture::Height, 0);
  for (size_t i = 0; i < picture.Y.size(); ++i)
    EXPECT_EQ(picture.Y[i], 255 - original.Y[i]);
  for (size_t i = 0; i < picture.U.size(); ++i) {
    EXPECT_EQ(picture.U[i], 255 - original.U[i]);
    EXPECT_EQ(picture.V[i], 255 - original.V[i]);
  }
  // Packed RGB with alpha: colours invert, alpha stays.
  uint8_t rgba[2 * 4] = {10, 20, 30, 255, 0, 0, 0, 128};
  KestroHookPicture packed{};
  packed.data[0] = rgba;
  // One row of two pixels at 4 bytes each. For the first pixel 10, 20, 30 become 245, 235, 225
  // while its alpha of 255 stays.
  packed.linesize[0] = 8;
  ApplyHookModules(List, &packed, AV_PIX_FMT_RGBA, 2, 1, 0);
  EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 8),
            (std::vector<uint8_t>{245, 235, 225, 255, 255, 255, 255, 128}));
}

TEST_F(HookModules, BoxFillsItsRectangleOnly) {
  // x 2, y 2, 4 wide, 2 high, gray 200.
  ASSERT_EQ(Load({HookPath("box.so"), "2", "2", "4", "2", "200"}), 0);
  TPicture picture;
  const TPicture original;
  ApplyHookModules(List, &picture.Planes, AV_PIX_FMT_YUV420P, TPicture::Width, TPicture::Height, 0);
  for (int y = 0; y < TPicture::Height; ++y)
    for (int x = 0; x < TPicture::Width; ++x) {
      // The right and bottom edges are exclusive: x 2 plus width 4 covers columns 2 to 5, y 2 plus
      // height 2 covers rows 2 and 3.
      const bool inside = x >= 2 && x < 6 && y >= 2 && y < 4;
      const size_t i = size_t(y * TPicture::Width + x);
      EXPECT_EQ(picture.Y[i], inside ? 200 : original.Y[i]) << x << "," << y;
    }
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      // The rectangle halved for chroma: columns 1 and 2 of row 1. There U and V become 128, the
      // neutral value, which makes the box gray.
      const bool inside = x >= 1 && x < 3 && y == 1;
      const size_t i = size_t(y * 4 + x);
      EXPECT_EQ(picture.U[i], inside ? 128 : original.U[i]) << x << "," << y;
      EXPECT_EQ(picture.V[i], inside ? 128 : original.V[i]) << x << "," << y;
    }
  // Wrong arguments are a failed Configure.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{HookPath("box.so"), "1", "2", "3"},
        std::vector<std::string>{HookPath("box.so"), "1", "2", "3", "4", "300"},
        std::vector<std::string>{HookPath("box.so"), "a", "2", "3", "4", "5"}})
    EXPECT_EQ(Load(words), -22);
}
