// The run's set-up: stream tables, the source of every output stream,
// encoder or copy parameters, scalers, two-pass files, codecs, headers.
#include "AudioOutput.h"
#include "CoreBudget.h"
#include "EngineText.h"
#include "FFmpeg.h"
#include "Muxer.h"
#include "PictureOps.h"
#include "PictureStage.h"
#include "TranscodeRun.h"
#include "VideoOutput.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace kestro {

namespace {

const char* Language(const AVStream* stream) {
  const AVDictionaryEntry* e = avutil::av_dict_get(stream->metadata, "language", nullptr, 0);
  return e ? e->value : nullptr;
}

// The source's tag goes along where the output format takes it as this
// codec's; otherwise the muxer picks its own. A format with tag tables
// refuses a tag they give another codec (a transport stream's type number,
// another container's name for the codec), and a tag they do not know for a
// codec they do.
unsigned CopiedCodecTag(const AVOutputFormat* format, const AVCodecParameters* source) {
  if (!format->codec_tag || !source->codec_tag)
    return source->codec_tag;
  const AVCodecID tagged = avformat::av_codec_get_id(format->codec_tag, source->codec_tag);
  if (tagged == source->codec_id)
    return source->codec_tag;
  if (tagged != AV_CODEC_ID_NONE ||
      avformat::av_codec_get_tag(format->codec_tag, source->codec_id) != 0)
    return 0;
  return source->codec_tag;
}

// Whether an output keeps the matrix its pictures are made with: in the
// container's own colour description or in the codec's. Where it does not,
// players read pictures by their size.
bool KeepsMatrix(const AVOutputFormat* format, AVCodecID codec) {
  switch (codec) {
  case AV_CODEC_ID_H264:
  case AV_CODEC_ID_HEVC:
  case AV_CODEC_ID_VP9:
  case AV_CODEC_ID_AV1:
  case AV_CODEC_ID_MPEG2VIDEO:
    return true;
  default:
    break;
  }
  for (const char* describing : {"matroska", "webm", "mov", "mp4", "ipod", "ismv"})
    if (format && std::strcmp(format->name, describing) == 0)
      return true;
  return false;
}

// The source's colour description goes with its pictures: primaries and
// transfer always; matrix and range where both sides are YUV (a picture
// made from RGB or gray is made with the default matrix). An output that
// cannot keep the matrix has its pictures made with the one players will
// read them with.
void DescribeColours(AVCodecContext* enc, const AVCodecParameters* source,
                     const AVOutputFormat* format) {
  enc->color_primaries =
      KnownOrUnspecified(source->color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
  enc->color_trc = KnownOrUnspecified(source->color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
  if (!IsYuvFormat(enc->pix_fmt))
    return;
  if (IsYuvFormat(source->format)) {
    enc->colorspace = KnownOrUnspecified(source->color_space, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
    enc->color_range =
        KnownOrUnspecified(source->color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
  }
  if (!KeepsMatrix(format, enc->codec_id))
    enc->colorspace = AssumedMatrix(enc->width, enc->height);
}

// An open hands back the options it did not use: none may be dropped.
void RefuseUnused(const TDictionary& options) {
  if (const AVDictionaryEntry* left = options.First())
    throw FFMpegException(Format("Unrecognized option '%s'", left->key));
}

// Gives `to` the display matrix of `from`, so that players still turn its
// pictures upright.
void KeepDisplayMatrix(const AVStream* from, AVStream* to) {
  const uint8_t* matrix = DisplayMatrixOf(from);
  if (!matrix)
    return;
  const size_t size = 9 * sizeof(int32_t);
  uint8_t* copy = avformat::av_stream_new_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (!copy)
    throw FFMpegException("av_mallocz fail");
  std::memcpy(copy, matrix, size);
}

// The decoder's style header (ASS), which the text subtitle encoders take
// their styles from and refuse to open without.
template <typename F>
void CopySubtitleHeader(TInputStreamState& ist, AVCodecContext* enc, F&& openDecoder) {
  openDecoder(ist);
  const AVCodecContext* dec = ist.Decoder;
  if (!dec->subtitle_header || dec->subtitle_header_size <= 0 || enc->subtitle_header)
    return;
  enc->subtitle_header =
      static_cast<uint8_t*>(avutil::av_mallocz(size_t(dec->subtitle_header_size) + 1));
  if (!enc->subtitle_header)
    throw FFMpegException("av_mallocz fail");
  std::memcpy(enc->subtitle_header, dec->subtitle_header, size_t(dec->subtitle_header_size));
  enc->subtitle_header_size = dec->subtitle_header_size;
}

const char* StreamKind(const AVStream* stream) {
  switch (stream->codecpar->codec_type) {
  case AVMEDIA_TYPE_VIDEO:
    return "Video";
  case AVMEDIA_TYPE_AUDIO:
    return "Sound";
  case AVMEDIA_TYPE_SUBTITLE:
    return "Subtitle";
  default:
    return "Data";
  }
}

} // namespace

std::string TCustomFFmpeg::InputFileName(int f) const {
  const AVFormatContext* input = f >= 0 && f < InputFileCount ? InputFiles[f].get() : nullptr;
  const std::string path = input && input->url ? input->url : "";
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TCustomFFmpeg::NothingDecodedText() const {
  return "nothing could be decoded from " + InputFileName(0);
}

std::string TCustomFFmpeg::UndecodableStreams() const {
  std::string text;
  for (int f = 0; f < InputFileCount; ++f)
    for (size_t s = 0; s < Undecodable[f].size(); ++s)
      if (!Undecodable[f][s].empty())
        text += (text.empty() ? "" : "; ") + Format("%s stream #%d.%d: %s",
                                                    StreamKind(InputFiles[f]->streams[s]), f,
                                                    int(s), Undecodable[f][s].c_str());
  return text;
}

void TCustomFFmpeg::Transcode() {
  try {
    SetupRun();
    RunMainLoop();
    EndRun();
  } catch (...) {
    // The output side stops before the codecs it uses close.
    if (Run && Run->OutputSide)
      Run->OutputSide->Abandon();
    CloseOpenEncoders();
    CloseOpenDecoders();
    Run.reset();
    throw;
  }
}

void TCustomFFmpeg::MarkOwnContexts() {
  // Set before any codec opens: codec threads work on copies of the context
  // and carry this mark along. A mark already there is not written again,
  // as other threads may be reading it.
  const auto mark = [this](auto* context) {
    if (context && context->opaque != this)
      context->opaque = this;
  };
  for (int f = 0; f < InputFileCount; ++f) {
    mark(InputFiles[f].get());
    for (TCodecContextPtr& decoder : InputCodecs[f])
      mark(decoder.get());
  }
  for (int f = 0; f < OutputFileCount; ++f) {
    mark(OutputFiles[f].get());
    for (TCodecContextPtr& encoder : OutputCodecs[f])
      mark(encoder.get());
  }
}

TPictureRules TCustomFFmpeg::PictureRules(const TInputStreamState& input) const {
  TPictureRules rules;
  // Pictures are turned upright when asked to and the turn is a right angle.
  const int turns = ClockwiseQuarterTurns(input.Stream);
  rules.QuarterTurns = Settings.AutoRotate && turns > 0 ? turns : 0;
  rules.Mirror = Settings.AutoRotate && turns >= 0 && MirroredAfterTurn(input.Stream);
  rules.SwsFlags = Settings.SwsFlags;
  if (Settings.FiltersInUse)
    rules.Chain = Settings.VideoFilters;
  rules.Cropped = Settings.FrameTopCrop + Settings.FrameBottomCrop + Settings.FrameLeftCrop +
                      Settings.FrameRightCrop !=
                  0;
  rules.PadWidth = Settings.FramePadLeft + Settings.FramePadRight;
  rules.PadHeight = Settings.FramePadTop + Settings.FramePadBottom;
  rules.FrameWidth = Settings.FrameWidth;
  rules.FrameHeight = Settings.FrameHeight;
  return rules;
}

// The run's set-up as steps over the engine's opened files and the run's
// tables: each step builds on what the ones before it made.
class TRunSetup {
public:
  TRunSetup(TCustomFFmpeg& engine, TTranscodeRun& run) : E(engine), Run(run) {}

  void BuildInputTables();
  void CheckStreamMaps();
  void BuildOutputTables();
  void LeaveOutUndecodable();
  void SetUpOutputStream(size_t n);
  void DescribeStreams();
  void OpenCodecs();
  void SetUpBitstreamFilters();
  void ApplyMetaDataMaps();
  void WriteHeaders();

private:
  AVMediaType InputType(int index) const {
    return Run.InputStreams[index]->Stream->codecpar->codec_type;
  }
  // What a stream is taken for when no map names it: a cover picture is not
  // the video of a song.
  AVMediaType AutomaticType(int index) const {
    return IsCoverPicture(Run.InputStreams[index]->Stream) ? AVMEDIA_TYPE_ATTACHMENT
                                                           : InputType(index);
  }
  // Why an input stream cannot be decoded; empty when it can.
  const std::string& WhyUndecodable(int index) const;
  int FirstStreamOf(int file, int stream) const {
    return Run.InputFileStates[file].FirstStream + stream;
  }
  // The input stream output stream `s` of file `f` (the run's `n`th) is made
  // from; raises when there is none.
  int SourceOf(int f, unsigned s, int n, AVMediaType type);
  int SourceInProgram(const std::function<bool(int)>& takes) const;
  void SetUpCopiedStream(TOutputStreamState& ost, TInputStreamState& ist);
  void SetUpEncodedStream(TOutputStreamState& ost, TInputStreamState& ist);
  void OpenPassLog(TOutputStreamState& ost, size_t n);
  void OpenDecoder(TInputStreamState& ist);
  void OpenEncoder(TOutputStreamState& ost);
  void LogSdp();

  TCustomFFmpeg& E;
  TTranscodeRun& Run;
};

void TCustomFFmpeg::SetupRun() {
  // The counts are only ever raised by a successful open; a table that
  // disagrees with them is refused rather than read.
  for (int f = 0; f < InputFileCount; ++f)
    if (!InputFiles[f])
      throw FFMpegException("Must supply at least one input file");
  for (int f = 0; f < OutputFileCount; ++f)
    if (!OutputFiles[f])
      throw FFMpegException("Must supply at least one output file");
  MarkOwnContexts();
  Run = std::make_unique<TTranscodeRun>(*this);
  TRunSetup setup(*this, *Run);
  setup.BuildInputTables();
  setup.CheckStreamMaps();
  setup.BuildOutputTables();
  setup.LeaveOutUndecodable();
  for (size_t n = 0; n < Run->OutputStreams.size(); ++n)
    setup.SetUpOutputStream(n);
  setup.DescribeStreams();
  setup.OpenCodecs();
  setup.SetUpBitstreamFilters();
  CarrySourceMetadata();
  setup.ApplyMetaDataMaps();
  setup.WriteHeaders();
  RunState.StartWallClock = avutil::av_gettime();
  Run->LastReportTime = RunState.StartWallClock;
}

void TRunSetup::BuildInputTables() {
  Run.InputFileStates.resize(E.InputFileCount);
  for (int f = 0; f < E.InputFileCount; ++f) {
    AVFormatContext* input = E.InputFiles[f].get();
    Run.InputFileStates[f].FirstStream = int(Run.InputStreams.size());
    Run.InputFileStates[f].StreamCount = int(input->nb_streams);
    for (unsigned s = 0; s < input->nb_streams; ++s) {
      auto state = std::make_unique<TInputStreamState>();
      state->FileIndex = f;
      state->StreamIndex = int(s);
      state->Stream = input->streams[s];
      state->Decoder = s < E.InputCodecs[f].size() ? E.InputCodecs[f][s].get() : nullptr;
      state->Discard = 1;
      state->RateEmulation = E.InputRateEmulation[f];
      if (state->RateEmulation) {
        state->ReadStart = avutil::av_gettime();
        state->FramesRead = 0;
      }
      Run.InputStreams.push_back(std::move(state));
    }
  }
}

void TRunSetup::CheckStreamMaps() {
  int outputStreamCount = 0;
  for (int f = 0; f < E.OutputFileCount; ++f) {
    if (E.OutputFiles[f]->nb_streams == 0) {
      // Streams were there, but none could be decoded.
      const std::string lost = E.UndecodableStreams();
      if (!lost.empty())
        throw FFMpegException(E.NothingDecodedText() + ": " + lost);
      throw FFMpegException("Output file does not contain any stream");
    }
    outputStreamCount += int(E.OutputFiles[f]->nb_streams);
  }
  if (E.GetSettings().StreamMapCount >= 1 && E.GetSettings().StreamMapCount != outputStreamCount)
    throw FFMpegException("Number of stream maps must match number of output streams");
  auto validStream = [&](int file, int stream) {
    return file >= 0 && file < E.InputFileCount && stream >= 0 &&
           stream < Run.InputFileStates[file].StreamCount;
  };
  for (int i = 0; i < E.GetSettings().StreamMapCount; ++i) {
    const TStreamMap& map = E.GetSettings().StreamMaps[i];
    if (!validStream(map.FileIndex, map.StreamIndex))
      throw FFMpegException(
          Format("Could not find input stream #%d.%d", map.FileIndex, map.StreamIndex));
    if (!validStream(map.SyncFileIndex, map.SyncStreamIndex))
      throw FFMpegException(
          Format("Could not find sync stream #%d.%d", map.SyncFileIndex, map.SyncStreamIndex));
  }
}

const std::string& TRunSetup::WhyUndecodable(int index) const {
  static const std::string none;
  const TInputStreamState& input = *Run.InputStreams[index];
  const auto& reasons = E.Undecodable[input.FileIndex];
  return size_t(input.StreamIndex) < reasons.size() ? reasons[input.StreamIndex] : none;
}

int TRunSetup::SourceInProgram(const std::function<bool(int)>& takes) const {
  for (int i = 0; i < E.InputFileCount; ++i) {
    const AVFormatContext* input = E.InputFiles[i].get();
    for (unsigned p = 0; p < input->nb_programs; ++p) {
      const AVProgram* program = input->programs[p];
      if (program->id != E.GetSettings().ProgramId)
        continue;
      for (unsigned k = 0; k < program->nb_stream_indexes; ++k) {
        const int candidate = FirstStreamOf(i, int(program->stream_index[k]));
        if (Run.InputStreams[candidate]->Discard && takes(candidate))
          return candidate;
      }
    }
  }
  return -1;
}

int TRunSetup::SourceOf(int f, unsigned s, int n, AVMediaType type) {
  AVFormatContext* output = E.OutputFiles[f].get();
  int source = -1;
  if (E.GetSettings().StreamMapCount) {
    const TStreamMap& map = E.GetSettings().StreamMaps[n];
    source = FirstStreamOf(map.FileIndex, map.StreamIndex);
    if (InputType(source) != type) {
      avformat::av_dump_format(output, f, output->url, 1);
      throw FFMpegException(Format("Codec type mismatch for mapping #%d.%d -> #%d.%d",
                                   map.FileIndex, map.StreamIndex, f, int(s)));
    }
    return source;
  }
  // A stream taken of its own accord is one that can be had: copied as it
  // is, or decoded.
  const bool copied = E.StreamCopy[f][s];
  auto takes = [&](int index) {
    const TInputStreamState& input = *Run.InputStreams[index];
    return AutomaticType(index) == type &&
           (copied ? E.Copyable(input.FileIndex, unsigned(input.StreamIndex))
                   : WhyUndecodable(index).empty()) &&
           (type != AVMEDIA_TYPE_SUBTITLE ||
            E.SubtitleFits(f, int(s), output->oformat, input.FileIndex, input.StreamIndex));
  };
  if (E.GetSettings().ProgramId) {
    source = SourceInProgram(takes);
  } else {
    for (int i = 0; i < int(Run.InputStreams.size()) && source < 0; ++i)
      if (Run.InputStreams[i]->Discard && takes(i))
        source = i;
    if (source < 0)
      for (int i = int(Run.InputStreams.size()) - 1; i >= 0 && source < 0; --i)
        if (takes(i))
          source = i;
  }
  if (source < 0) {
    avformat::av_dump_format(output, f, output->url, 1);
    throw FFMpegException(
        Format("Could not find input stream matching output stream #%d.%d", f, int(s)));
  }
  return source;
}

void TRunSetup::BuildOutputTables() {
  int n = 0;
  for (int f = 0; f < E.OutputFileCount; ++f) {
    AVFormatContext* output = E.OutputFiles[f].get();
    for (unsigned s = 0; s < output->nb_streams; ++s, ++n) {
      auto ost = std::make_unique<TOutputStreamState>();
      ost->Output = output;
      ost->FileIndex = f;
      ost->StreamIndex = int(s);
      ost->Stream = output->streams[s];
      ost->Encoder = E.OutputCodecs[f][s].get();
      const int source = SourceOf(f, s, n, ost->Encoder->codec_type);
      ost->SourceStreamIndex = source;
      Run.InputStreams[source]->Discard = 0;
      if (E.GetSettings().StreamMapCount) {
        const TStreamMap& map = E.GetSettings().StreamMaps[n];
        ost->SyncInput =
            Run.InputStreams[FirstStreamOf(map.SyncFileIndex, map.SyncStreamIndex)].get();
      } else {
        ost->SyncInput = Run.InputStreams[source].get();
      }
      Run.OutputStreams.push_back(std::move(ost));
    }
  }
}

// What cannot be decoded and is not copied is left out, with a word; a
// stream that would have to be decoded to be converted fails the run.
void TRunSetup::LeaveOutUndecodable() {
  for (int i = 0; i < int(Run.InputStreams.size()); ++i) {
    const TInputStreamState& input = *Run.InputStreams[i];
    if (input.Discard && !WhyUndecodable(i).empty() && E.GetSettings().Verbose >= 0 &&
        E.LogCallback)
      E.Log(llError, Format("%s stream #%d.%d left out: %s", StreamKind(input.Stream),
                            input.FileIndex, input.StreamIndex, WhyUndecodable(i).c_str()));
  }
  for (auto& ost : Run.OutputStreams)
    if (!E.StreamCopy[ost->FileIndex][ost->StreamIndex] &&
        !WhyUndecodable(ost->SourceStreamIndex).empty()) {
      const TInputStreamState& input = *Run.InputStreams[ost->SourceStreamIndex];
      throw FFMpegException(Format("%s stream #%d.%d cannot be converted: %s",
                                   StreamKind(input.Stream), input.FileIndex, input.StreamIndex,
                                   WhyUndecodable(ost->SourceStreamIndex).c_str()));
    }
}

// The parameters of the run's `n`th output stream: its source's language
// and disposition, then those of a copy or of an encoder.
void TRunSetup::SetUpOutputStream(size_t n) {
  TOutputStreamState& ost = *Run.OutputStreams[n];
  TInputStreamState& ist = *Run.InputStreams[ost.SourceStreamIndex];
  if (!Language(ost.Stream))
    if (const char* language = Language(ist.Stream))
      avutil::av_dict_set(&ost.Stream->metadata, "language",
                          std::string(language).substr(0, 3).c_str(), 0);
  ost.Stream->disposition = ist.Stream->disposition;
  if (E.StreamCopy[ost.FileIndex][ost.StreamIndex]) {
    SetUpCopiedStream(ost, ist);
    return;
  }
  SetUpEncodedStream(ost, ist);
  ost.MustEncode = 1;
  ist.MustDecode = 1;
  OpenPassLog(ost, n);
}

namespace {

// The name and media type a cover picture of `codec` is attached under.
std::pair<const char*, const char*> CoverFile(AVCodecID codec) {
  switch (codec) {
  case AV_CODEC_ID_PNG:
    return {"cover.png", "image/png"};
  case AV_CODEC_ID_MJPEG:
    return {"cover.jpg", "image/jpeg"};
  case AV_CODEC_ID_BMP:
    return {"cover.bmp", "image/bmp"};
  case AV_CODEC_ID_GIF:
    return {"cover.gif", "image/gif"};
  case AV_CODEC_ID_WEBP:
    return {"cover.webp", "image/webp"};
  default:
    return {nullptr, nullptr};
  }
}

// Matroska keeps a cover as an attached file, not as a track of one
// picture (which players would show as the video): the picture goes with
// the header, under the name and type readers look for.
bool AttachCover(AVStream* to, const AVStream* cover, const AVOutputFormat* format) {
  const auto [name, type] = CoverFile(cover->codecpar->codec_id);
  if (!name || std::strcmp(format->name, "matroska") != 0 || cover->attached_pic.size <= 0)
    return false;
  AVCodecParameters* par = to->codecpar;
  avcodec::avcodec_parameters_copy(par, cover->codecpar);
  par->codec_type = AVMEDIA_TYPE_ATTACHMENT;
  par->codec_tag = 0;
  avutil::av_freep(&par->extradata);
  par->extradata = static_cast<uint8_t*>(
      avutil::av_mallocz(size_t(cover->attached_pic.size) + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata)
    throw FFMpegException("av_mallocz fail");
  std::memcpy(par->extradata, cover->attached_pic.data, size_t(cover->attached_pic.size));
  par->extradata_size = cover->attached_pic.size;
  avutil::av_dict_set(&to->metadata, "filename", name, 0);
  avutil::av_dict_set(&to->metadata, "mimetype", type, 0);
  to->disposition = 0;
  return true;
}

} // namespace

void TRunSetup::SetUpCopiedStream(TOutputStreamState& ost, TInputStreamState& ist) {
  if (IsCoverPicture(ist.Stream) && AttachCover(ost.Stream, ist.Stream, ost.Output->oformat))
    return;
  const AVCodecParameters* source = ist.Stream->codecpar;
  AVCodecParameters* par = ost.Stream->codecpar;
  const unsigned tag = ost.Encoder->codec_tag;
  avcodec::avcodec_parameters_copy(par, source);
  par->codec_tag = tag ? tag : CopiedCodecTag(ost.Output->oformat, source);
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    // Muxers refuse a stream whose aspect differs from its parameters'.
    const float aspect = E.CopyDisplayAspect[ost.FileIndex][ost.StreamIndex];
    AVRational sar = ist.Stream->sample_aspect_ratio.num ? ist.Stream->sample_aspect_ratio
                                                         : source->sample_aspect_ratio;
    if (aspect > 0.0f && par->width > 0 && par->height > 0)
      avutil::av_reduce(&sar.num, &sar.den, llrint(double(aspect) * par->height * 10000.0),
                        int64_t(par->width) * 10000, 255);
    ost.Stream->sample_aspect_ratio = par->sample_aspect_ratio = sar;
    ost.Stream->avg_frame_rate = ist.Stream->avg_frame_rate;
    ost.Stream->r_frame_rate = ist.Stream->r_frame_rate;
    KeepDisplayMatrix(ist.Stream, ost.Stream);
  }
  // The source's own clock: a coarser one would make the time stamps of a
  // variable frame rate collide.
  ost.Stream->time_base = ist.Stream->time_base;
  switch (par->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    if (E.GetSettings().AudioVolume != 256)
      throw FFMpegException("-acodec copy and -vol are incompatible (frames are not decoded)");
    if ((par->block_align == 1 && par->codec_id == AV_CODEC_ID_MP3) ||
        par->codec_id == AV_CODEC_ID_AC3)
      par->block_align = 0;
    break;
  case AVMEDIA_TYPE_VIDEO:
    if (E.CustomHookCallback)
      throw FFMpegException(
          "-vcodec copy and CustomHook are incompatible (frames are not decoded)");
    if (E.Hooks.ModulesOn(E.GetSettings()))
      throw FFMpegException("-vcodec copy and -vhook are incompatible (frames are not decoded)");
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    break;
  default:
    throw FFMpegException("invalid codec_type of output stream");
  }
}

void TRunSetup::SetUpEncodedStream(TOutputStreamState& ost, TInputStreamState& ist) {
  AVCodecContext* enc = ost.Encoder;
  const AVCodecParameters* source = ist.Stream->codecpar;
  const TEngineSettings& settings = E.GetSettings();
  switch (enc->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // Samples that reach the encoder in the source's own format keep its
    // depth: a 24-bit source in 32-bit samples is coded as 24 bits.
    if (enc->bits_per_raw_sample == 0 && source->bits_per_raw_sample > 0 &&
        avutil::av_get_packed_sample_fmt(enc->sample_fmt) ==
            avutil::av_get_packed_sample_fmt(AVSampleFormat(source->format)))
      enc->bits_per_raw_sample = source->bits_per_raw_sample;
    ost.Audio = E.MakeAudioOutput(ost, source->sample_rate);
    break;
  case AVMEDIA_TYPE_VIDEO: {
    ost.Video = std::make_unique<TVideoOutput>(*Run.VideoLink, ost);
    ost.Video->SetUp({settings.FrameTopCrop, settings.FrameBottomCrop, settings.FrameLeftCrop,
                      settings.FrameRightCrop},
                     {settings.FramePadTop, settings.FramePadBottom, settings.FramePadLeft,
                      settings.FramePadRight});
    DescribeColours(enc, source, ost.Output->oformat);
    // Pictures are turned upright when asked to and the turn is a right
    // angle; otherwise the output keeps the tag.
    const int turns = ClockwiseQuarterTurns(ist.Stream);
    if (!settings.AutoRotate || turns < 0)
      KeepDisplayMatrix(ist.Stream, ost.Stream);
    ost.MustEncode = 1; // the picture stage learns what it serves from these
    ist.MustDecode = 1;
    if (!ist.Pictures)
      ist.Pictures = std::make_unique<TPictureStage>(*Run.PictureLink, ist, ost.SourceStreamIndex,
                                                     E.PictureRules(ist));
    if (!ist.Pictures->SetUp(ost)) {
      const std::string& why = ist.Pictures->Error();
      E.LastError = why.empty() ? "Error opening filters!" : "Error opening filters: " + why;
      throw FFMpegException(E.LastError);
    }
    break;
  }
  case AVMEDIA_TYPE_SUBTITLE:
    break;
  default:
    throw FFMpegException("invalid codec_type of output stream");
  }
}

// Two-pass statistics: the first pass writes them, the second reads them
// into its encoder.
void TRunSetup::OpenPassLog(TOutputStreamState& ost, size_t n) {
  AVCodecContext* enc = ost.Encoder;
  if (!(enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)))
    return;
  std::string name = (E.GetSettings().PassLogFileName.empty() ? std::string("ffmpeg2pass")
                                                              : E.GetSettings().PassLogFileName) +
                     "-" + std::to_string(n) + ".log";
  if (name.size() >= 1024)
    name.resize(1023);
  if (enc->flags & AV_CODEC_FLAG_PASS1) {
    ost.PassLogFile = myutil::my_fopen(name.c_str(), "w");
    if (!ost.PassLogFile)
      throw FFMpegException("creat file fail: " + name);
    return;
  }
  FILE* file = myutil::my_fopen(name.c_str(), "r");
  if (!file)
    throw FFMpegException("creat open fail: " + name);
  myutil::my_fseek(file, 0, SEEK_END);
  const long size = myutil::my_ftell(file);
  myutil::my_fseek(file, 0, SEEK_SET);
  char* buffer = size >= 0 ? static_cast<char*>(avutil::av_malloc(size_t(size) + 1)) : nullptr;
  if (!buffer) {
    myutil::my_fclose(file);
    throw FFMpegException("Could not allocate log buffer");
  }
  const size_t read = myutil::my_fread(buffer, 1, size_t(size), file);
  myutil::my_fclose(file);
  buffer[read] = 0;
  enc->stats_in = buffer;
}

// The outputs as the libraries describe them, and which input stream each
// output stream is made from.
void TRunSetup::DescribeStreams() {
  for (int f = 0; f < E.OutputFileCount; ++f)
    avformat::av_dump_format(E.OutputFiles[f].get(), f, E.OutputFiles[f]->url, 1);
  if (E.GetSettings().Verbose < 0 || !E.LogCallback)
    return;
  E.Log(llInfo, "Stream mapping:");
  for (auto& ost : Run.OutputStreams) {
    const TInputStreamState& source = *Run.InputStreams[ost->SourceStreamIndex];
    E.Log(llInfo, Format("  Stream #%d.%d -> #%d.%d", source.FileIndex, source.StreamIndex,
                         ost->FileIndex, ost->StreamIndex));
    if (ost->SyncInput != &source)
      E.Log(llInfo,
            Format(" [sync #%d.%d]", ost->SyncInput->FileIndex, ost->SyncInput->StreamIndex));
  }
}

void TRunSetup::OpenDecoder(TInputStreamState& ist) {
  if (avcodec::avcodec_is_open(ist.Decoder))
    return;
  const AVCodec* codec = avcodec::avcodec_find_decoder(ist.Decoder->codec_id);
  if (!codec)
    throw FFMpegException(Format("Unsupported codec (id=%d) for input stream #%d.%d",
                                 int(ist.Decoder->codec_id), ist.FileIndex, ist.StreamIndex));
  // With the output side on its own thread, a video decoder may take the
  // cores the run was given. One that decodes a picture per thread gets a
  // thread more: its threads wait on each other's reference pictures, and
  // the spare one keeps a core busy meanwhile (on two cores, 3 threads
  // decode 720p H.264 a tenth faster than 2, at the same CPU time).
  // A stream decoded in stretches keeps its own decoder on one thread: the
  // stretches' decoders do the work.
  if (ist.Stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && ist.Decoder->thread_count == 1 &&
      E.DecoderThreadsFit() && !E.SegmentDecodingFits(ist))
    ist.Decoder->thread_count =
        E.CoresForRun() + ((codec->capabilities & AV_CODEC_CAP_FRAME_THREADS) ? 1 : 0);
  std::lock_guard<std::mutex> lock(CodecLock());
  if (avcodec::avcodec_open2(ist.Decoder, codec, nullptr) < 0)
    throw FFMpegException(Format("Error while opening codec for input stream #%d.%d", ist.FileIndex,
                                 ist.StreamIndex));
  E.RunState.OpenDecoders.push_front(&ist);
}

void TRunSetup::OpenEncoder(TOutputStreamState& ost) {
  AVCodecContext* enc = ost.Encoder;
  // The encoder chosen by name, which need not be the first of its codec.
  const AVCodec* codec = enc->codec ? enc->codec : avcodec::avcodec_find_encoder(enc->codec_id);
  if (!codec)
    throw FFMpegException(
        Format("Unsupported codec for output stream #%d.%d", ost.FileIndex, ost.StreamIndex));
  if (enc->codec_type == AVMEDIA_TYPE_SUBTITLE)
    CopySubtitleHeader(*Run.InputStreams[ost.SourceStreamIndex], enc,
                       [this](TInputStreamState& ist) { OpenDecoder(ist); });
  {
    std::lock_guard<std::mutex> lock(CodecLock());
    TDictionary& options = E.EncoderOptions[ost.FileIndex][ost.StreamIndex];
    // The run's cores, unless a "threads" line said how many.
    if (!E.GetSettings().ThreadCountAsked)
      SpreadEncoder(enc, codec, E.CoresForRun(), options);
    if (avcodec::avcodec_open2(enc, codec, &options.Dict) < 0)
      throw FFMpegException(Format("Error while opening codec for output stream #%d.%d - maybe "
                                   "incorrect parameters such as bit_rate, rate, width or height",
                                   ost.FileIndex, ost.StreamIndex));
    E.RunState.OpenEncoders.push_front(&ost);
    RefuseUnused(options);
  }
  // The muxer learns the stream from the opened encoder.
  avcodec::avcodec_parameters_from_context(ost.Stream->codecpar, enc);
  ost.Stream->time_base = enc->time_base;
  E.RunState.GlobalHeaderBytes += enc->extradata_size;
}

// Encoders, then decoders, each opened under the codec lock. A subtitle
// encoder needs the style header its source's decoder makes when it opens.
void TRunSetup::OpenCodecs() {
  for (auto& ost : Run.OutputStreams)
    if (ost->MustEncode)
      OpenEncoder(*ost);
  for (auto& ist : Run.InputStreams)
    if (ist->MustDecode)
      OpenDecoder(*ist);
  for (auto& ist : Run.InputStreams) {
    ist->Pts = 0;
    ist->NextPts = NoTimestamp;
    ist->AtStart = 1;
  }
}

// Bitstream filters see the stream's final parameters; the run's muxer is
// new, so it holds no chain yet.
void TRunSetup::SetUpBitstreamFilters() {
  for (auto& ost : Run.OutputStreams)
    Run.Muxer.SetUp(*ost, E.BitstreamFilterSpecs[ost->FileIndex][ost->StreamIndex]);
}

void TRunSetup::ApplyMetaDataMaps() {
  for (int i = 0; i < E.GetSettings().MetaDataMapCount; ++i) {
    const TMetaDataMap& map = E.GetSettings().MetaDataMaps[i];
    if (map.OutputFileIndex < 0 || map.OutputFileIndex >= E.OutputFileCount)
      throw FFMpegException(Format("Invalid output file index %d map_meta_data(%d,%d)",
                                   map.OutputFileIndex, map.OutputFileIndex, map.InputFileIndex));
    if (map.InputFileIndex < 0 || map.InputFileIndex >= E.InputFileCount)
      throw FFMpegException(Format("Invalid input file index %d map_meta_data(%d,%d)",
                                   map.InputFileIndex, map.OutputFileIndex, map.InputFileIndex));
    const AVDictionary* from = E.InputFiles[map.InputFileIndex]->metadata;
    AVDictionary** to = &E.OutputFiles[map.OutputFileIndex]->metadata;
    for (const char* key :
         {"title", "artist", "author", "copyright", "comment", "album", "date", "track", "genre"})
      if (const AVDictionaryEntry* e = avutil::av_dict_get(from, key, nullptr, 0))
        avutil::av_dict_set(to, key, e->value, 0);
  }
}

void TRunSetup::WriteHeaders() {
  bool allRtp = E.OutputFileCount > 0;
  for (int f = 0; f < E.OutputFileCount; ++f) {
    E.CheckOutputWritten(f, 0); // a file removed since it was created is not written at all
    if (avformat::avformat_write_header(E.OutputFiles[f].get(), &E.MuxerOptions[f].Dict) < 0) {
      E.CheckOutputWritten(f, 0);
      throw FFMpegException(
          Format("Could not write header for output file #%d (incorrect codec parameters ?)", f));
    }
    RefuseUnused(E.MuxerOptions[f]);
    allRtp = allRtp && std::strcmp(E.OutputFiles[f]->oformat->name, "rtp") == 0;
  }
  if (allRtp && E.LogCallback)
    LogSdp();
}

// Outputs that are all RTP streams: the session description a receiver needs.
void TRunSetup::LogSdp() {
  char sdp[2048] = {0};
  std::vector<AVFormatContext*> outputs;
  for (int f = 0; f < E.OutputFileCount; ++f)
    outputs.push_back(E.OutputFiles[f].get());
  avformat::av_sdp_create(outputs.data(), E.OutputFileCount, sdp, sizeof sdp);
  std::string text = sdp;
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  E.Log(llInfo, "SDP: " + (first == std::string::npos ? std::string()
                                                      : text.substr(first, last - first + 1)));
}

} // namespace kestro
