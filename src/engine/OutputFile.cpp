// Creating an output: container, streams with their encoder settings,
// metadata, and the file opened for writing.
#include "AudioFormats.h"
#include "EngineText.h"
#include "FFmpeg.h"
#include "SubtitleFormats.h"
#include "filters/FilterChecks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

namespace kestro {

namespace {

// The fraction nearest to d with numerator and denominator up to 255.
AVRational NearestFraction255(double d) {
  // The tiny addend keeps the logarithm finite for zero, which comes out far below 0 and is then
  // raised to 0 with the other ratios under 1.
  int e = int(std::log2(std::fabs(d) + 1e-20));
  if (e < 0)
    e = 0;
  // Scaling by 2^(61-e) keeps as many bits of d as fit: d is below 2^(e+1), so the numerator stays
  // under 2^62. For 4:3 on 720x576, d is 1.0667, e is 0, and the reduction gives 16/15. Zero gives
  // 0/1.
  const int64_t denominator = int64_t(1) << (61 - e);
  const int64_t numerator = int64_t(d * double(denominator) + 0.5);
  AVRational r{0, 1};
  avutil::av_reduce(&r.num, &r.den, numerator, denominator, 255);
  return r;
}

// |a - b| compared exactly, as reduced fractions.
AVRational Distance(AVRational a, AVRational b) {
  // The products are taken in 64 bits, since two 32-bit factors overflow an int. For 30000/1001
  // against 25/1 this is |30000 - 25025| over 1001, so 4975/1001.
  const int64_t num = std::llabs(int64_t(a.num) * b.den - int64_t(b.num) * a.den);
  const int64_t den = int64_t(a.den) * b.den;
  AVRational r{0, 1};
  avutil::av_reduce(&r.num, &r.den, num, den, INT32_MAX);
  return r;
}

// The codec's list ends at an entry of 0/0. A codec without a list, or with an empty one, gets the
// wanted rate unchanged.
AVRational NearestSupportedRate(const AVCodec* codec, AVRational wanted) {
  if (!codec || !codec->supported_framerates)
    return wanted;
  AVRational best = wanted;
  AVRational bestDistance{INT32_MAX, 1};
  bool first = true;
  for (const AVRational* p = codec->supported_framerates; p->num || p->den; ++p) {
    const AVRational d = Distance(*p, wanted);
    // The two distances are compared by cross-multiplying, with no rounding. The strict comparison
    // keeps the earlier entry on a tie. With 25/1 wanted, 24000/1001 is 1025/1001 away and 25/1 is
    // 0/1 away, so the latter replaces it.
    if (first || int64_t(d.num) * bestDistance.den < int64_t(bestDistance.num) * d.den) {
      best = *p;
      bestDistance = d;
      first = false;
    }
  }
  return best;
}

// Bits of the first component only. A format without a descriptor gives 0, so EncoderPixelFormat
// counts it among those of at most 8 bits.
int Depth(AVPixelFormat format) {
  const AVPixFmtDescriptor* desc = avutil::av_pix_fmt_desc_get(format);
  return desc ? desc->comp[0].depth : 0;
}

// The pixel format the encoder is given: one asked for ("pix_fmt") when the
// encoder takes it; otherwise the source's, where it takes it, at most 8
// bits deep (what every player shows), else the encoder's nearest to it.
AVPixelFormat EncoderPixelFormat(const AVCodec* encoder, AVPixelFormat wanted, bool asked) {
  // An encoder that lists no formats puts no limit on the choice, so the wanted one goes through
  // as it is, even AV_PIX_FMT_NONE.
  const AVPixelFormat* list = encoder ? encoder->pix_fmts : nullptr;
  if (!list)
    return wanted;
  std::vector<AVPixelFormat> plain, all;
  for (const AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; ++p) {
    all.push_back(*p);
    if (Depth(*p) <= 8)
      plain.push_back(*p);
  }
  if (all.empty())
    return wanted;
  // A format asked for by name is accepted at any depth; the 8-bit limit binds only a format taken
  // over from the source.
  if (asked && std::find(all.begin(), all.end(), wanted) != all.end())
    return wanted;
  // The condition groups as (asked || plain.empty()). A 10-bit source that nobody asked to keep is
  // thus matched among the 8-bit formats alone, while a format asked for but not listed may land
  // on a deeper one.
  std::vector<AVPixelFormat>& choice = asked || plain.empty() ? all : plain;
  // Without a known format there is nothing to measure nearness from, so the encoder's first
  // choice stands.
  if (wanted == AV_PIX_FMT_NONE || !avutil::av_pix_fmt_desc_get(wanted))
    return choice.front();
  if (std::find(choice.begin(), choice.end(), wanted) != choice.end())
    return wanted;
  // The library reads the list up to this end mark. It is added only after the search above, and
  // choice already holds a real format, so front() below never returns the mark.
  choice.push_back(AV_PIX_FMT_NONE);
  const AVPixelFormat best =
      avcodec::avcodec_find_best_pix_fmt_of_list(choice.data(), wanted, 0, nullptr);
  return best == AV_PIX_FMT_NONE ? choice.front() : best;
}

// One integer of an override entry: digits with an optional sign, ending
// at the first character that cannot continue it.
bool ReadOverrideInt(const char*& p, int& value) {
  // The start is kept with its sign because strtol reads the number again from there and then
  // moves p past the digits.
  const char* start = p;
  if (*p == '+' || *p == '-')
    ++p;
  // At least one digit is required here, since strtol returns 0 both for "0" and for no number at
  // all. The cast matters because isdigit is undefined for negative char values.
  if (!std::isdigit(static_cast<unsigned char>(*p)))
    return false;
  value = int(std::strtol(start, const_cast<char**>(&p), 10));
  return true;
}

// Entries are start, end and quality, parted by one character of any kind, with '/' between
// entries. "0,100,5/101,200,-50" gives frames 0 to 100 a fixed scale of 5, and frames 101 to 200
// scale 0 with a factor of 0.5. An empty text, or a '/' with nothing after it, raises.
void ParseRcOverride(AVCodecContext* encoder, const char* text) {
  const char* p = text;
  int count = 0;
  while (p) {
    int start = 0, end = 0, q = 0;
    if (!ReadOverrideInt(p, start) || !*p)
      throw FFMpegException("error parsing rc_override");
    ++p;
    if (!ReadOverrideInt(p, end) || !*p)
      throw FFMpegException("error parsing rc_override");
    ++p;
    const char* qStart = p;
    if (!ReadOverrideInt(p, q))
      q = 0;
    // The array must come from the library's allocator because the codec context owns it and frees
    // it. When growing fails, the old array is still the encoder's.
    auto* grown = static_cast<RcOverride*>(
        avutil::av_realloc(encoder->rc_override, sizeof(RcOverride) * (count + 1)));
    if (!grown)
      throw FFMpegException("error parsing rc_override");
    encoder->rc_override = grown;
    RcOverride& entry = grown[count++];
    entry.start_frame = start;
    entry.end_frame = end;
    // A positive number is a fixed scale; a negative one is a percentage, turned into a factor:
    // -50 becomes 0.5.
    if (q > 0) {
      entry.qscale = q;
      entry.quality_factor = 1.0f;
    } else {
      entry.qscale = 0;
      entry.quality_factor = float(-q) / 100.0f;
    }
    // Kept in step with the array after each entry, so the context is consistent even if a later
    // entry raises.
    encoder->rc_override_count = count;
    // The search starts where the quality began, so whatever trails the number is skipped up to
    // the next '/'. With none left, p becomes null and the loop ends.
    p = std::strchr(qStart, '/');
    if (p)
      ++p;
  }
}

// The tag holds the first three characters, so "english" becomes "eng". The pending text is
// emptied so that the next stream does not inherit it.
void SetLanguage(AVStream* stream, std::string& language) {
  if (language.empty())
    return;
  avutil::av_dict_set(&stream->metadata, "language", language.substr(0, 3).c_str(), 0);
  language.clear();
}

} // namespace

// Fills Undecodable with a reason for each input stream that failed its trial. An empty reason, or
// an index past the end of the table, means no failure is known; the readers of the table all test
// for both.
void TCustomFFmpeg::TryCopiedStreams() {
  for (int f = 0; f < InputFileCount; ++f) {
    if (!ReadAheads[f])
      ReadAheads[f] = std::make_unique<TReadAhead>();
    // Streams that already have a reason are not asked for again.
    std::vector<bool> wanted(InputFiles[f]->nb_streams);
    for (size_t s = 0; s < wanted.size(); ++s)
      wanted[s] = s >= Undecodable[f].size() || Undecodable[f][s].empty();
    const std::vector<std::string> failures =
        ReadAheads[f]->TryDecoding(InputFiles[f].get(), wanted);
    // The table only grows, and the loop below writes only real failures, so reasons found earlier
    // survive a later call.
    Undecodable[f].resize(std::max(Undecodable[f].size(), failures.size()));
    for (size_t s = 0; s < failures.size(); ++s)
      if (!failures[s].empty())
        Undecodable[f][s] = failures[s];
  }
}

// A failed trial rules out copying only where a decoder exists. With no decoder for the codec the
// failure says nothing about the data, so the stream may still be copied.
bool TCustomFFmpeg::Copyable(int f, unsigned s) const {
  return s >= Undecodable[f].size() || Undecodable[f][s].empty() ||
         !avcodec::avcodec_find_decoder(InputFiles[f]->streams[s]->codecpar->codec_id);
}

// Tells which kinds of stream the inputs can supply. It reads the reasons in Undecodable, so when
// copying is asked for, TryCopiedStreams has to run first, as AddOutputStreams does.
void TCustomFFmpeg::check_audio_video_sub_inputs(bool& hasVideo, bool& hasAudio,
                                                 bool& hasSubtitle) {
  hasVideo = hasAudio = hasSubtitle = false;
  for (int f = 0; f < InputFileCount; ++f)
    for (unsigned s = 0; s < InputFiles[f]->nb_streams; ++s) {
      // A stream that cannot be decoded counts only where it is copied.
      const bool decodable = s >= Undecodable[f].size() || Undecodable[f][s].empty();
      switch (InputFiles[f]->streams[s]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        // A cover picture is a video stream by type, but an input with nothing else, such as a
        // tagged music file, does not count as having video.
        hasVideo = hasVideo || ((decodable || (Settings.VideoStreamCopy && Copyable(f, s))) &&
                                !IsCoverPicture(InputFiles[f]->streams[s]));
        break;
      case AVMEDIA_TYPE_AUDIO:
        hasAudio = hasAudio || decodable || (Settings.AudioStreamCopy && Copyable(f, s));
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        // Unlike video and audio, a subtitle stream needs only the copy setting here. Whether the
        // container holds it is settled later, by its creator.
        hasSubtitle = hasSubtitle || decodable || Settings.SubtitleStreamCopy;
        break;
      case AVMEDIA_TYPE_UNKNOWN:
      case AVMEDIA_TYPE_DATA:
      case AVMEDIA_TYPE_ATTACHMENT:
        break;
      default:
        // AddOutputStreams catches this and turns it into the error text of the failed output.
        throw FFMpegException("invalid codec_type of input file");
      }
    }
}

namespace {

// The index `context` has, or is about to get, in the engine's outputs.
int OutputIndexOf(const TCustomFFmpeg& e, const AVFormatContext* context) {
  for (int f = 0; f < e.GetOutputFileCount(); ++f)
    if (e.GetOutputFile(f) == context)
      return f;
  // OpenOutputFile stores a context only once everything has succeeded, so while the creators run
  // their context is not found, and the count is the slot it will take.
  return e.GetOutputFileCount();
}

} // namespace

namespace {

// Adds a stream to `context`, or raises once the per-file table is full.
AVStream* AddStream(AVFormatContext* context) {
  // The engine's tables have MaxStreams places per file and are indexed by the stream's index, so
  // this must be checked before the stream exists.
  if (context->nb_streams >= unsigned(MaxStreams))
    throw FFMpegException("Could not alloc stream");
  AVStream* stream = avformat::avformat_new_stream(context, nullptr);
  if (!stream)
    throw FFMpegException("Could not alloc stream");
  // The library has already counted the new stream, hence the minus one: the id equals the index.
  stream->id = int(context->nb_streams) - 1;
  return stream;
}

// The pending settings a stream creator consumes, by media type.
struct TPendingStream {
  // These are references into the engine's settings: resetting or clearing them here changes the
  // settings themselves, so the struct must not outlive the engine.
  TAvTextPtr& CodecName;
  std::string* Language; // none for video
  std::vector<std::string>& Filters;
};

TPendingStream PendingOf(TCustomFFmpeg& e, AVMediaType type) {
  switch (type) {
  case AVMEDIA_TYPE_VIDEO:
    return {WritableSettings(e).VideoCodecName, nullptr, WritableSettings(e).VideoBitstreamFilters};
  case AVMEDIA_TYPE_AUDIO:
    return {WritableSettings(e).AudioCodecName, &WritableSettings(e).AudioLanguage,
            WritableSettings(e).AudioBitstreamFilters};
  default:
    return {WritableSettings(e).SubtitleCodecName, &WritableSettings(e).SubtitleLanguage,
            WritableSettings(e).SubtitleBitstreamFilters};
  }
}

// A creator that raises gives up its type's codec name and language, as a
// successful one consumes them.
class TCreatorGuard {
public:
  // The number of exceptions in flight is noted at the start, so that a creator called while
  // another exception unwinds is not taken for a failed one. The destructor acts only if the
  // number has risen since.
  TCreatorGuard(TCustomFFmpeg& e, AVMediaType type)
      : Pending(PendingOf(e, type)), Uncaught(std::uncaught_exceptions()) {}
  ~TCreatorGuard() {
    if (std::uncaught_exceptions() > Uncaught) {
      Pending.CodecName.reset();
      if (Pending.Language)
        Pending.Language->clear();
    }
  }
  TCreatorGuard(const TCreatorGuard&) = delete;
  TCreatorGuard& operator=(const TCreatorGuard&) = delete;

private:
  TPendingStream Pending;
  int Uncaught;
};

struct TNewStream {
  AVStream* Stream;
  int File;  // index the output has, or is about to get
  int Index; // of the stream within it
};

// What every creator does first: the stream, with the type's pending
// bitstream filters moved onto it (into `filters`, the engine's table).
using TFilterTable = std::vector<std::string>[MaxFiles][MaxStreams];
// The stream is made first because its index, with the output's, picks the place in the table that
// receives the filters.
TNewStream BeginStream(TCustomFFmpeg& e, AVFormatContext* context, AVMediaType type,
                       TFilterTable& filters) {
  AVStream* stream = AddStream(context);
  const TNewStream added{stream, OutputIndexOf(e, context), stream->index};
  TPendingStream pending = PendingOf(e, type);
  filters[added.File][added.Index] = std::move(pending.Filters);
  // A vector that was moved from may hold anything, so it is cleared to make sure the next stream
  // of this type starts without filters.
  pending.Filters.clear();
  // SubtitleSourceOf recognises the subtitle streams made earlier by this type, so it has to be
  // set as soon as the stream exists.
  stream->codecpar->codec_type = type;
  return added;
}

// The stream's codec context, owned by the engine (in `slot`).
AVCodecContext* AttachCodecContext(TCodecContextPtr& slot, const AVCodec* encoder,
                                   AVMediaType type) {
  // Any context left in the slot is released by the reset. The encoder may be null, as it is for a
  // copied stream; the type is then not known from a codec and is set by hand below.
  slot.reset(avcodec::avcodec_alloc_context3(encoder));
  if (!slot)
    throw FFMpegException("Could not alloc stream");
  slot->codec_type = type;
  return slot.get();
}

} // namespace

// Makes the output's video stream from the pending settings, either as a copy or with an encoder.
// The guard comes first so that a raise at any later step gives up the codec name.
void TCustomFFmpeg::new_video_stream(AVFormatContext* context) {
  TCreatorGuard guard(*this, AVMEDIA_TYPE_VIDEO);
  const TNewStream added = BeginStream(*this, context, AVMEDIA_TYPE_VIDEO, BitstreamFilterSpecs);
  AVStream* stream = added.Stream;
  const int f = added.File, s = added.Index;

  // Both stay unset for a copied stream, which has no encoder. Otherwise a named codec wins, and
  // without a name the container and file name decide.
  const AVCodec* encoder = nullptr;
  AVCodecID codecId = AV_CODEC_ID_NONE;
  if (!Settings.VideoStreamCopy) {
    if (Settings.VideoCodecName) {
      if (!FindCodec(Settings.VideoCodecName.get(), AVMEDIA_TYPE_VIDEO, codecId, true, &encoder))
        throw FFMpegException(LastError);
    } else {
      codecId = avformat::av_guess_codec(context->oformat, nullptr, context->url, nullptr,
                                         AVMEDIA_TYPE_VIDEO);
      encoder = avcodec::avcodec_find_encoder(codecId);
    }
  }
  AVCodecContext* c =
      AttachCodecContext(OutputCodecs[added.File][added.Index], encoder, AVMEDIA_TYPE_VIDEO);
  c->thread_count = Settings.ThreadCount;
  TakePrivateOptions(encoder, EncoderOptions[f][s]);
  if (Settings.VideoCodecTag)
    c->codec_tag = unsigned(Settings.VideoCodecTag);
  AVCodecContext* defaults = Settings.CodecOptionContexts[AVMEDIA_TYPE_VIDEO].get();
  // The setting works by bits: 1 forces global headers, 2 asks for local ones, 3 for both, and 0
  // leaves it to the container. A value of 2 alone therefore also switches off the container's
  // wish for global headers.
  if ((Settings.VideoGlobalHeader & 1) ||
      (Settings.VideoGlobalHeader == 0 && (context->oformat->flags & AVFMT_GLOBALHEADER))) {
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (defaults)
      defaults->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  if (Settings.VideoGlobalHeader & 2) {
    c->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
    if (defaults)
      defaults->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
  }

  if (Settings.VideoStreamCopy) {
    TryCopiedStreams();
    StreamCopy[f][s] = true;
    // The pixel aspect is the display aspect times height over width: 4:3 at 720x576 gives 16/15.
    // Without a frame size a 4:3 frame is assumed, so 4:3 gives square pixels.
    stream->sample_aspect_ratio = NearestFraction255(
        Settings.FrameWidth != 0 && Settings.FrameHeight != 0
            ? Settings.FrameAspectRatio * Settings.FrameHeight / Settings.FrameWidth
            : Settings.FrameAspectRatio * 3.0 / 4.0);
    // The frame size set for this output need not be the copied picture's:
    // the run applies the aspect to that picture once it knows it.
    CopyDisplayAspect[f][s] = Settings.FrameAspectRatio;
  } else {
    const AVRational rate = Settings.FrameRate.num ? Settings.FrameRate : AVRational{25, 1};
    c->codec_id = codecId;
    // The general options go in before the fields set below, so that size, rate and pixel format
    // have the last word, and the buffer size is there when the initial occupancy is worked out
    // from it.
    SetContextOptions(c, defaults, AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
    const AVRational chosen = NearestSupportedRate(encoder, rate);
    // The time base is the inverse of the rate, one tick per frame: 30000/1001 frames a second
    // gives 1001/30000. It uses the rate the encoder supports, not the one asked for.
    c->time_base = {chosen.den, chosen.num};
    c->framerate = chosen;
    // The encoder sees the padded picture: 640x360 with 60 lines above and below is encoded as
    // 640x480. The aspect below is worked out from this size too, so it describes the picture with
    // its borders.
    c->width = Settings.FrameWidth + Settings.FramePadLeft + Settings.FramePadRight;
    c->height = Settings.FrameHeight + Settings.FramePadTop + Settings.FramePadBottom;
    c->sample_aspect_ratio = NearestFraction255(
        c->width != 0 && c->height != 0 ? Settings.FrameAspectRatio * c->height / c->width
                                        : Settings.FrameAspectRatio * 3.0 / 4.0);
    stream->sample_aspect_ratio = c->sample_aspect_ratio;
    c->pix_fmt =
        EncoderPixelFormat(encoder, AVPixelFormat(Settings.FramePixFmt), Settings.PixFmtAsked);
    if (Settings.IntraOnly)
      c->gop_size = 0;
    // The quality is given in lambda units, 118 to one step of scale, so a scale of 5 becomes 590.
    // With SameQuality alone the flag is set and the quality stays 0.
    if (Settings.VideoQScale != 0.0f || Settings.SameQuality) {
      c->flags |= AV_CODEC_FLAG_QSCALE;
      c->global_quality = int(FF_QP2LAMBDA * Settings.VideoQScale);
    }
    // The codec context frees its matrices itself, so it gets its own copy from the library's
    // allocator while the settings keep theirs. A matrix is 8 by 8, hence 64 values.
    auto copyMatrix = [](const TAvBytesPtr& matrix) -> uint16_t* {
      if (!matrix)
        return nullptr;
      auto* copy = static_cast<uint16_t*>(avutil::av_malloc(64 * sizeof(uint16_t)));
      if (copy)
        std::memcpy(copy, matrix.get(), 64 * sizeof(uint16_t));
      return copy;
    };
    if (Settings.IntraMatrix)
      c->intra_matrix = copyMatrix(Settings.IntraMatrix);
    if (Settings.InterMatrix)
      c->inter_matrix = copyMatrix(Settings.InterMatrix);
    if (Settings.RcOverride)
      ParseRcOverride(c, Settings.RcOverride.get());
    // Unless an option set it, the rate control buffer starts three quarters full: a buffer of
    // 4000000 bits starts at 3000000.
    if (c->rc_initial_buffer_occupancy == 0)
      c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
    // The codec stores the precision as the number of bits above 8, so 10 bits becomes 2.
    c->intra_dc_precision = Settings.IntraDcPrecision - 8;
    if (Settings.Psnr)
      c->flags |= AV_CODEC_FLAG_PSNR;
    // Pass 1 writes statistics and any other number except 0 reads them; 0 is a single pass and
    // sets neither flag.
    if (Settings.PassNumber == 1)
      c->flags |= AV_CODEC_FLAG_PASS1;
    else if (Settings.PassNumber)
      c->flags |= AV_CODEC_FLAG_PASS2;
  }
  // Reached only on success: these settings were meant for this stream, and the next output begins
  // without them.
  Settings.VideoDisable = 0;
  Settings.VideoCodecName.reset();
  Settings.VideoStreamCopy = 0;
}

void TCustomFFmpeg::new_audio_stream(AVFormatContext* context) {
  TCreatorGuard guard(*this, AVMEDIA_TYPE_AUDIO);
  const TNewStream added = BeginStream(*this, context, AVMEDIA_TYPE_AUDIO, BitstreamFilterSpecs);
  AVStream* stream = added.Stream;
  const int f = added.File, s = added.Index;

  const AVCodec* encoder = nullptr;
  AVCodecID codecId = AV_CODEC_ID_NONE;
  if (!Settings.AudioStreamCopy) {
    // The container's usual codec is the starting point, and a codec named in the settings
    // replaces it through FindCodec. The lookup by id further down runs only when no encoder has
    // been found by then.
    codecId = avformat::av_guess_codec(context->oformat, nullptr, context->url, nullptr,
                                       AVMEDIA_TYPE_AUDIO);
    if (Settings.AudioCodecName &&
        !FindCodec(Settings.AudioCodecName.get(), AVMEDIA_TYPE_AUDIO, codecId, true, &encoder))
      throw FFMpegException(LastError);
    if (!encoder)
      encoder = avcodec::avcodec_find_encoder(codecId);
  }
  AVCodecContext* c =
      AttachCodecContext(OutputCodecs[added.File][added.Index], encoder, AVMEDIA_TYPE_AUDIO);
  c->thread_count = Settings.ThreadCount;
  TakePrivateOptions(encoder, EncoderOptions[f][s]);
  if (Settings.AudioCodecTag)
    c->codec_tag = unsigned(Settings.AudioCodecTag);
  AVCodecContext* defaults = Settings.CodecOptionContexts[AVMEDIA_TYPE_AUDIO].get();
  if (context->oformat->flags & AVFMT_GLOBALHEADER) {
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (defaults)
      defaults->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  // A channel layout can own memory, so the old one is released before the default for the channel
  // count is written: 2 gives stereo, 6 gives 5.1.
  avutil::av_channel_layout_uninit(&c->ch_layout);
  avutil::av_channel_layout_default(&c->ch_layout, Settings.AudioChannels);
  c->sample_rate = Settings.AudioSampleRate;
  if (Settings.AudioStreamCopy) {
    TryCopiedStreams();
    StreamCopy[f][s] = true;
  } else {
    c->codec_id = codecId;
    SetContextOptions(c, defaults, AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
    // The large negative number stands for "not set", so zero and small negative qualities still
    // count as asked for.
    if (Settings.AudioQScale > -99999.0f) {
      c->flags |= AV_CODEC_FLAG_QSCALE;
      c->global_quality = int(FF_QP2LAMBDA * Settings.AudioQScale);
    }
    // The rate, channels and sample format asked (or the source's) are
    // where the choice among what the encoder takes starts.
    c->sample_fmt = NegotiateSampleFormat(encoder, AVSampleFormat(Settings.AudioSampleFmt));
    c->sample_rate = NegotiateSampleRate(encoder, Settings.AudioSampleRate);
    // The layout asked for is held in an object of its own because c->ch_layout is where the
    // negotiated one is written.
    TChannelLayout asked;
    asked.Assign(c->ch_layout);
    NegotiateChannelLayout(encoder, asked.Layout, &c->ch_layout);
  }
  // One tick per sample, so 48000 Hz gives 1/48000. This comes after the negotiation so that it
  // follows the final rate, and a rate of 0 falls back to 1 to avoid a zero denominator.
  c->time_base = {1, c->sample_rate > 0 ? c->sample_rate : 1};
  SetLanguage(stream, Settings.AudioLanguage);
  Settings.AudioDisable = 0;
  Settings.AudioCodecName.reset();
  Settings.AudioStreamCopy = 0;
}


// A copied stream fits when the container takes its codec. An encoded one needs a source that
// decodes and is of the same kind as the encoder, text to text or picture to picture, as neither
// is turned into the other.
bool TCustomFFmpeg::SubtitleFits(int f, int s, const AVOutputFormat* format, int inputFile,
                                 int inputStream) const {
  const AVCodecID id = InputFiles[inputFile]->streams[inputStream]->codecpar->codec_id;
  if (StreamCopy[f][s])
    return ContainerTakes(format, id);
  const AVCodecContext* encoder = OutputCodecs[f][s].get();
  const auto& reasons = Undecodable[inputFile];
  const bool decodable = size_t(inputStream) >= reasons.size() || reasons[inputStream].empty();
  return decodable && encoder && IsTextSubtitle(encoder->codec_id) == IsTextSubtitle(id);
}

const AVStream* TCustomFFmpeg::SubtitleSourceOf(const AVFormatContext* context) const {
  // The run maps output streams in creation order, across the outputs.
  int n = int(context->nb_streams);
  // Counts the streams made before the one about to be made. If an earlier output has 2 streams
  // and this one already has video and audio, n is 4 and the fifth map entry applies.
  for (int f = 0; f < OutputFileCount && OutputFiles[f].get() != context; ++f)
    n += int(OutputFiles[f]->nb_streams);
  if (n < Settings.StreamMapCount) {
    const TStreamMap& map = Settings.StreamMaps[n];
    // A map that points at no existing stream counts as no source, and the creator then makes no
    // subtitle stream.
    if (map.FileIndex < 0 || map.FileIndex >= InputFileCount || map.StreamIndex < 0 ||
        unsigned(map.StreamIndex) >= InputFiles[map.FileIndex]->nb_streams)
      return nullptr;
    return InputFiles[map.FileIndex]->streams[map.StreamIndex];
  }
  if (Settings.StreamMapCount > 0) // the maps chose the streams, and not this one
    return nullptr;
  // The run gives each subtitle stream, in the order they were made, the
  // first input subtitle stream left that fits it.
  std::vector<std::pair<int, int>> left;
  for (int f = 0; f < InputFileCount; ++f)
    for (unsigned s = 0; s < InputFiles[f]->nb_streams; ++s)
      if (InputFiles[f]->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE)
        left.emplace_back(f, int(s));
  const int current = OutputIndexOf(*this, context);
  // Replays the allotment for all outputs up to this one, striking out each input stream already
  // spoken for. The current context is passed in directly because it is not in OutputFiles yet.
  for (int f = 0; f <= current && f < MaxFiles; ++f) {
    const AVFormatContext* output = f == current ? context : OutputFiles[f].get();
    for (unsigned s = 0; output && s < output->nb_streams; ++s) {
      if (output->streams[s]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
        continue;
      // A stream that none of the remaining inputs fits takes nothing, so it does not use one up.
      const auto taken = std::find_if(left.begin(), left.end(), [&](const auto& input) {
        return SubtitleFits(f, int(s), output->oformat, input.first, input.second);
      });
      if (taken != left.end())
        left.erase(taken);
    }
  }
  // Of those left, the first the container holds as it is or as its text.
  for (const auto& [f, s] : left) {
    const AVStream* stream = InputFiles[f]->streams[s];
    const AVCodecID id = stream->codecpar->codec_id;
    const bool decodable = size_t(s) >= Undecodable[f].size() || Undecodable[f][s].empty();
    // Text is re-encoded, so it must decode and the container must have a text format. A picture
    // subtitle is copied, so it is enough that the container takes its codec.
    if (IsTextSubtitle(id) ? decodable && TextSubtitleCodecOf(context->oformat) != AV_CODEC_ID_NONE
                           : ContainerTakes(context->oformat, id))
      return stream;
  }
  // Even when nothing suits the container, the first stream left is returned, so that the creator
  // can name its codec in the log when leaving it out. Null means no subtitle stream remains.
  return left.empty() ? nullptr : InputFiles[left[0].first]->streams[left[0].second];
}

void TCustomFFmpeg::new_subtitle_stream(AVFormatContext* context) {
  // Without a codec named, text becomes the container's text format and a
  // picture subtitle is copied; one the container cannot hold is left out.
  AVCodecID automaticId = AV_CODEC_ID_NONE;
  // Used on the ways out that make no stream. The language and filters are dropped just as a
  // created stream would have used them up, so they do not pass to the next output.
  auto consumePending = [this] {
    Settings.SubtitleDisable = 0;
    Settings.SubtitleLanguage.clear();
    Settings.SubtitleBitstreamFilters.clear();
  };
  if (!Settings.SubtitleStreamCopy && !Settings.SubtitleCodecName && InputFileCount > 0) {
    const AVStream* source = SubtitleSourceOf(context);
    if (!source) { // the maps leave subtitles out
      consumePending();
      return;
    }
    const AVCodecID sourceId = source->codecpar->codec_id;
    // Text in a container without a text format leaves the id at AV_CODEC_ID_NONE. A picture
    // subtitle switches copying on for this stream only; the setting is reset at the end.
    if (IsTextSubtitle(sourceId))
      automaticId = TextSubtitleCodecOf(context->oformat);
    else if (ContainerTakes(context->oformat, sourceId))
      Settings.SubtitleStreamCopy = 1;
    if (automaticId == AV_CODEC_ID_NONE && !Settings.SubtitleStreamCopy) {
      Log(llInfo, Format("Subtitle stream (%s) left out: the %s format cannot hold it",
                         avcodec::avcodec_get_name(sourceId), context->oformat->name));
      consumePending();
      return;
    }
  }
  TCreatorGuard guard(*this, AVMEDIA_TYPE_SUBTITLE);
  const TNewStream added = BeginStream(*this, context, AVMEDIA_TYPE_SUBTITLE, BitstreamFilterSpecs);
  AVStream* stream = added.Stream;
  const int f = added.File, s = added.Index;

  // Starts from the automatic choice; FindCodec sets it when a codec was named. A copied stream
  // skips both lookups and keeps a null encoder.
  AVCodecID codecId = automaticId;
  const AVCodec* encoder = nullptr;
  if (!Settings.SubtitleStreamCopy && Settings.SubtitleCodecName &&
      !FindCodec(Settings.SubtitleCodecName.get(), AVMEDIA_TYPE_SUBTITLE, codecId, true, &encoder))
    throw FFMpegException(LastError);
  if (!Settings.SubtitleStreamCopy && !encoder)
    encoder = avcodec::avcodec_find_encoder(codecId);
  AVCodecContext* c =
      AttachCodecContext(OutputCodecs[added.File][added.Index], encoder, AVMEDIA_TYPE_SUBTITLE);
  TakePrivateOptions(encoder, EncoderOptions[f][s]);
  if (Settings.SubtitleStreamCopy) {
    StreamCopy[f][s] = true;
  } else {
    SetContextOptions(c, Settings.CodecOptionContexts[AVMEDIA_TYPE_SUBTITLE].get(),
                      AV_OPT_FLAG_SUBTITLE_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
    c->codec_id = codecId;
    c->time_base = {1, 1000}; // cue times are whole milliseconds
  }
  SetLanguage(stream, Settings.SubtitleLanguage);
  Settings.SubtitleDisable = 0;
  Settings.SubtitleCodecName.reset();
  Settings.SubtitleStreamCopy = 0;
}

// Each step returns an error text, empty on success, and the chain stops at the first that is not.
// The file is opened last, so one whose streams cannot be set up is never created.
bool TCustomFFmpeg::OpenOutputFile(const std::string& fileName) {
  const int f = OutputFileCount;
  TFormatContextPtr context;
  std::string error;
  // Checked before anything else because f indexes the per-file tables in the steps that follow.
  if (f >= MaxFiles)
    error = Format("%s: too many output files (at most %d)", fileName.c_str(), MaxFiles);
  else if (error = PrepareOutputFilters();
           error.empty() && (error = CreateOutputContext(fileName, context)).empty() &&
           (error = AddOutputStreams(context.get())).empty() &&
           (error = TakeMuxerOptions(context->oformat, MuxerOptions[f])).empty()) {
    SetOutputMetadata(context.get());
    error = OpenOutputWriting(context.get(), fileName);
  }
  if (!error.empty()) {
    // This needs the context still alive, as it closes the file that was opened for it.
    AbandonOutput(f, context.get());
    LastError = error;
    return false;
  }
  // The identity is taken once the file exists, and before the context is released to the engine
  // on the next line.
  RecordOutputIdentity(f, fileName, context->oformat);
  OutputFiles[f].reset(context.release());
  ++OutputFileCount;
  MarkOwnContexts(); // what the libraries log from here on finds this job
  Settings.ForcedOutputFormat = nullptr;
  Settings.ForcedInputFormat = nullptr;
  return true;
}

// A failed output does not raise the count, so the next one gets the same index. Whatever the
// creators left in these slots would otherwise be mixed into it.
void TCustomFFmpeg::ForgetOutputSettings(int f) {
  for (int s = 0; s < MaxStreams; ++s) {
    OutputCodecs[f][s].reset();
    StreamCopy[f][s] = false;
    CopyDisplayAspect[f][s] = 0.0f;
    BitstreamFilterSpecs[f][s].clear();
    EncoderOptions[f][s].Clear();
  }
  MuxerOptions[f].Clear();
}

void TCustomFFmpeg::AbandonOutput(int f, AVFormatContext* context) {
  // With too many outputs, f equals MaxFiles and has no slots to clear.
  if (f < MaxFiles)
    ForgetOutputSettings(f);
  Settings.PendingPrivateOptions.clear();
  // Formats with AVFMT_NOFILE do their own input and output, so pb is not a file opened here.
  // Closing also sets the pointer to null, so it cannot be closed twice.
  if (context && context->pb && !(context->oformat->flags & AVFMT_NOFILE))
    avformat::avio_closep(&context->pb);
  Settings.ForcedOutputFormat = nullptr;
  Settings.ForcedInputFormat = nullptr;
}

std::string TCustomFFmpeg::PrepareOutputFilters() {
  if (std::string conflict = FilterOptionConflict(*this); !conflict.empty())
    return conflict;
  Settings.FiltersInUse = !Settings.VideoFilters.empty();
  // A process may have loaded the libraries without the filter library;
  // it is needed from here on, and a worker's sandbox may come before the run.
  if (std::string error; Settings.FiltersInUse && !LoadFilterLibrary(error))
    return error;
  return {};
}

std::string TCustomFFmpeg::CreateOutputContext(const std::string& fileName,
                                               TFormatContextPtr& context) {
  // A format guessed from the name is stored in the same setting as a forced one; both ways out of
  // OpenOutputFile clear it, so it does not stick to the next file.
  if (!Settings.ForcedOutputFormat)
    Settings.ForcedOutputFormat = avformat::av_guess_format(nullptr, fileName.c_str(), nullptr);
  if (!Settings.ForcedOutputFormat)
    return Format("Unable to find a suitable output format for '%s'", fileName.c_str());
  AVFormatContext* raw = nullptr;
  // The return code is not read: on failure raw stays null, which is reported as lack of memory.
  avformat::avformat_alloc_output_context2(&raw, Settings.ForcedOutputFormat, nullptr,
                                           fileName.c_str());
  context.reset(raw);
  if (!context)
    return FormatOpenError(fileName, AVERROR(ENOMEM));
  return {};
}

std::string TCustomFFmpeg::AddOutputStreams(AVFormatContext* context) {
  const AVOutputFormat* format = context->oformat;
  // A kind of stream is wanted when the container has a usual codec for it, or when a copy or a
  // codec was asked for explicitly.
  bool useVideo = format->video_codec != AV_CODEC_ID_NONE || Settings.VideoStreamCopy ||
                  Settings.VideoCodecName;
  bool useAudio = format->audio_codec != AV_CODEC_ID_NONE || Settings.AudioStreamCopy ||
                  Settings.AudioCodecName;
  // With inputs known, a subtitle stream is offered to every container; its
  // creator leaves out what the container cannot hold.
  bool useSubtitle = format->subtitle_codec != AV_CODEC_ID_NONE || Settings.SubtitleStreamCopy ||
                     Settings.SubtitleCodecName || InputFileCount > 0;
  bool leftOut = false; // a kind of stream asked for has nothing decodable
  // The trial has to come before the check below, which relies on its results to tell what can be
  // copied.
  if (InputFileCount > 0 && (Settings.VideoStreamCopy || Settings.AudioStreamCopy))
    TryCopiedStreams();
  if (InputFileCount > 0) {
    bool hasVideo, hasAudio, hasSubtitle;
    try {
      check_audio_video_sub_inputs(hasVideo, hasAudio, hasSubtitle);
    } catch (const std::exception& e) {
      return Format("check_audio_video_sub_inputs fail: %s", e.what());
    }
    // Subtitles are not counted here: a missing subtitle stream does not make options optional.
    leftOut = (useVideo && !hasVideo) || (useAudio && !hasAudio);
    useVideo = useVideo && hasVideo;
    useAudio = useAudio && hasAudio;
    useSubtitle = useSubtitle && hasSubtitle;
  }
  if (Settings.AudioDisable)
    useAudio = false;
  if (Settings.VideoDisable)
    useVideo = false;
  if (Settings.SubtitleDisable)
    useSubtitle = false;

  // The order fixes the stream indices as video, audio, subtitle, and the stream maps are matched
  // to streams in that order. Failure is a format with one place for the message.
  struct TCreator {
    bool Use;
    void (TCustomFFmpeg::*Create)(AVFormatContext*);
    const char* Failure;
  } creators[] = {
      {useVideo, &TCustomFFmpeg::new_video_stream, "new_video_stream fail: %s"},
      {useAudio, &TCustomFFmpeg::new_audio_stream, "new_audio_stream fail: %s"},
      {useSubtitle, &TCustomFFmpeg::new_subtitle_stream, "new_subtitle_stream fail: %s"},
  };
  for (const TCreator& creator : creators) {
    if (!creator.Use)
      continue;
    try {
      (this->*creator.Create)(context);
    } catch (const std::exception& e) {
      return Format(creator.Failure, e.what());
    }
  }
  // Options meant for the encoder of a stream left out have nothing to go to.
  if (leftOut)
    for (TEngineSettings::TPrivateOption& option : Settings.PendingPrivateOptions)
      option.Optional = true;
  return {};
}

// These tags are set straight from the settings, and CarrySourceMetadata, which does not
// overwrite, leaves them in place when it adds the source's own.
void TCustomFFmpeg::SetOutputMetadata(AVFormatContext* context) {
  if (Settings.RecordTimestamp) {
    const time_t seconds = time_t(Settings.RecordTimestamp);
    // The time is written in UTC, to match the Z at its end: 86400 becomes
    // 1970-01-02T00:00:00.000000Z. A timestamp of 0 means none was set.
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000Z", &utc);
    avutil::av_dict_set(&context->metadata, "creation_time", text, 0);
  }
  struct TMeta {
    const char* Key;
    const std::string& Value;
    size_t Limit;
  } meta[] = {{"title", Settings.MetaTitle, 511},         {"artist", Settings.MetaAuthor, 511},
              {"copyright", Settings.MetaCopyright, 511}, {"comment", Settings.MetaComment, 511},
              {"album", Settings.MetaAlbum, 511},         {"genre", Settings.MetaGenre, 31}};
  // Values are cut to their limit in bytes, and empty ones are skipped so that no blank tag is
  // written.
  for (const TMeta& m : meta)
    if (!m.Value.empty())
      avutil::av_dict_set(&context->metadata, m.Key, m.Value.substr(0, m.Limit).c_str(), 0);
  if (Settings.MetaYear > 0)
    avutil::av_dict_set(&context->metadata, "date", std::to_string(Settings.MetaYear).c_str(), 0);
  if (Settings.MetaTrack > 0)
    avutil::av_dict_set(&context->metadata, "track", std::to_string(Settings.MetaTrack).c_str(), 0);
}

std::string TCustomFFmpeg::OpenOutputWriting(AVFormatContext* context,
                                             const std::string& fileName) {
  const AVOutputFormat* format = context->oformat;
  // Formats that write one file per picture need a place for the number in the name, such as
  // img%03d.png.
  if ((format->flags & AVFMT_NEEDNUMBER) && !avformat::av_filename_number_test(context->url))
    return FormatOpenError(context->url, AVERROR(EDOM));
  if (!(format->flags & AVFMT_NOFILE) &&
      avformat::avio_open(&context->pb, fileName.c_str(), AVIO_FLAG_WRITE) < 0)
    return Format("Could not open '%s'", fileName.c_str());
  // The setting is in seconds and the library counts microseconds: 0.5 becomes 500000.
  context->max_delay = int(Settings.MuxMaxDelay * 1000000);
  // Preload and loop count live in the muxers that have them.
  if (context->priv_data) {
    // The result is ignored on purpose of the lookup: a muxer without this option merely reports
    // that it has none, which is no error here.
    avutil::av_opt_set_int(context->priv_data, "preload", int64_t(Settings.MuxPreload * 1000000),
                           0);
    // A negative count means not set, while 0 is a value and is passed on.
    if (Settings.LoopOutput >= 0)
      avutil::av_opt_set_int(context->priv_data, "loop", Settings.LoopOutput, 0);
  }
  SetContextOptions(context, Settings.FormatOptionContext.get(), AV_OPT_FLAG_ENCODING_PARAM);
  return {};
}

void TCustomFFmpeg::RecordOutputIdentity(int f, const std::string& fileName,
                                         const AVOutputFormat* format) {
  // Cleared first, so that a slot used before does not keep the identity of another file. Only a
  // regular file gets one; a pipe or a device stays unknown.
  OutputIdentities[f] = {};
  struct stat st {};
  if (!(format->flags & AVFMT_NOFILE) && stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    OutputIdentities[f] = {true, uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Device and inode together identify the file itself, not its name. A file deleted and made again
// under the same name has another inode as long as the first is still open, and counts as gone. An
// output of unknown identity is taken to be in place.
bool TCustomFFmpeg::OutputInPlace(int f) const {
  const TFileIdentity& created = OutputIdentities[f];
  if (!created.Known)
    return true;
  const AVFormatContext* output = OutputFiles[f].get();
  struct stat st {};
  return output && output->url && stat(output->url, &st) == 0 &&
         uint64_t(st.st_dev) == created.Device && uint64_t(st.st_ino) == created.Inode;
}

void TCustomFFmpeg::CheckOutputWritten(int f, int code) {
  const AVFormatContext* output = OutputFiles[f].get();
  const char* name = output->url ? output->url : "";
  // Writes are buffered, so an earlier failure may show only in the error kept by the I/O context.
  // Taking the lesser of it and 0 ignores positive values, and a failure already in code is
  // reported unchanged.
  if (code >= 0 && output->pb && !(output->oformat->flags & AVFMT_NOFILE))
    code = std::min(output->pb->error, 0);
  if (code < 0)
    throw FFMpegException(Format("Could not write '%s': %s", name, ErrorText(code).c_str()));
  // Bytes written to a file no longer in its folder are lost with it.
  if (!OutputInPlace(f))
    throw FFMpegException(Format("Output file '%s' was removed while it was being written", name));
}

} // namespace kestro
