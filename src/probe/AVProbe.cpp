/*
 * Opens a media file, or takes a libavformat context someone else opened, and tells what streams
 * it holds and what their properties are. Open and Attach first check that the libraries are bound
 * and drop the previous context, then have the streams counted. The counts and first-stream
 * indexes from that pass serve the later queries, which use them to choose a default stream and to
 * refuse a bad index. Queries fill their record with "unknown" values before they look for the
 * stream, so a failed lookup still leaves a defined result.
 */
#include "AVProbe.h"

#include "FFmpeg.h"
#include "MediaLibs.h"
#include "NamedFormat.h"

#include <cstring>
#include <stdexcept>

namespace kestro {

namespace {

// Returns -1 for a time that is not set or a time base with a zero denominator, which could not be
// rescaled. For example, 180000 in a 1/90000 base gives 2000000.
int64_t ToMicroseconds(int64_t value, AVRational timeBase) {
  if (value == AV_NOPTS_VALUE || !timeBase.den)
    return -1;
  return avutil::av_rescale_q(value, timeBase, AVRational{1, 1000000});
}

// The fields every stream kind shares.
void FillCommon(TStreamInfoCommon& info, const AVStream* stream) {
  // The copy stops one byte short of the buffer and adds no terminator when the text is cut, so
  // ClearCommon must have zeroed the record first. Language has room for three characters.
  if (const AVDictionaryEntry* lang =
          avutil::av_dict_get(stream->metadata, "language", nullptr, 0))
    std::strncpy(info.Language, lang->value, sizeof info.Language - 1);
  std::strncpy(info.CodecName, avcodec::avcodec_get_name(stream->codecpar->codec_id),
               sizeof info.CodecName - 1);
  // StartTime and Duration stay in the stream's own time base and can hold AV_NOPTS_VALUE; only
  // the US fields turn that into -1.
  info.StartTime = stream->start_time;
  info.StartTimeUS = ToMicroseconds(stream->start_time, stream->time_base);
  info.Duration = stream->duration;
  info.DurationUS = ToMicroseconds(stream->duration, stream->time_base);
  info.BitRate = int(stream->codecpar->bit_rate);
}

void ClearCommon(TStreamInfoCommon& info) {
  std::memset(info.Language, 0, sizeof info.Language);
  std::memset(info.CodecName, 0, sizeof info.CodecName);
  info.StartTime = info.StartTimeUS = info.Duration = info.DurationUS = -1;
  info.BitRate = -1;
}

} // namespace

// Throws rather than returning false. Open and Attach call it before Close, so the context already
// held survives the exception.
void TAVProbe::CheckLibraries() {
  if (!avcodec::Library().LibraryBound())
    throw std::runtime_error("LibAVCodec not loaded.");
  if (!avformat::Library().LibraryBound())
    throw std::runtime_error("LibAVFormat not loaded.");
  if (!avutil::Library().LibraryBound())
    throw std::runtime_error("LibAVUtil not loaded.");
  if (!swscale::Library().LibraryBound())
    throw std::runtime_error("LibSwScale not loaded.");
}

bool TAVProbe::Open(const std::string& fileName, const std::string& formatName) {
  CheckLibraries();
  // Closing comes before the Enabled test, so a disabled probe also lets go of its earlier file.
  Close();
  if (!Enabled)
    return false;
  const AVInputFormat* format = nullptr;
  if (!formatName.empty()) {
    format = avformat::av_find_input_format(formatName.c_str());
    if (!format) {
      LastError = "Unknown input format: " + formatName;
      return false;
    }
  }
  int failure = 0;
  TInputContextPtr context = OpenMediaFile(fileName, format, failure);
  if (!context) {
    // Only a negative code is turned into an error text; a missing context with any other value is
    // reported as missing codec parameters.
    LastError = failure < 0 ? FormatOpenError(fileName, failure)
                            : fileName + ": could not find codec parameters";
    return false;
  }
  // The raw pointer takes over from the smart pointer here, and OwnsContext makes Close
  // responsible for freeing it.
  FormatContext = context.release();
  OwnsContext = true;
  CountStreams();
  FormatName = formatName;
  return true;
}

void TAVProbe::Attach(AVFormatContext* context) {
  CheckLibraries();
  Close();
  OwnsContext = false;
  FormatContext = context;
  CountStreams();
}

// Can be called repeatedly. An owned context is freed, an attached one is only forgotten, and the
// final recount puts the counters back to -1.
void TAVProbe::Close() {
  FormatName.clear();
  if (FormatContext && OwnsContext)
    avformat::avformat_close_input(&FormatContext);
  FormatContext = nullptr;
  OwnsContext = false;
  CountStreams();
}

// Counters of -1 mean no context, while 0 means an open one without such streams. A song with its
// cover as stream 0 and sound as stream 1 gives StreamCount 2, VideoStreamCount 0,
// FirstVideoStream -1, CoverPictureCount 1 and FirstAudioStream 1.
void TAVProbe::CountStreams() {
  StreamCount = AudioStreamCount = VideoStreamCount = SubtitleStreamCount = -1;
  CoverPictureCount = 0;
  FirstAudioStream = FirstVideoStream = FirstSubtitleStream = -1;
  if (!FormatContext)
    return;
  StreamCount = int(FormatContext->nb_streams);
  AudioStreamCount = VideoStreamCount = SubtitleStreamCount = 0;
  for (int i = 0; i < StreamCount; ++i) {
    auto count = [i](int& counter, int& first) {
      ++counter;
      if (first < 0)
        first = i;
    };
    const AVStream* stream = FormatContext->streams[i];
    switch (stream->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      // A song's cover is stored as a video stream of one picture; it is not
      // the source's video.
      if (IsCoverPicture(stream))
        ++CoverPictureCount;
      else
        count(VideoStreamCount, FirstVideoStream);
      break;
    case AVMEDIA_TYPE_AUDIO:
      count(AudioStreamCount, FirstAudioStream);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      count(SubtitleStreamCount, FirstSubtitleStream);
      break;
    // Other kinds, such as data streams, show up only in StreamCount.
    default:
      break;
    }
  }
}

// The probe needs no library the process-wide loader does not load: it
// goes through the loader, under its lock, like everything else.
bool TAVProbe::LoadLibraries(const std::string& folder, bool versioned) {
  if (LoadAllLibraries(folder, versioned, TLibrarySet::WithoutFilters))
    return true;
  LastError = LibraryLoadError();
  return false;
}

void TAVProbe::UnloadLibraries() { UnloadAllLibraries(); }

const AVStream* TAVProbe::StreamOfType(int index, AVMediaType type, const char* kind) const {
  if (!FormatContext) {
    avutil::av_log(nullptr, AV_LOG_INFO, "file not loaded.\n");
    return nullptr;
  }
  // The default for video skips cover pictures, as CountStreams does; an explicit index can still
  // reach one, because its codec type is video.
  if (index < 0) {
    index = type == AVMEDIA_TYPE_AUDIO ? FirstAudioStream : FirstVideoStream;
    if (index < 0) {
      avutil::av_log(nullptr, AV_LOG_ERROR, "no %s stream.\n", kind);
      return nullptr;
    }
  } else if (index >= StreamCount) {
    avutil::av_log(nullptr, AV_LOG_ERROR, "stream index #%d is invalid.\n", index);
    return nullptr;
  }
  const AVStream* stream = FormatContext->streams[index];
  if (stream->codecpar->codec_type != type) {
    avutil::av_log(nullptr, AV_LOG_ERROR, "stream #%d is not %s stream.\n", index, kind);
    return nullptr;
  }
  return stream;
}

void TAVProbe::GetAudioStreamInfo(int index, TAudioStreamInfo& info) const {
  ClearCommon(info);
  info.Channels = info.SampleRate = info.SampleFormat = -1;
  const AVStream* stream = StreamOfType(index, AVMEDIA_TYPE_AUDIO, "audio");
  if (!stream)
    return;
  FillCommon(info, stream);
  info.Channels = stream->codecpar->ch_layout.nb_channels;
  info.SampleRate = stream->codecpar->sample_rate;
  info.SampleFormat = stream->codecpar->format;
}

void TAVProbe::GetVideoStreamInfo(int index, TVideoStreamInfo& info) const {
  ClearCommon(info);
  info.Height = info.Width = info.PixelFormat = info.FrameRateNum = info.FrameRateDen = -1;
  info.DisplayAspect = -1.0f;
  info.Rotation = 0;
  const AVStream* stream = StreamOfType(index, AVMEDIA_TYPE_VIDEO, "video");
  if (!stream)
    return;
  FillCommon(info, stream);
  const AVCodecParameters* par = stream->codecpar;
  info.Height = par->height;
  info.Width = par->width;
  // The stream's own aspect wins over the codec parameters' unless its numerator is 0.
  const AVRational sar = stream->sample_aspect_ratio.num ? stream->sample_aspect_ratio
                                                          : par->sample_aspect_ratio;
  // An unknown aspect (0 or 0/0) counts as square pixels.
  const float pixelAspect = sar.num && sar.den ? float(sar.num) / float(sar.den) : 1.0f;
  // A 720x576 picture with 16:15 pixels gives 720 * 16 / 15 / 576, about 1.33. With a height of 0
  // the field keeps its -1.
  if (par->height)
    info.DisplayAspect = float(par->width) * pixelAspect / float(par->height);
  info.PixelFormat = par->format;
  info.FrameRateNum = stream->r_frame_rate.num;
  info.FrameRateDen = stream->r_frame_rate.den;
  // Three quarter turns give 270; a negative count marks a turn that is no right angle and becomes
  // -1.
  const int turns = ClockwiseQuarterTurns(stream);
  info.Rotation = turns < 0 ? -1 : 90 * turns;
}

THdrInfo TAVProbe::GetVideoStreamHdr(int index) const {
  const AVStream* stream = StreamOfType(index, AVMEDIA_TYPE_VIDEO, "video");
  return stream ? HdrInfoOf(stream) : THdrInfo{};
}

std::string TAVProbe::GetFileName() const {
  if (!FormatContext) {
    avutil::av_log(nullptr, AV_LOG_INFO, "file not loaded.\n");
    return {};
  }
  // Cuts the name to 1024 bytes and reads a null url as empty.
  return std::string(FormatContext->url ? FormatContext->url : "").substr(0, 1024);
}

std::string TAVProbe::FormatOpenError(const std::string& fileName, int errorCode) {
  // The namespace qualifier is needed: unqualified, the name would find this member and call it
  // without end.
  return kestro::FormatOpenError(fileName, errorCode);
}

} // namespace kestro
