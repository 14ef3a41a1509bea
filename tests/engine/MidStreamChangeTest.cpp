// Sources whose picture size or audio layout changes in the middle: every
// picture and every sample after the change must come out as right as the
// ones before it.
#include "ConversionTestSupport.h"
#include "MediaReadBack.h"
#include "OutputTestSupport.h"

#include <gtest/gtest.h>

#include <array>

using namespace kestro;
using namespace kestro::test;

namespace {

struct TPictureCase {
  const char* Name;
  const char* Options;
  int CropTop, CropBottom, CropLeft, CropRight; // of each source picture
  int PadTop, PadBottom;                        // rows of the output picture
  bool Flipped;                                 // upside down ("vflip")
};

// What output picture `out` should show of the source picture `source`:
// cropped, flipped, scaled on its own into the unpadded part of the output.
TFramePtr Expected(const AVFrame* source, const AVFrame* out, const TPictureCase& c) {
  const int width = source->width - c.CropLeft - c.CropRight;
  const int height = source->height - c.CropTop - c.CropBottom;
  const uint8_t* planes[4] = {};
  int strides[4] = {};
  for (int p = 0; p < 3; ++p) {
    const int shift = p ? 1 : 0;
    const int top = c.Flipped ? (c.CropTop + height - 1) >> shift : c.CropTop >> shift;
    planes[p] = source->data[p] + ptrdiff_t(top) * source->linesize[p] + (c.CropLeft >> shift);
    strides[p] = c.Flipped ? -source->linesize[p] : source->linesize[p];
  }
  TFramePtr expected(avutil::av_frame_alloc());
  expected->format = AV_PIX_FMT_YUV420P;
  expected->width = out->width;
  expected->height = out->height - c.PadTop - c.PadBottom;
  EXPECT_GE(avutil::av_frame_get_buffer(expected.get(), 0), 0);
  TSwsPtr scaler(swscale::sws_getContext(width, height, AVPixelFormat(source->format),
                                         expected->width, expected->height, AV_PIX_FMT_YUV420P,
                                         SWS_BICUBIC, nullptr, nullptr, nullptr));
  EXPECT_TRUE(scaler);
  if (scaler)
    swscale::sws_scale(scaler.get(), planes, strides, 0, height, expected->data,
                       expected->linesize);
  return expected;
}

// Sign changes per second / 2 of `samples` between the two times.
double ToneHz(const std::vector<double>& samples, int rate, double from, double to) {
  int changes = 0;
  const size_t first = size_t(from * rate), last = std::min(samples.size(), size_t(to * rate));
  for (size_t i = first + 1; i < last; ++i)
    changes += (samples[i - 1] < 0) != (samples[i] < 0);
  return changes / 2.0 / (to - from);
}

class MidStreamChange : public ConversionTest {};

} // namespace

TEST_F(MidStreamChange, EveryPictureAfterASizeChangeIsTheSourcePicture) {
  const TPictureCase cases[] = {
      {"the header's size", "", 0, 0, 0, 0, 0, 0, false},
      {"scaled", "s=352x288", 0, 0, 0, 0, 0, 0, false},
      {"cropped", "croptop=16\ncropbottom=8\ncropleft=32\ns=320x240", 16, 8, 32, 0, 0, 0, false},
      {"padded", "s=320x208\npadtop=16\npadbottom=16", 0, 0, 0, 0, 16, 16, false},
      {"filtered", "vfilters=vflip", 0, 0, 0, 0, 0, 0, true},
      {"filtered and scaled", "s=352x288\nvfilters=vflip", 0, 0, 0, 0, 0, 0, true},
  };
  const std::vector<TFramePtr> source = DecodeFrames(Fixtures::MediaPath(Fixtures::SizeChangeTs));
  const int frames = Fixtures::ChangeFirstFrames + Fixtures::ChangeSecondFrames;
  ASSERT_EQ(int(source.size()), frames);
  ASSERT_EQ(source.back()->width, Fixtures::ChangeSecondWidth) << "the fixture changes size";
  for (const TPictureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TResult run = Convert(Fixtures::SizeChangeTs, std::string(c.Name) + ".mkv",
                                std::string("vcodec=mpeg4\nqscale=2\nan\n") + c.Options);
    ASSERT_TRUE(run.Finished) << run.Message;
    const std::vector<TFramePtr> output = DecodeFrames(run.Path);
    ASSERT_EQ(int(output.size()), frames);
    for (int i = 0; i < frames; ++i) {
      const AVFrame* out = output[size_t(i)].get();
      const TFramePtr expected = Expected(source[size_t(i)].get(), out, c);
      const double psnr = LumaPsnr(out, expected.get(), c.PadTop, expected->height);
      EXPECT_GT(psnr, 26.0) << "picture " << i << " of " << source[size_t(i)]->width << "x"
                            << source[size_t(i)]->height;
      if (psnr <= 26.0)
        break; // one picture says it
    }
  }
}

TEST_F(MidStreamChange, AudioKeepsItsTonesAcrossAChannelAndRateChange) {
  // Before the change a mono tone reaches both channels; after it each
  // channel carries its own tone.
  for (const char* options :
       {"acodec=pcm_s16le\nar=44100\nac=2", "acodec=pcm_s16le\nar=48000\nac=2",
        "acodec=pcm_s16le\nar=32000\nac=2"}) {
    SCOPED_TRACE(options);
    const TResult run = Convert(Fixtures::SizeChangeTs, "tones.wav", std::string("vn\n") + options);
    ASSERT_TRUE(run.Finished) << run.Message;
    const TFileSummary summary = ReadBack(run.Path);
    ASSERT_EQ(summary.Streams.size(), 1u);
    const int rate = summary.Streams[0].SampleRate;
    const auto channels = DecodeChannels(run.Path);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_NEAR(double(channels[0].size()) / rate, Fixtures::ChangeDurationSec, 0.1);
    const double change = double(Fixtures::ChangeFirstFrames) / Fixtures::ChangeFps;
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(side ? "right" : "left");
      EXPECT_NEAR(ToneHz(channels[size_t(side)], rate, 0.2, change - 0.2), Fixtures::ChangeLeftHz,
                  10);
      EXPECT_NEAR(
          ToneHz(channels[size_t(side)], rate, change + 0.2, Fixtures::ChangeDurationSec - 0.2),
          side ? Fixtures::ChangeRightHz : Fixtures::ChangeLeftHz, 20);
    }
  }
}

TEST_F(MidStreamChange, TheCustomHookDrawsOnEveryPictureAtItsSize) {
  struct TSeen {
    std::vector<std::pair<int, int>> Sizes;
    static void On(void* self, TCustomFFmpeg*, THookBitmap& bitmap, int, int64_t, bool& update,
                   bool&) {
      static_cast<TSeen*>(self)->Sizes.emplace_back(bitmap.Width, bitmap.Height);
      update = false;
    }
  } seen;
  const TResult run = Convert(Fixtures::SizeChangeTs, "hooked.mkv", "vcodec=mpeg4\nan", nullptr, -1,
                              [&](TCustomFFmpeg& e) {
                                e.SetCustomHookCallback({&TSeen::On, &seen});
                              });
  ASSERT_TRUE(run.Finished) << run.Message;
  const int frames = Fixtures::ChangeFirstFrames + Fixtures::ChangeSecondFrames;
  ASSERT_EQ(int(seen.Sizes.size()), frames);
  for (int i = 0; i < frames; ++i) {
    const bool first = i < Fixtures::ChangeFirstFrames;
    EXPECT_EQ(seen.Sizes[size_t(i)],
              std::make_pair(first ? Fixtures::ChangeFirstWidth : Fixtures::ChangeSecondWidth,
                             first ? Fixtures::ChangeFirstHeight : Fixtures::ChangeSecondHeight))
        << "picture " << i;
  }
}

// ---- A colour matrix that changes with the picture size --------------------

namespace {

// RGB of the pixel at (x, y) of a decoded 4:2:0 picture, read as players
// read it: by its tagged matrix and range, or, untagged, by the matrix its
// size implies (BT.709 above SD) in limited range.
std::array<double, 3> ShownRgb(const AVFrame* f, int x, int y) {
  const bool hd = f->height > 576 || f->width > 1024;
  const bool bt709 =
      f->colorspace == AVCOL_SPC_BT709 || (f->colorspace == AVCOL_SPC_UNSPECIFIED && hd);
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
  const bool full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P;
  const double luma = f->data[0][y * f->linesize[0] + x];
  const double cb = f->data[1][(y / 2) * f->linesize[1] + x / 2] - 128.0;
  const double cr = f->data[2][(y / 2) * f->linesize[2] + x / 2] - 128.0;
  const double yy = full ? luma : (luma - 16) * 255.0 / 219;
  const double u = full ? cb : cb * 255.0 / 224, v = full ? cr : cr * 255.0 / 224;
  const double r = yy + 2 * (1 - kr) * v, b = yy + 2 * (1 - kb) * u;
  return {r, (yy - kr * r - kb * b) / kg, b};
}

void ExpectRedAndWhite(const std::array<double, 3>& red, const std::array<double, 3>& white,
                       const std::string& where) {
  const std::array<double, 3> pureRed{255, 0, 0}, pureWhite{255, 255, 255};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(red[size_t(c)], pureRed[size_t(c)], 6) << where << " red, component " << c;
    EXPECT_NEAR(white[size_t(c)], pureWhite[size_t(c)], 6) << where << " white, component " << c;
  }
}

} // namespace

// HD pictures tagged BT.709 give way to SD ones tagged BT.601, each half red
// and half white in its own matrix. Every output picture, before and after
// the change, shows red and white as a player reads the output: whether the
// output keeps the matrix (Matroska, H.264) or leaves players to go by the
// size (MPEG-4 in AVI), through filters or not; and a hook sees them so too.
TEST_F(MidStreamChange, EveryPictureKeepsItsColoursAcrossAMatrixChange) {
  using namespace Fixtures;
  const int pictures = ColourFirstPictures + ColourSecondPictures;
  struct TSeen {
    std::vector<std::array<double, 3>> Left, Right;
    static void On(void* self, TCustomFFmpeg*, THookBitmap& bitmap, int, int64_t, bool& update,
                   bool&) {
      auto* seen = static_cast<TSeen*>(self);
      const uint8_t* row = bitmap.Row(bitmap.Height / 2);
      for (auto [x, into] : {std::pair{bitmap.Width / 4, &seen->Left},
                             std::pair{3 * bitmap.Width / 4, &seen->Right}}) {
        const uint8_t* bgr = row + 3 * x;
        into->push_back({double(bgr[2]), double(bgr[1]), double(bgr[0])});
      }
      update = true; // and back through the same matrix
    }
  };
  struct TCase {
    const char* Name;
    const char* Options;
    bool Hooked;
  } cases[] = {
      {"hd.mkv", "vcodec=libx264\npreset=ultrafast", false},
      {"sd.mkv", "vcodec=mpeg4\ns=352x288\nqscale=2", false},
      {"sd.avi", "vcodec=mpeg4\ns=352x288\nqscale=2", false},
      {"hd.avi", "vcodec=mpeg4\nqscale=2", false},
      {"filtered.avi", "vcodec=mpeg4\ns=352x288\nqscale=2\nvfilters=vflip", false},
      {"hooked.avi", "vcodec=mpeg4\ns=352x288\nqscale=2", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSeen seen;
    const TResult run =
        Convert(ColourChangeTs, c.Name, c.Options, nullptr, -1, [&](TCustomFFmpeg& e) {
          if (c.Hooked)
            e.SetCustomHookCallback({&TSeen::On, &seen});
        });
    ASSERT_TRUE(run.Finished) << run.Message;
    const std::vector<TFramePtr> frames = DecodeFrames(run.Path);
    ASSERT_EQ(int(frames.size()), pictures);
    for (int i = 0; i < pictures; i += ColourFirstPictures / 2) {
      const AVFrame* f = frames[size_t(i)].get();
      ASSERT_EQ(f->format, AV_PIX_FMT_YUV420P);
      ExpectRedAndWhite(ShownRgb(f, f->width / 4, f->height / 2),
                        ShownRgb(f, 3 * f->width / 4, f->height / 2),
                        "picture " + std::to_string(i));
    }
    if (!c.Hooked)
      continue;
    ASSERT_EQ(int(seen.Left.size()), pictures);
    for (int i = 0; i < pictures; i += ColourFirstPictures / 2)
      ExpectRedAndWhite(seen.Left[size_t(i)], seen.Right[size_t(i)],
                        "hooked picture " + std::to_string(i));
  }
}
