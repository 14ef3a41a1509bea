#include "PictureScaler.h"

#include "FFmpeg.h"

#include <cstdint>
#include <new>

namespace kestro {

namespace {

int ScalerMatrixOf(int colorspace) {
  switch (colorspace) {
  case AVCOL_SPC_BT709:
    return SWS_CS_ITU709;
  case AVCOL_SPC_FCC:
    return SWS_CS_FCC;
  case AVCOL_SPC_SMPTE240M:
    return SWS_CS_SMPTE240M;
  case AVCOL_SPC_BT2020_NCL:
  case AVCOL_SPC_BT2020_CL:
    return SWS_CS_BT2020;
  default: // BT.601 in its variants, or not said
    return SWS_CS_DEFAULT;
  }
}

bool FullRange(AVPixelFormat format, int range) {
  switch (format) {
  case AV_PIX_FMT_YUVJ420P:
  case AV_PIX_FMT_YUVJ422P:
  case AV_PIX_FMT_YUVJ444P:
  case AV_PIX_FMT_YUVJ440P:
  case AV_PIX_FMT_YUVJ411P:
    return true;
  default:
    return range == AVCOL_RANGE_JPEG;
  }
}

// The matrix and range a picture was made with; a picture that does not
// say is read as players read it: by its size, in limited range (full for
// the JPEG formats).
int MatrixOf(const AVFrame* picture) {
  const AVColorSpace tagged =
      KnownOrUnspecified(picture->colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
  return ScalerMatrixOf(tagged != AVCOL_SPC_UNSPECIFIED
                            ? tagged
                            : AssumedMatrix(picture->width, picture->height));
}
int RangeOf(const AVFrame* picture, AVPixelFormat format) {
  return FullRange(format, KnownOrUnspecified(picture->color_range, AVCOL_RANGE_NB,
                                              AVCOL_RANGE_UNSPECIFIED))
             ? 1
             : 0;
}

// The matrix and range pictures are drawn in for `target`: the encoder's,
// or the picture's own when the encoder leaves the matrix open.
int TargetMatrix(const TScaleTarget& target, int pictureMatrix) {
  return target.Colorspace != AVCOL_SPC_UNSPECIFIED ? ScalerMatrixOf(target.Colorspace)
                                                    : pictureMatrix;
}
int TargetRange(const TScaleTarget& target) { return FullRange(target.Format, target.Range) ? 1 : 0; }

// The scaler library converts between YUV matrices through RGB of its own
// choosing, which is not exact (white comes out grey); the two steps are
// taken here instead, through RGB deep enough to lose nothing.
constexpr AVPixelFormat Between = AV_PIX_FMT_GBRP16;

// Tells `scaler` the matrix and range of its YUV sides; an RGB side keeps
// what the scaler has for it.
void Tell(SwsContext* scaler, AVPixelFormat from, int fromMatrix, int fromRange, AVPixelFormat to,
          int toMatrix, int toRange) {
  int* inverse = nullptr;
  int* table = nullptr;
  int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (swscale::sws_getColorspaceDetails(scaler, &inverse, &srcRange, &table, &dstRange, &brightness,
                                        &contrast, &saturation) < 0)
    return; // a scaler without colour conversion
  const int* srcTable = inverse;
  const int* dstTable = table;
  if (IsYuvFormat(from)) {
    srcTable = swscale::sws_getCoefficients(fromMatrix);
    srcRange = fromRange;
  }
  if (IsYuvFormat(to)) {
    dstTable = swscale::sws_getCoefficients(toMatrix);
    dstRange = toRange;
  }
  swscale::sws_setColorspaceDetails(scaler, srcTable, srcRange, dstTable, dstRange, brightness,
                                    contrast, saturation);
}

// The mark a picture scaled ahead carries in its user data: the target it
// was scaled for. The tag tells it from user data of any other kind.
struct TScaledAheadMark {
  static constexpr uint32_t Tag = 0x4b534148; // "KSAH"
  uint32_t Tagged = Tag;
  TScaleTarget Target;
};

void FreeMark(void*, uint8_t* data) {
  delete reinterpret_cast<TScaledAheadMark*>(data);
}

// The mark as user data of a frame's own; null when memory runs out.
AVBufferRef* MarkFor(const TScaleTarget& target) {
  auto* mark = new (std::nothrow) TScaledAheadMark;
  if (!mark)
    return nullptr;
  mark->Target = target;
  AVBufferRef* ref = avutil::av_buffer_create(reinterpret_cast<uint8_t*>(mark),
                                              sizeof(TScaledAheadMark), FreeMark, nullptr, 0);
  if (!ref)
    delete mark;
  return ref;
}

} // namespace

TScaleTarget ScaleTargetOf(const AVCodecContext* encoder, int width, int height, unsigned flags) {
  TScaleTarget target;
  target.Width = width;
  target.Height = height;
  target.Format = encoder->pix_fmt;
  target.Colorspace = encoder->colorspace;
  target.Range = encoder->color_range;
  target.Flags = flags;
  return target;
}


bool NeedsScaling(const AVFrame* picture, AVPixelFormat format, int width, int height,
                  const TScaleTarget& target) {
  if (width != target.Width || height != target.Height || format != target.Format)
    return true;
  if (!IsYuvFormat(format))
    return false;
  const int matrix = MatrixOf(picture);
  return TargetMatrix(target, matrix) != matrix || TargetRange(target) != RangeOf(picture, format);
}

void DescribeRgbConversion(SwsContext* scaler, const AVFrame* picture, AVPixelFormat format,
                           bool toRgb) {
  if (!IsYuvFormat(format))
    return;
  const int matrix = MatrixOf(picture), range = RangeOf(picture, format);
  if (toRgb)
    Tell(scaler, format, matrix, range, AV_PIX_FMT_NONE, matrix, range);
  else
    Tell(scaler, AV_PIX_FMT_NONE, matrix, range, format, matrix, range);
}

void TPictureScaler::Reset() {
  Scaler.reset();
  ToRgb.reset();
  Rgb.reset();
  Told = {};
}

void TPictureScaler::Scale(const AVFrame* picture, const TPicture& from, AVPixelFormat format,
                           int width, int height, const TScaleTarget& target, const TPicture& to) {
  // A picture nobody could describe (no pixel format) is refused here: the
  // scaler library aborts on it.
  if (!avutil::av_pix_fmt_desc_get(format))
    throw FFMpegException("Cannot get resampling context");
  const int matrix = MatrixOf(picture), range = RangeOf(picture, format);
  const int toMatrix = TargetMatrix(target, matrix), toRange = TargetRange(target);
  // What the scalers were made and told for: a remade one starts from the
  // defaults, and a picture of another description is told anew.
  const TTold now{width, height, format, matrix, range};
  const bool retell = !(now == Told);
  if (IsYuvFormat(format) && IsYuvFormat(target.Format) && toMatrix != matrix) {
    // The size changes on whichever side of the RGB picture has fewer
    // pixels: a picture made smaller is scaled before its colours are
    // turned, one made larger after, so that the costly step sees the
    // smaller picture.
    const bool shrink = int64_t(target.Width) * target.Height < int64_t(width) * height;
    const int rgbWidth = shrink ? target.Width : width;
    const int rgbHeight = shrink ? target.Height : height;
    if (!Rgb || Rgb->width != rgbWidth || Rgb->height != rgbHeight) {
      Rgb.reset(avutil::av_frame_alloc());
      if (!Rgb)
        throw FFMpegException("Cannot get resampling context");
      Rgb->format = Between;
      Rgb->width = rgbWidth;
      Rgb->height = rgbHeight;
      if (avutil::av_frame_get_buffer(Rgb.get(), 0) < 0)
        throw FFMpegException("Cannot get resampling context");
    }
    SwsContext* toRgb = swscale::sws_getCachedContext(
        ToRgb.release(), width, height, format, rgbWidth, rgbHeight, Between,
        int(target.Flags | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT), nullptr, nullptr, nullptr);
    ToRgb.reset(toRgb);
    SwsContext* scaler = swscale::sws_getCachedContext(
        Scaler.release(), rgbWidth, rgbHeight, Between, target.Width, target.Height, target.Format,
        int(target.Flags | SWS_ACCURATE_RND), nullptr, nullptr, nullptr);
    Scaler.reset(scaler);
    if (!ToRgb || !Scaler)
      throw FFMpegException("Cannot get resampling context");
    if (retell || !ThroughRgb) {
      Tell(ToRgb.get(), format, matrix, range, Between, matrix, 1);
      Tell(Scaler.get(), Between, toMatrix, 1, target.Format, toMatrix, toRange);
    }
    ThroughRgb = true;
    Told = now;
    swscale::sws_scale(ToRgb.get(), from.Data, from.Linesize, 0, height, Rgb->data, Rgb->linesize);
    swscale::sws_scale(Scaler.get(), Rgb->data, Rgb->linesize, 0, rgbHeight, to.Data, to.Linesize);
    return;
  }
  Scaler.reset(swscale::sws_getCachedContext(Scaler.release(), width, height, format, target.Width,
                                             target.Height, target.Format, int(target.Flags),
                                             nullptr, nullptr, nullptr));
  if (!Scaler)
    throw FFMpegException("Cannot get resampling context");
  if (retell || ThroughRgb)
    Tell(Scaler.get(), format, matrix, range, target.Format, toMatrix, toRange);
  ThroughRgb = false;
  Told = now;
  swscale::sws_scale(Scaler.get(), from.Data, from.Linesize, 0, height, to.Data, to.Linesize);
}

bool ScaledAheadFor(const AVFrame* picture, const TScaleTarget& target) {
  const AVBufferRef* ref = picture->opaque_ref;
  if (!ref || ref->size != sizeof(TScaledAheadMark))
    return false;
  const auto* mark = reinterpret_cast<const TScaledAheadMark*>(ref->data);
  return mark->Tagged == TScaledAheadMark::Tag && mark->Target == target;
}

bool TScaleAhead::GetPixels(AVFrame* scaled) {
  if (!Pool) {
    // The layout (line sizes, plane offsets, padding) is learnt once from a
    // picture made as the output stage makes its own.
    TFramePtr model(avutil::av_frame_alloc());
    if (!model)
      return false;
    model->format = scaled->format;
    model->width = scaled->width;
    model->height = scaled->height;
    if (avutil::av_frame_get_buffer(model.get(), 0) < 0 || !model->buf[0] || model->buf[1])
      return false;
    const AVBufferRef* buffer = model->buf[0];
    for (int i = 0; i < 4; ++i) {
      Linesize[i] = model->linesize[i];
      Offset[i] = model->data[i] ? model->data[i] - buffer->data : -1;
    }
    Pool.reset(avutil::av_buffer_pool_init(buffer->size, nullptr));
    if (!Pool)
      return false;
  }
  AVBufferRef* buffer = avutil::av_buffer_pool_get(Pool.get());
  if (!buffer)
    return false;
  scaled->buf[0] = buffer;
  for (int i = 0; i < 4; ++i) {
    scaled->data[i] = Offset[i] >= 0 ? buffer->data + Offset[i] : nullptr;
    scaled->linesize[i] = Linesize[i];
  }
  scaled->extended_data = scaled->data;
  return true;
}

void TScaleAhead::operator()(AVFrame* picture) {
  // Only pictures that a decoder gave and that need scaling.
  if (picture->opaque_ref || picture->format < 0 || !picture->buf[0])
    return;
  const AVPixelFormat format = AVPixelFormat(picture->format);
  if (!NeedsScaling(picture, format, picture->width, picture->height, Target))
    return;
  // Drawn into a picture made as the output stage makes its own, which
  // then takes the decoded picture's times and description.
  TFramePtr scaled(avutil::av_frame_alloc());
  if (!scaled)
    return;
  scaled->format = Target.Format;
  scaled->width = Target.Width;
  scaled->height = Target.Height;
  if (!GetPixels(scaled.get()))
    return;
  try {
    Scaler.Scale(picture, PictureOf(picture), format, picture->width, picture->height, Target,
                 PictureOf(scaled.get()));
  } catch (const FFMpegException&) {
    return; // the output stage meets it again, and says so
  }
  if (avutil::av_frame_copy_props(scaled.get(), picture) < 0)
    return;
  // Every picture shares the one mark, which nobody changes.
  if (!Mark)
    Mark.reset(MarkFor(Target));
  AVBufferRef* mark = Mark ? avutil::av_buffer_ref(Mark.get()) : nullptr;
  if (!mark)
    return;
  // The decoded pixels go back to the decoder at once, while they are
  // still in its cache.
  avutil::av_frame_unref(picture);
  avutil::av_frame_move_ref(picture, scaled.get());
  picture->opaque_ref = mark;
}

} // namespace kestro
