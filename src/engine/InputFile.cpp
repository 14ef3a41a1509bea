// Opening an input: demuxer, stream probe, start position, decoder contexts,
// and the input's properties taken over as defaults for the next output.
#include "EngineText.h"
#include "Demuxer.h"
#include "FFmpeg.h"
#include "NamedFormat.h"

#include <algorithm>
#include <cctype>

namespace kestro {

namespace {

// Names the libraries used to know codecs by, mapped to today's.
const char* LegacyCodecName(const std::string& name, bool encoder) {
  if (name == "libamr_nb")
    return encoder ? "libopencore_amrnb" : "libopencore_amrnb";
  // Wideband depends on the direction, as encoder and decoder come from different libraries;
  // narrowband has one name for both.
  if (name == "libamr_wb")
    return encoder ? "libvo_amrwbenc" : "libopencore_amrwb";
  return nullptr;
}

const AVCodec* FindCodecByName(const char* name, bool encoder) {
  // The name is tried as given first, so the legacy table matters only for names the library does
  // not know. The result is null when both lookups fail.
  auto find = encoder ? avcodec::avcodec_find_encoder_by_name : avcodec::avcodec_find_decoder_by_name;
  const AVCodec* codec = find(name);
  if (!codec)
    if (const char* today = LegacyCodecName(name, encoder))
      codec = find(today);
  return codec;
}

// A codec tag as its four characters, unprintable bytes as numbers.
std::string TagText(unsigned tag) {
  // The first character sits in the lowest byte, so 0x31637661 reads "avc1". A tag of zero gives
  // "[0][0][0][0]".
  std::string text;
  for (int i = 0; i < 4; ++i, tag >>= 8) {
    // Unsigned, because isprint is undefined for negative values and bytes from 0x80 up must print
    // as 128 to 255.
    const unsigned char c = tag & 0xff;
    text += std::isprint(c) ? std::string(1, char(c)) : "[" + std::to_string(c) + "]";
  }
  return text;
}

// Why the pictures or sound of `stream` cannot be decoded, or nothing when
// they can. A decoder that opens may still fail on the packets; one that
// will not open never gives anything, so the stream is known lost now.
std::string WhyUndecodable(const AVStream* stream, const AVCodec* decoder) {
  const AVCodecParameters* par = stream->codecpar;
  // Without a codec id there is no name to report, so the message falls back to the container's
  // raw tag.
  if (!decoder)
    return "no decoder for '" +
           (par->codec_id != AV_CODEC_ID_NONE ? std::string(avcodec::avcodec_get_name(par->codec_id))
                                              : TagText(par->codec_tag)) +
           "'";
  // The test opens a throwaway context with the stream's parameters; the one TakeInputStream
  // prepares for the run is not touched.
  TCodecContextPtr trial(avcodec::avcodec_alloc_context3(decoder));
  if (!trial || avcodec::avcodec_parameters_to_context(trial.get(), par) < 0)
    return {}; // out of memory: the run fails its own way
  trial->pkt_timebase = stream->time_base;
  // One thread is enough for a context that is closed again without decoding a packet.
  trial->thread_count = 1;
  std::lock_guard<std::mutex> lock(CodecLock());
  const int opened = avcodec::avcodec_open2(trial.get(), decoder, nullptr);
  // The lock was declared after trial and would be released before it at the end of the scope, so
  // without this reset the decoder would close unlocked.
  trial.reset(); // closed under the lock too
  if (opened < 0)
    return DecoderRefusal(decoder->name, opened);
  return {};
}

std::string LowerExtension(const std::string& fileName) {
  // A dot before the last slash belongs to a directory: "/old.films/clip" has no extension, while
  // "/films/Clip.RMVB" gives ".rmvb", dot included.
  const size_t slash = fileName.find_last_of('/');
  const size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return {};
  std::string ext = fileName.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

// Zero stands for an unknown ratio, and TakeInputVideoStream tests for it.
float Ratio(AVRational r) { return r.den ? float(r.num) / float(r.den) : 0.0f; }

} // namespace

// Resolves a codec name for either direction and checks its media type. On failure the text is in
// LastError and codecId is left as it was; found, when given, is null unless a fitting codec
// turned up.
bool TCustomFFmpeg::FindCodec(const char* name, AVMediaType type, AVCodecID& codecId,
                              bool encoder, const AVCodec** found) {
  if (found)
    *found = nullptr;
  // No name means no choice was made, which is a success: AV_CODEC_ID_NONE forces nothing on the
  // demuxer.
  if (!name) {
    codecId = AV_CODEC_ID_NONE;
    return true;
  }
  const char* kind = encoder ? "encoder" : "decoder";
  const AVCodec* codec = FindCodecByName(name, encoder);
  if (!codec) {
    LastError = Format("Unknown %s '%s'", kind, name);
    return false;
  }
  if (codec->type != type) {
    LastError = Format("Invalid %s type '%s'", kind, name);
    return false;
  }
  codecId = codec->id;
  if (found)
    *found = codec;
  return true;
}

// Works in locals until every stream is taken, then moves them into the slots of fileIndex and
// raises InputFileCount last, so a failed open never counts as an input. Settings changed on the
// way, such as the frame size, are not rolled back.
bool TCustomFFmpeg::OpenInputFile(const std::string& fileName) {
  // Whatever happens, the per-input settings last for this one input only.
  struct TPendingClear {
    // The destructor does the clearing, so early returns and exceptions are covered as well.
    TCustomFFmpeg& Engine;
    ~TPendingClear() { Engine.ClearPendingInputSettings(); }
  } pendingClear{*this};
  if (InputFileCount >= MaxFiles) {
    LastError = Format("%s: too many input files (at most %d)", fileName.c_str(), MaxFiles);
    return false;
  }
  TOpenedInput opened;
  if (std::string error = OpenInputContext(fileName, opened); !error.empty()) {
    LastError = error;
    return false;
  }
  const int fileIndex = InputFileCount;
  std::vector<TCodecContextPtr> decoders;
  // One text for each stream, indexed like decoders; it stays empty when nothing was found against
  // decoding.
  std::vector<std::string> undecodable(opened.Context->nb_streams);
  for (unsigned i = 0; i < opened.Context->nb_streams; ++i) {
    TCodecContextPtr codec;
    if (std::string error = TakeInputStream(fileName, opened.Context->streams[i], int(i), codec,
                                            undecodable[i]);
        !error.empty()) {
      LastError = error;
      return false;
    }
    decoders.push_back(std::move(codec));
  }
  // This may replace the container's duration, so it runs before the dump below prints it.
  ReadStreamsTogether(fileIndex, opened.Context.get());
  InputRateEmulation[fileIndex] = Settings.RateEmulation;
  // Subtracting the start moves the input's first timestamps to about zero: a start of 5,000,000
  // with no offset asked for gives -5,000,000. With CopyTimestamps the original stamps stand and
  // only the asked offset applies.
  InputTsOffsets[fileIndex] =
      Settings.CopyTimestamps ? Settings.InputTsOffset : Settings.InputTsOffset - opened.Start;
  if (Settings.Verbose >= 0)
    avformat::av_dump_format(opened.Context.get(), fileIndex, fileName.c_str(), 0);
  InputHdr[fileIndex] = DescribeHdr(fileIndex, opened.Context.get());
  // The context leaves opened here, so whatever reads it through opened, as DescribeHdr does, has
  // to come earlier.
  InputFiles[fileIndex] = std::move(opened.Context);
  InputSources[fileIndex] = std::move(opened.Source);
  InputCodecs[fileIndex] = std::move(decoders);
  Undecodable[fileIndex] = std::move(undecodable);
  ++InputFileCount;
  return true;
}

// Keeps one entry for each stream, whatever its type, so that an index into the result is the
// stream's index.
std::vector<THdrInfo> TCustomFFmpeg::DescribeHdr(int fileIndex, const AVFormatContext* input) {
  std::vector<THdrInfo> described;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    described.push_back(HdrInfoOf(input->streams[i]));
    // Tested only after the entry is stored, so a quiet run still gets the descriptions and loses
    // just the log lines.
    if (Settings.Verbose < 0 || !LogEnabled(llInfo))
      continue;
    const std::string name = Format("#%d.%u", fileIndex, i);
    for (const std::string& line :
         {HdrLine(described.back(), name), DolbyVisionLine(described.back(), name)})
      if (!line.empty())
        Log(llInfo, line);
  }
  return described;
}

// StartTime is not among these, as OpenInputContext resets it once it has been used. Nulling
// InputIO only forgets the pointer; nothing is closed here.
void TCustomFFmpeg::ClearPendingInputSettings() {
  Settings.VideoCodecName.reset();
  Settings.AudioCodecName.reset();
  Settings.SubtitleCodecName.reset();
  Settings.ForcedInputFormat = nullptr;
  Settings.ForcedOutputFormat = nullptr;
  Settings.InputIO = nullptr;
  Settings.VideoChannel = 0;
  Settings.RateEmulation = 0;
}

TDictionary TCustomFFmpeg::CaptureSettings() const {
  // Capture settings reach the demuxers that take them (raw and device
  // inputs); the others ignore them.
  TDictionary dictionary;
  // A reference, because av_dict_set creates the dictionary on first use and the owning
  // TDictionary must see the new pointer. With flags of 0 the library copies keys and values, so
  // the temporary strings below may die after each call.
  AVDictionary*& settings = dictionary.Dict;
  // Passed as a fraction to stay exact, 30000/1001 and not 29.97. A rate with a zero term is left
  // out.
  if (Settings.FrameRate.num && Settings.FrameRate.den)
    avutil::av_dict_set(&settings, "framerate",
                        Format("%d/%d", Settings.FrameRate.num, Settings.FrameRate.den).c_str(), 0);
  avutil::av_dict_set(&settings, "sample_rate", std::to_string(Settings.AudioSampleRate).c_str(),
                      0);
  avutil::av_dict_set(&settings, "channels", std::to_string(Settings.AudioChannels).c_str(), 0);
  // The padding is added to the frame size: a width of 640 with 8 on each side asks the device for
  // 656.
  const int captureWidth = Settings.FrameWidth + Settings.FramePadLeft + Settings.FramePadRight;
  const int captureHeight = Settings.FrameHeight + Settings.FramePadTop + Settings.FramePadBottom;
  if (captureWidth > 0 && captureHeight > 0)
    avutil::av_dict_set(&settings, "video_size",
                        Format("%dx%d", captureWidth, captureHeight).c_str(), 0);
  // AV_PIX_FMT_NONE is -1, so a negative value means no format is set and the option is left out.
  if (Settings.FramePixFmt >= 0)
    if (const char* name = avutil::av_get_pix_fmt_name(AVPixelFormat(Settings.FramePixFmt)))
      avutil::av_dict_set(&settings, "pixel_format", name, 0);
  if (Settings.VideoChannel)
    avutil::av_dict_set(&settings, "channel", std::to_string(Settings.VideoChannel).c_str(), 0);
  if (Settings.VideoStandard)
    avutil::av_dict_set(&settings, "standard", Settings.VideoStandard.get(), 0);
  if (Settings.LoopInput)
    avutil::av_dict_set(&settings, "loop", "1", 0);

  return dictionary;
}

// Opens the input, lets the file name settle a doubtful format, then fixes and seeks to the start
// position. Returns an empty string on success, otherwise the error text.
std::string TCustomFFmpeg::OpenInputContext(const std::string& fileName, TOpenedInput& opened) {
  if (std::string error = OpenDemuxer(fileName, Settings.ForcedInputFormat, opened); !error.empty())
    return error;
  // A file read by its name (not a pipe, nor bytes handed over) whose
  // format nobody asked for may be read as its name says.
  std::string guessed;
  // Opens the same file again in a context of its own, so the first one stays usable if this
  // attempt fails; failure comes back as a null pointer.
  const auto openAs = [&](const AVInputFormat* format) {
    TOpenedInput again;
    return OpenDemuxer(fileName, format, again).empty() ? std::move(again.Context)
                                                        : TInputContextPtr();
  };
  // OpenDemuxer sets InputIO for a stream it opens itself, so this test rules out pipes as well as
  // the caller's own IO. It therefore has to follow the first open.
  if (!Settings.ForcedInputFormat && !Settings.InputIO &&
      PreferNamedFormat(fileName, opened.Context, openAs, guessed) && Settings.Verbose >= 0)
    Log(llInfo, Format("%s: read as %s, as its name says; its content only looked a little like %s",
                       fileName.c_str(), opened.Context->iformat->name, guessed.c_str()));

  AVFormatContext* input = opened.Context.get();
  // Counted in AV_TIME_BASE units, microseconds. A StartTime of 10 s in a file whose stamps begin
  // at 1.4 s gives 11,400,000, which OpenInputFile later subtracts.
  opened.Start = Settings.StartTime;
  if (input->start_time != AV_NOPTS_VALUE)
    opened.Start += input->start_time;
  // Stream index -1 makes the seek take AV_TIME_BASE units. The backward flag aims at or before
  // the target, since decoding has to begin at a keyframe.
  if (Settings.StartTime != 0)
    avformat::av_seek_frame(input, -1, opened.Start, AVSEEK_FLAG_BACKWARD);
  // Cleared only after the seek has used it, so that the next input starts at its own beginning.
  Settings.StartTime = 0;
  return {};
}

// Builds, opens and probes one context; a null format lets the library detect it from the content.
// OpenInputContext may get here twice for one file, so the pending settings must survive the first
// call.
std::string TCustomFFmpeg::OpenDemuxer(const std::string& fileName, const AVInputFormat* format,
                                       TOpenedInput& opened) {
  TFormatContextPtr context(avformat::avformat_alloc_context());
  if (!context)
    return FormatOpenError(fileName, AVERROR(ENOMEM));
  TDictionary settings = CaptureSettings();
  AVCodecID videoId, audioId, subtitleId;
  // Checked before the file is touched, so an unknown codec name fails without opening anything.
  if (!FindCodec(Settings.VideoCodecName.get(), AVMEDIA_TYPE_VIDEO, videoId, false) ||
      !FindCodec(Settings.AudioCodecName.get(), AVMEDIA_TYPE_AUDIO, audioId, false) ||
      !FindCodec(Settings.SubtitleCodecName.get(), AVMEDIA_TYPE_SUBTITLE, subtitleId, false))
    return LastError;
  // Comes after the lookups, so it overrides a video codec asked for by name.
  if (Settings.PgmYuvCompat)
    videoId = AV_CODEC_ID_PGMYUV;
  SetContextOptions(context.get(), Settings.FormatOptionContext.get(), AV_OPT_FLAG_DECODING_PARAM);
  // A stop or an abort reaches every wait of the libraries on this input.
  context->interrupt_callback = {&TCustomFFmpeg::InterruptCheck, this};
  if (!Settings.InputIO && TInputSource::IsStream(fileName)) {
    // Owned by opened and not by a local, because the demuxer goes on reading through this
    // source's IO after the function returns.
    opened.Source = std::make_unique<TInputSource>();
    int error = 0;
    if (!opened.Source->Open(fileName, context->interrupt_callback, error))
      return FormatOpenError(fileName, error);
    Settings.InputIO = opened.Source->IO();
  }
  if (Settings.InputIO) {
    context->pb = Settings.InputIO;
    // Marks the IO as ours, so that closing the context leaves it open.
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  context->video_codec_id = videoId;
  context->audio_codec_id = audioId;
  context->subtitle_codec_id = subtitleId;

  // avformat_open_input frees the context when it fails, so ownership is given up first; a smart
  // pointer still holding it would free it twice.
  AVFormatContext* raw = context.release();
  const int result = avformat::avformat_open_input(&raw, fileName.c_str(), format, &settings.Dict);
  if (result < 0) // the library freed the context
    return FormatOpenError(fileName, result);
  opened.Context.reset(raw);
  AVFormatContext* input = opened.Context.get();

  // An id of 0 means no program was chosen. If none has the id asked for, all of them are
  // discarded.
  if (Settings.ProgramId != 0)
    for (unsigned i = 0; i < input->nb_programs; ++i)
      if (input->programs[i]->id != Settings.ProgramId)
        input->programs[i]->discard = AVDISCARD_ALL;

  int probed;
  {
    // Probing can open decoders, so it takes the same lock as WhyUndecodable, held just for this
    // block.
    std::lock_guard<std::mutex> lock(CodecLock());
    probed = avformat::avformat_find_stream_info(input, nullptr);
  }
  if (probed < 0 && Settings.Verbose >= 0)
    return Format("%s: could not find codec parameters", fileName.c_str());
  return {};
}

std::string TCustomFFmpeg::TakeInputStream(const std::string& fileName, AVStream* stream, int i,
                                           TCodecContextPtr& codec, std::string& undecodable) {
  const AVCodecParameters* par = stream->codecpar;
  // The decoder may be null. The context is still allocated and given the stream's parameters, so
  // InputCodecs keeps one entry for each stream.
  const AVCodec* decoder = avcodec::avcodec_find_decoder(par->codec_id);
  codec.reset(avcodec::avcodec_alloc_context3(decoder));
  if (!codec || avcodec::avcodec_parameters_to_context(codec.get(), par) < 0)
    return FormatOpenError(fileName, AVERROR(ENOMEM));
  codec->pkt_timebase = stream->time_base;
  codec->thread_count = Settings.ThreadCount;
  // Other types, such as data and attachments, are not tested, and their text stays empty.
  if (par->codec_type == AVMEDIA_TYPE_AUDIO || par->codec_type == AVMEDIA_TYPE_VIDEO ||
      par->codec_type == AVMEDIA_TYPE_SUBTITLE)
    undecodable = WhyUndecodable(stream, decoder);
  switch (par->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    SetContextOptions(codec.get(), Settings.CodecOptionContexts[AVMEDIA_TYPE_AUDIO].get(),
                      AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
    // With several audio streams the last one sets these defaults. CaptureSettings reads the
    // channels and sample rate too, so they also reach the demuxer of a later input unless changed
    // in between.
    Settings.AudioChannels = codec->ch_layout.nb_channels;
    Settings.AudioSampleRate = codec->sample_rate;
    Settings.AudioSampleFmt = codec->sample_fmt;
    // A discarded stream keeps its context and its index; the demuxer just stops returning its
    // packets.
    if (Settings.AudioDisable)
      stream->discard = AVDISCARD_ALL;
    break;
  case AVMEDIA_TYPE_VIDEO:
    TakeInputVideoStream(fileName, stream, i, *codec);
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    if (Settings.SubtitleDisable)
      stream->discard = AVDISCARD_ALL;
    break;
  case AVMEDIA_TYPE_UNKNOWN:
  case AVMEDIA_TYPE_DATA:
  case AVMEDIA_TYPE_ATTACHMENT:
    break;
  default:
    // Thrown, where the other failures return a text; it passes through OpenInputFile, whose guard
    // still clears the pending settings.
    throw FFMpegException("invalid codec_type");
  }
  return {};
}

void TCustomFFmpeg::TakeInputVideoStream(const std::string& fileName, AVStream* stream, int i,
                                         AVCodecContext& decoder) {
  AVCodecContext* codec = &decoder;
  SetContextOptions(codec, Settings.CodecOptionContexts[AVMEDIA_TYPE_VIDEO].get(),
                    AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
  // The size as stored, before any turning, because the aspect ratio below is worked out from it.
  Settings.FrameHeight = codec->height;
  Settings.FrameWidth = codec->width;
  // The container's pixel shape wins over the codec's; a numerator of 0 means it states none.
  const AVRational sar =
      stream->sample_aspect_ratio.num ? stream->sample_aspect_ratio : codec->sample_aspect_ratio;
  Settings.FrameAspectRatio = Ratio(sar);
  // Turns the pixel ratio into a display ratio: 720x576 with 16:15 pixels gives 720 * 1.067 / 576
  // = 1.33. With the pixel ratio unknown, pixels count as square and the result is 1.25.
  if (codec->width != 0 && codec->height != 0) // a header may claim any size
    Settings.FrameAspectRatio =
        Settings.FrameAspectRatio != 0.0f
            ? float(codec->width) * Settings.FrameAspectRatio / float(codec->height)
            : float(codec->width) / float(codec->height);
  else if (Settings.FrameAspectRatio == 0.0f)
    Settings.FrameAspectRatio = 4.0f / 3.0f;
  // A prefix test on the lowered extension, so upper-case names match too. It acts only when the
  // parameters gave no pixel format.
  if (codec->pix_fmt == AV_PIX_FMT_NONE && LowerExtension(fileName).rfind(".rmvb", 0) == 0)
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
  // Taken after the fallback above, so the settings see the replaced format as well.
  Settings.FramePixFmt = codec->pix_fmt;
  Settings.PixFmtAsked = false;
  // The next output is as big as the source looks upright.
  const int turns = ClockwiseQuarterTurns(stream);
  // A half turn keeps width and height; only one or three quarter turns swap them, and only with
  // AutoRotate on. 1920x1080 becomes 1080x1920.
  Settings.FrameSizeTurned = Settings.AutoRotate && (turns == 1 || turns == 3);
  if (Settings.FrameSizeTurned) {
    std::swap(Settings.FrameWidth, Settings.FrameHeight);
    // An unknown ratio was replaced above, so this does not divide by zero; 1.78 becomes 0.56.
    Settings.FrameAspectRatio = 1.0f / Settings.FrameAspectRatio;
  }
  if (Settings.MeThreshold)
    codec->debug |= 32; // motion vectors, which the threshold relies on
  // The codec-level rate is what the stream says it averages.
  if (stream->avg_frame_rate.num && stream->avg_frame_rate.den) {
    // The time base is the inverse of the rate: 25/1 gives 1/25. Without a stated average both
    // fields keep what the context already had.
    codec->framerate = stream->avg_frame_rate;
    codec->time_base = {stream->avg_frame_rate.den, stream->avg_frame_rate.num};
  }
  const AVRational rate = stream->r_frame_rate;
  // Compares the terms and not the quotients, so 50/2 and 25/1 count as different. The zero tests
  // come first because the message divides by these terms.
  if (codec->time_base.num && codec->time_base.den && rate.den &&
      (codec->time_base.den != rate.num || codec->time_base.num != rate.den) && LogEnabled(llInfo) &&
      Settings.Verbose > 0)
    Log(llInfo, Format("Seems stream %d codec frame rate differs from container frame rate: "
                  "%2.2f (%d/%d) -> %2.2f (%d/%d)",
                  int(i), double(codec->time_base.den) / codec->time_base.num,
                  codec->time_base.den, codec->time_base.num, double(rate.num) / rate.den,
                  rate.num, rate.den));
  // The settings take r_frame_rate, not the average given to the codec above, and the last video
  // stream decides.
  Settings.FrameRate = rate;
  // Disabling video takes precedence over a milder discard level.
  if (Settings.VideoDisable)
    stream->discard = AVDISCARD_ALL;
  else if (Settings.VideoDiscard)
    stream->discard = AVDiscard(Settings.VideoDiscard);
}

void TCustomFFmpeg::ReadStreamsTogether(int fileIndex, AVFormatContext* input) {
  // A stream stamped far from the others is read beside them: the file
  // lasts what they hold together, not the gap between them.
  const std::vector<int64_t> shifts = TDemuxer::StartShifts(input);
  // With no stream shifted, the container's own duration stands.
  if (std::any_of(shifts.begin(), shifts.end(), [](int64_t shift) { return shift != 0; })) {
    input->duration = TDemuxer::PlayingSpan(input, shifts);
    for (size_t s = 0; s < shifts.size(); ++s)
      if (shifts[s] && Settings.Verbose >= 0)
        Log(llInfo, Format("Stream #%d.%d is stamped %.0f s away from the others; read beside them",
                      fileIndex, int(s),
                      double(avutil::av_rescale_q(shifts[s], input->streams[s]->time_base,
                                                  AV_TIME_BASE_Q)) /
                          AV_TIME_BASE));
  }
  if (input->duration != AV_NOPTS_VALUE) {
    // From microseconds to milliseconds: 90,000,000 becomes 90,000. An input of unknown duration
    // leaves the total alone.
    const int64_t duration = input->duration / 1000;
    // Keeps the longest input so far. The comparison is made in 64 bits and the value capped at
    // INT32_MAX, about 24.8 days, so the cast to int cannot overflow.
    if (duration > RunState.TotalOutputDuration)
      RunState.TotalOutputDuration = int(std::min<int64_t>(duration, INT32_MAX));
  }
}

} // namespace kestro
