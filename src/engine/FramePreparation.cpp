// Every decoded picture passes here first: an optional deinterlaced private
// copy, the custom hook drawing on a 24-bit picture, and the hook modules.
#include "EngineText.h"
#include "FFmpeg.h"
#include "FrameHook.h"
#include "PictureScaler.h"

#include <cstring>

namespace kestro {

namespace {

// A picture as plane pointers and row lengths.
struct TPlanes {
  uint8_t* Data[4] = {};
  int Linesize[4] = {};
};

// Vertical low-pass over the lines of the second field (-1 4 2 4 -1)/8,
// the classic in-picture deinterlacer: one picture in, one out, no delay.
bool DeinterlacePlanes(TPlanes& dst, const AVFrame* src, AVPixelFormat format, int w, int h) {
  switch (format) {
  case AV_PIX_FMT_YUV420P:
  case AV_PIX_FMT_YUVJ420P:
  case AV_PIX_FMT_YUV422P:
  case AV_PIX_FMT_YUVJ422P:
  case AV_PIX_FMT_YUV444P:
  case AV_PIX_FMT_YUVJ444P:
  case AV_PIX_FMT_YUV411P:
  case AV_PIX_FMT_GRAY8:
    break;
  default:
    return false;
  }
  if ((w & 3) || (h & 3))
    return false;
  const AVPixFmtDescriptor* desc = avutil::av_pix_fmt_desc_get(format);
  for (int plane = 0; plane < 3 && src->data[plane]; ++plane) {
    const int pw = plane ? -((-w) >> desc->log2_chroma_w) : w;
    const int ph = plane ? -((-h) >> desc->log2_chroma_h) : h;
    for (int y = 0; y < ph; ++y) {
      const uint8_t* line = src->data[plane] + ptrdiff_t(y) * src->linesize[plane];
      uint8_t* out = dst.Data[plane] + ptrdiff_t(y) * dst.Linesize[plane];
      if ((y & 1) == 0 || y < 2 || y + 2 >= ph) {
        std::memcpy(out, line, size_t(pw));
        continue;
      }
      const ptrdiff_t stride = src->linesize[plane];
      for (int x = 0; x < pw; ++x) {
        const int v = (-line[x - 2 * stride] + 4 * line[x - stride] + 2 * line[x] +
                       4 * line[x + stride] - line[x + 2 * stride] + 4) >>
                      3;
        out[x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return true;
}

// Grows an engine-owned picture buffer; false when it cannot be had.
bool Reserve(TAvBytesPtr& buffer, int& capacity, int size) {
  if (size <= 0)
    return false;
  if (buffer && capacity >= size)
    return true;
  buffer.reset(static_cast<uint8_t*>(avutil::av_malloc(size_t(size))));
  capacity = buffer ? size : 0;
  return bool(buffer);
}

} // namespace

// The hook step of one engine's picture stage: every decoded picture, in
// turn, on the thread that decodes.
class THookStep {
public:
  explicit THookStep(TCustomFFmpeg& engine) : e(engine) {}

  void Take(TInputStreamState& input, AVFrame* picture) {
    ++e.Hooks.HookFrameNumber;
    const int64_t pts = input.Pts;
    DecideHookAction(pts);
    TPlanes working;
    bool copied = false;
    if (!WorkingPlanes(picture, working, copied))
      return;
    if (e.CustomHookCallback) {
      RunCustomHook(picture, working, pts);
    } else if (e.Hooks.ModulesOn(e.Settings) && e.Hooks.HookAction == haContinue) {
      KestroHookPicture hookPicture{};
      for (int i = 0; i < 4; ++i) {
        hookPicture.data[i] = working.Data[i];
        hookPicture.linesize[i] = working.Linesize[i];
      }
      ApplyHookModules(e.Settings.FirstHookModule, &hookPicture, AVPixelFormat(picture->format),
                       picture->width, picture->height, pts);
    }
    if (copied)
      for (int i = 0; i < 4; ++i) {
        picture->data[i] = working.Data[i];
        picture->linesize[i] = working.Linesize[i];
      }
  }

private:
  // Whether the hooks act on the picture at `pts`: the before-hook callback
  // decides, or else the hook time ranges.
  void DecideHookAction(int64_t pts) {
    if (e.CustomHookCallback || !e.Hooks.ModulesOn(e.GetSettings()))
      return;
    if (e.BeforeHookCallback) {
      try {
        e.BeforeHookCallback.Func(e.BeforeHookCallback.Context, &e, pts, e.Hooks.HookAction);
      } catch (const std::exception& error) {
        e.Log(llError, std::string("Error occurs OnBeforeHook: ") + error.what());
        e.Hooks.HookAction = haStop;
      }
      if (e.Hooks.HookAction == haStop)
        e.Hooks.ModulesStopped = true;
    } else if (e.GetSettings().HookRangeCount > 0) {
      e.Hooks.HookAction = haIgnore;
      for (int i = e.Hooks.HookRangeIndex; i < e.GetSettings().HookRangeCount; ++i) {
        const THookTimeRange& range = e.GetSettings().HookTimeRanges[i];
        if (range.Start <= pts && pts <= range.End) {
          e.Hooks.HookRangeIndex = i;
          e.Hooks.HookAction = haContinue;
          break;
        }
        if (i == e.GetSettings().HookRangeCount - 1 && range.End < pts) {
          e.Hooks.HookAction = haStop;
          e.Hooks.ModulesStopped = true;
        }
      }
    }
  }

  // The planes the hooks work on: the engine's private copy (deinterlaced when
  // asked) when anything will change the picture, else the picture's own.
  // `copied` says which; false when the copy's buffer cannot be had.
  bool WorkingPlanes(const AVFrame* picture, TPlanes& working, bool& copied) {
    const AVPixelFormat format = AVPixelFormat(picture->format);
    const int w = picture->width, h = picture->height;
    copied = false;
    if (e.GetSettings().Deinterlace || e.CustomHookCallback ||
        (e.Hooks.ModulesOn(e.GetSettings()) && e.Hooks.HookAction == haContinue)) {
      const int size = avutil::av_image_get_buffer_size(format, w, h, 1);
      if (!Reserve(e.Hooks.HookBuffer, e.Hooks.HookBufferSize, size)) {
        e.Log(llError, "hook buf malloc error.");
        return false;
      }
      avutil::av_image_fill_arrays(working.Data, working.Linesize, e.Hooks.HookBuffer.get(), format,
                                   w, h, 1);
      copied = true;
      if (e.GetSettings().Deinterlace) {
        if (!DeinterlacePlanes(working, picture, format, w, h)) {
          e.Log(llError, "Deinterlacing failed.");
          copied = false;
        }
      } else {
        avutil::av_image_copy(working.Data, working.Linesize,
                              const_cast<const uint8_t**>(picture->data), picture->linesize, format,
                              w, h);
      }
    }
    if (!copied)
      for (int i = 0; i < 4; ++i) {
        working.Data[i] = picture->data[i];
        working.Linesize[i] = picture->linesize[i];
      }
    return true;
  }

  // `from` into `to` between the picture's pixel format and the custom hook's
  // (`toHook`: towards the hook's), with `scaler` remade when it must be;
  // false, with `failure` in the log, when no scaler can be had.
  bool ConvertPlanes(TSwsPtr& scaler, const AVFrame* picture, bool toHook, const TPlanes& from,
                     TPlanes& to, const char* failure) {
    const AVPixelFormat format = AVPixelFormat(picture->format);
    const AVPixelFormat hookFormat = AVPixelFormat(e.GetSettings().HookPixFmt);
    const int w = picture->width, h = picture->height;
    scaler.reset(swscale::sws_getCachedContext(scaler.release(), w, h, toHook ? format : hookFormat,
                                               w, h, toHook ? hookFormat : format, SWS_BICUBIC,
                                               nullptr, nullptr, nullptr));
    if (!scaler) {
      e.Log(llError, failure);
      return false;
    }
    DescribeRgbConversion(scaler.get(), picture, format, toHook);
    swscale::sws_scale(scaler.get(), from.Data, from.Linesize, 0, h, to.Data, to.Linesize);
    return true;
  }

  // The working planes in the custom hook's pixel format, in `rgb`; false when
  // that cannot be done.
  bool ToHookPixels(const AVFrame* picture, const TPlanes& working, TPlanes& rgb) {
    const AVPixelFormat format = AVPixelFormat(picture->format);
    const int w = picture->width, h = picture->height;
    if (format == AVPixelFormat(e.GetSettings().HookPixFmt)) {
      rgb = working;
      return true;
    }
    const AVPixelFormat hookFormat = AVPixelFormat(e.GetSettings().HookPixFmt);
    const int size = avutil::av_image_get_buffer_size(hookFormat, w, h, 1);
    if (!Reserve(e.Hooks.HookRgbBuffer, e.Hooks.HookRgbBufferSize, size)) {
      e.Log(llError, "hook buf malloc error.");
      return false;
    }
    avutil::av_image_fill_arrays(rgb.Data, rgb.Linesize, e.Hooks.HookRgbBuffer.get(), hookFormat, w,
                                 h, 1);
    // The hook sees the colours the picture was made with.
    return ConvertPlanes(e.Hooks.ToRgbScaler, picture, true, working, rgb,
                         "Cannot initialize the toRGB conversion context");
  }

  // What the custom hook drew, back into the working planes; false when that
  // cannot be done.
  bool FromHookPixels(const AVFrame* picture, const TPlanes& rgb, TPlanes& working) {
    if (AVPixelFormat(picture->format) == AVPixelFormat(e.GetSettings().HookPixFmt))
      return true; // it drew on them
    return ConvertPlanes(e.Hooks.FromRgbScaler, picture, false, rgb, working,
                         "Cannot initialize the fromRGB conversion context");
  }

  // The custom hook draws on the picture as a 24-bit bitmap; it, or a failure
  // on the way, may stop the hooks for the rest of the run.
  void RunCustomHook(const AVFrame* picture, TPlanes& working, int64_t pts) {
    const int w = picture->width, h = picture->height;
    if (!e.Hooks.HookBitmap)
      e.Hooks.HookBitmap = std::make_unique<THookBitmap>();
    if (e.Hooks.HookBitmap->Width != w || e.Hooks.HookBitmap->Height != h) {
      // The first picture, or one of a new size: the hook draws on all of it.
      std::lock_guard<std::mutex> canvas(e.Hooks.HookBitmap->Canvas());
      e.Hooks.HookBitmap->SetSize(w, h);
    }
    bool stop = false;
    TPlanes rgb;
    if (!ToHookPixels(picture, working, rgb)) {
      stop = true;
    } else {
      THookBitmap& bitmap = *e.Hooks.HookBitmap;
      const int rowBytes = std::min(w, bitmap.Width) * 3;
      const int rows = std::min(h, bitmap.Height);
      for (int y = 0; y < rows; ++y)
        std::memcpy(bitmap.Row(y), rgb.Data[0] + ptrdiff_t(y) * rgb.Linesize[0], size_t(rowBytes));
      bool update = true;
      {
        std::lock_guard<std::mutex> canvas(bitmap.Canvas());
        try {
          e.CustomHookCallback.Func(e.CustomHookCallback.Context, &e, bitmap,
                                    e.Hooks.HookFrameNumber, pts, update, stop);
        } catch (const std::exception& error) {
          e.Log(llError, std::string("Error occurs OnCustomHook: ") + error.what());
          update = false;
        }
      }
      if (update) {
        for (int y = 0; y < rows; ++y)
          std::memcpy(rgb.Data[0] + ptrdiff_t(y) * rgb.Linesize[0], bitmap.Row(y),
                      size_t(rowBytes));
        if (!FromHookPixels(picture, rgb, working))
          stop = true;
      }
    }
    if (stop) {
      e.CustomHookCallback = {};
      e.Hooks.HookAction = haStop;
      e.Hooks.ModulesStopped = true;
    }
  }

  TCustomFFmpeg& e;
};

void TCustomFFmpeg::PrepareVideoFrame(TInputStreamState& input, AVFrame* picture) {
  THookStep(*this).Take(input, picture);
}

} // namespace kestro
