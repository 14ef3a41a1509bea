/*
 * Feeds decoded pictures one at a time to the engine's PrepareVideoFrame and looks at the pixels
 * afterwards. Hooks may draw through a callback or a loaded module, and the engine decides for
 * each picture whether the drawing is kept, dropped or ends hooking. The drawings fall on one
 * fixed spot, so reading a single luma sample tells whether they arrived. The engine carries the
 * frame number, hook action and time range from picture to picture, so order matters within a
 * test.
 */
#include "EngineTestSupport.h"
#include "FixtureMedia.h"
#include "FrameHook.h"
#include "TranscodeRun.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kestro;
using namespace kestro::test;

namespace {

// Decodes the pictures of a test file one by one.
class TPictureSource {
public:
  explicit TPictureSource(const char* name) {
    avformat::avformat_open_input(&Format, Fixtures::MediaPath(name).c_str(), nullptr, nullptr);
    avformat::avformat_find_stream_info(Format, nullptr);
    Stream = avformat::av_find_best_stream(Format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodecParameters* par = Format->streams[Stream]->codecpar;
    Decoder.reset(avcodec::avcodec_alloc_context3(avcodec::avcodec_find_decoder(par->codec_id)));
    avcodec::avcodec_parameters_to_context(Decoder.get(), par);
    avcodec::avcodec_open2(Decoder.get(), nullptr, nullptr);
  }
  ~TPictureSource() { avformat::avformat_close_input(&Format); }
  // The next picture, owned by the source until the next call.
  AVFrame* Next() {
    avutil::av_frame_unref(Frame.get());
    // Asks the decoder first and reads on only when it has nothing to give, since one packet need
    // not yield one picture. Packets of other streams are skipped, but still released. Returns
    // null when the file has no more packets.
    while (avcodec::avcodec_receive_frame(Decoder.get(), Frame.get()) < 0) {
      if (avformat::av_read_frame(Format, Packet.get()) < 0)
        return nullptr;
      if (Packet->stream_index == Stream)
        avcodec::avcodec_send_packet(Decoder.get(), Packet.get());
      avcodec::av_packet_unref(Packet.get());
    }
    return Frame.get();
  }

private:
  AVFormatContext* Format = nullptr;
  int Stream = 0;
  TCodecContextPtr Decoder;
  TFramePtr Frame{avutil::av_frame_alloc()};
  TPacketPtr Packet{avcodec::av_packet_alloc()};
};

// A copy of the luma plane, to compare pictures.
std::vector<uint8_t> Luma(const AVFrame* f) {
  std::vector<uint8_t> rows;
  for (int y = 0; y < f->height; ++y)
    rows.insert(rows.end(), f->data[0] + y * f->linesize[0],
                f->data[0] + y * f->linesize[0] + f->width);
  return rows;
}

class Hooks : public ::testing::Test {
protected:
  void SetUp() override {
    LoadLibrariesOrFail();
    E.Reset();
    Recorder.Attach(E);
    // Created here and not as a plain member, because its constructor already calls the libraries
    // loaded above.
    Source = std::make_unique<TPictureSource>("small_176x144.avi");
  }
  TCustomFFmpeg E;
  TRecorder Recorder;
  TInputStreamState Input;
  std::unique_ptr<TPictureSource> Source;
};

// A white 20x10 box at (10, 10), drawn on the BGR picture.
void DrawBox(THookBitmap& bitmap) {
  // Three bytes per pixel: each row is filled from byte 30 for 60 bytes, which is x 10 to 29.
  for (int y = 10; y < 20; ++y)
    std::memset(bitmap.Row(y) + 10 * 3, 255, 20 * 3);
}

struct THookScript {
  int Calls = 0;
  // Pictures are numbered from 1, so 0 means no stop.
  int StopAt = 0; // set stop on this picture
  bool Update = true;
  bool Throw = false;
  std::vector<int> Numbers;
};

void ScriptedHook(void* context, TCustomFFmpeg*, THookBitmap& bitmap, int frameNumber, int64_t,
                  bool& update, bool& stop) {
  auto* s = static_cast<THookScript*>(context);
  ++s->Calls;
  s->Numbers.push_back(frameNumber);
  DrawBox(bitmap);
  update = s->Update;
  if (frameNumber == s->StopAt)
    stop = true;
  // Thrown last, with the box already drawn and `update` set, so the test can tell that the engine
  // drops a finished drawing.
  if (s->Throw)
    throw std::runtime_error("brush broke");
}

int BoxLuma(const AVFrame* f) {
  // Column 20, row 15: well inside the box of x 10 to 29 and y 10 to 19, away from edges that
  // colour conversion may blur.
  return f->data[0][15 * f->linesize[0] + 20];
}

} // namespace

TEST_F(Hooks, WithoutHooksThePictureIsUntouched) {
  AVFrame* picture = Source->Next();
  uint8_t* original = picture->data[0];
  E.PrepareVideoFrame(Input, picture);
  // The same plane pointer shows that no copy was made, which equal pixels would not.
  EXPECT_EQ(picture->data[0], original);
  E.PrepareVideoFrame(Input, Source->Next());
  // Pictures are counted even when there is nothing to call.
  EXPECT_EQ(E.GetHookState().HookFrameNumber, 2);
  EXPECT_EQ(E.GetHookState().HookBuffer, nullptr);
}

TEST_F(Hooks, DeinterlacingReplacesThePictureWithAFilteredCopy) {
  E.SetOption("deinterlace", "");
  AVFrame* picture = Source->Next();
  // Copied beforehand, because the frame's data pointers are redirected to the hook buffer by the
  // call.
  const std::vector<uint8_t> before = Luma(picture);
  E.PrepareVideoFrame(Input, picture);
  EXPECT_EQ(picture->data[0], E.GetHookState().HookBuffer.get());
  const std::vector<uint8_t> after = Luma(picture);
  const int w = picture->width;
  int oddRowsChanged = 0;
  for (int y = 0; y < picture->height; ++y) {
    const bool same =
        std::equal(before.begin() + y * w, before.begin() + (y + 1) * w, after.begin() + y * w);
    // Even rows must be kept exactly. Odd rows are filtered, but where the picture is flat the
    // result can equal the source, so one changed row is enough.
    if (y % 2 == 0)
      EXPECT_TRUE(same) << "row " << y;
    else
      oddRowsChanged += same ? 0 : 1;
  }
  EXPECT_GT(oddRowsChanged, 0);
}

TEST_F(Hooks, CustomHookDrawingIsTakenBackOnlyWithUpdate) {
  for (bool update : {true, false}) {
    // A new engine and source for each pass, so both judge the same first picture with no state
    // from the other.
    TCustomFFmpeg e;
    e.Reset();
    THookScript script;
    script.Update = update;
    e.SetCustomHookCallback({&ScriptedHook, &script});
    TPictureSource pictures("small_176x144.avi");
    AVFrame* picture = pictures.Next();
    const int before = BoxLuma(picture);
    e.PrepareVideoFrame(Input, picture);
    EXPECT_EQ(script.Calls, 1);
    if (update)
      EXPECT_GT(BoxLuma(picture), 230) << "the white box reaches the picture";
    else
      EXPECT_NEAR(BoxLuma(picture), before, 3) << "the picture stays as decoded";
  }
}

TEST_F(Hooks, StopKeepsTheLastDrawingAndEndsHooking) {
  THookScript script;
  script.StopAt = 10;
  E.SetCustomHookCallback({&ScriptedHook, &script});
  AVFrame* tenth = nullptr;
  int tenthLuma = 0;
  for (int i = 1; i <= 15; ++i) {
    AVFrame* picture = Source->Next();
    E.PrepareVideoFrame(Input, picture);
    if (i == 10) {
      tenth = picture;
      // Read at once: the source reuses one frame, and the next call to Next releases these
      // pixels.
      tenthLuma = BoxLuma(picture);
    }
  }
  ASSERT_NE(tenth, nullptr);
  EXPECT_GT(tenthLuma, 230);
  // Fifteen pictures go in, and the script is called for 1 to 10 only. The tenth still shows its
  // box, so stop takes effect after the drawing is taken back.
  EXPECT_EQ(script.Calls, 10);
  EXPECT_FALSE(E.GetCustomHookCallback());
  EXPECT_EQ(E.GetHookState().HookAction, haStop);
}

TEST_F(Hooks, AThrowingHookIsLoggedAndItsDrawingDropped) {
  THookScript script;
  script.Throw = true;
  E.SetCustomHookCallback({&ScriptedHook, &script});
  AVFrame* picture = Source->Next();
  const int before = BoxLuma(picture);
  E.PrepareVideoFrame(Input, picture);
  EXPECT_TRUE(Recorder.Logged("Error occurs OnCustomHook: brush broke"));
  EXPECT_NEAR(BoxLuma(picture), before, 3);
  EXPECT_TRUE(E.GetCustomHookCallback()) << "only stop ends hooking";
}

namespace {

// The box module, loaded as "vhook" loads it, drawing with luma 1 over the
// spot BoxLuma reads (the test pictures are never that dark there).
constexpr int BoxGray = 1;
void UseBoxModule(TCustomFFmpeg& e) {
  e.SetOption("vhook", std::string(KESTRO_HOOK_DIR) + "/box.so 10 10 20 10 " +
                           std::to_string(BoxGray));
}

// Fresh pictures at `times`, each prepared by `e`; the times of those the
// module drew on.
std::vector<int64_t> DrawnAt(TCustomFFmpeg& e, TInputStreamState& input, TPictureSource& source,
                             const std::vector<int64_t>& times) {
  std::vector<int64_t> drawn;
  for (int64_t pts : times) {
    AVFrame* picture = source.Next();
    EXPECT_NE(picture, nullptr);
    if (!picture)
      break;
    // Makes sure the spot is not that dark already, or a match below would not prove that the
    // module drew.
    EXPECT_NE(BoxLuma(picture), BoxGray);
    input.Pts = pts;
    e.PrepareVideoFrame(input, picture);
    if (BoxLuma(picture) == BoxGray)
      drawn.push_back(pts);
  }
  return drawn;
}

} // namespace

// 3000000 and 6500000 fall inside a range; 1000000 and 5000000 lie outside but leave hooking on.
// 7500000 is past the last range and ends it, so the second 3000000 gets no drawing although it is
// inside the first range.
TEST_F(Hooks, TimeRangesGateTheModules) {
  UseBoxModule(E);
  E.SetHookTimeRanges({{2000000, 4000000}, {6000000, 7000000}});
  EXPECT_EQ(DrawnAt(E, Input, *Source,
                    {1000000, 3000000, 5000000, 6500000, 7500000, 8000000, 3000000}),
            (std::vector<int64_t>{3000000, 6500000}));
  EXPECT_EQ(E.GetHookState().HookAction, haStop);
  EXPECT_TRUE(E.GetSettings().FrameHooksInUse) << "the run leaves the settings as they were made";
  // The pictures moved on to the second range; new ranges start at their first.
  EXPECT_EQ(E.GetHookRangeIndex(), 1);
  E.SetHookTimeRanges({{1, 2}});
  EXPECT_EQ(E.GetHookRangeIndex(), 0);
}

TEST_F(Hooks, BeforeHookAnswerDecidesEachPicture) {
  UseBoxModule(E);
  // Static because the callback is a lambda without captures. Both variables are set anew on the
  // next lines, so repeating the test in one process starts from the first answer.
  static std::vector<THookAction> answers;
  answers = {haContinue, haIgnore, haContinue, haStop, haContinue};
  static size_t next;
  next = 0;
  E.SetBeforeHookCallback(
      {[](void*, TCustomFFmpeg*, int64_t, THookAction& action) { action = answers[next++]; },
       nullptr});
  // Time 2 is skipped by haIgnore, yet 3 is drawn again; haStop at 4 also covers 5.
  EXPECT_EQ(DrawnAt(E, Input, *Source, {1, 2, 3, 4, 5}), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(next, 4u) << "after haStop the callback is not asked again";
}
