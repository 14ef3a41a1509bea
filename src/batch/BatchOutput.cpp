#include "BatchOutput.h"

#include "MediaLibs.h"
#include "SubtitleFormats.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

namespace kestro {

namespace {

// 1-bit sound (DSD): each byte holds eight samples of a rate far above
// what any PCM encoder takes; its decoder gives samples an eighth as many.
bool OneBitSound(AVCodecID id) {
  return id == AV_CODEC_ID_DSD_LSBF || id == AV_CODEC_ID_DSD_MSBF ||
         id == AV_CODEC_ID_DSD_LSBF_PLANAR || id == AV_CODEC_ID_DSD_MSBF_PLANAR;
}

// Bits per sample worth keeping: what a lossless source stores; a lossy
// source counts as 16, and 1-bit sound as 24 (what it holds once filtered).
int AudioDepth(const AVCodecParameters* par) {
  if (OneBitSound(par->codec_id))
    return 24;
  if (par->bits_per_raw_sample > 0)
    return par->bits_per_raw_sample;
  const AVCodecDescriptor* descriptor = avcodec::avcodec_descriptor_get(par->codec_id);
  if (descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS) && par->bits_per_coded_sample > 0)
    return par->bits_per_coded_sample;
  return 16;
}

// The rate a track is made at when it is not copied. 1-bit sound is
// filtered down to a rate PCM encoders take: its decoded rate halved until
// it is no more than 192 kHz (176.4 kHz for every DSD rate).
int AudioRate(const AVCodecParameters* par) {
  int rate = par->sample_rate;
  if (OneBitSound(par->codec_id))
    while (rate > 192000 && rate % 2 == 0)
      rate /= 2;
  return rate;
}

void Line(std::string& text, const std::string& name, const std::string& value) {
  text += name + "=" + value + "\n";
}

// The codec and its settings for one audio track, as option lines.
std::string AudioTrackLines(const TPresetRow& row, const TSourceTracks::TAudio* track) {
  std::string text;
  const bool deep = track && track->Depth > 16;
  const std::string codec =
      deep && !row.DeepAudioCodec.empty() ? row.DeepAudioCodec : row.AudioCodec;
  Line(text, "acodec", codec);
  if (codec == "copy")
    return text;
  int channels = track ? track->Channels : 0;
  if (row.MaxChannels > 0 && (channels <= 0 || channels > row.MaxChannels))
    channels = row.MaxChannels;
  if (channels > 0)
    Line(text, "ac", std::to_string(channels));
  const int rate = row.SampleRate > 0 ? row.SampleRate : track ? track->SampleRate : 0;
  if (rate > 0) // the encoder takes it or its nearest rate
    Line(text, "ar", std::to_string(rate));
  // A row that keeps the source's depth keeps 16 bits at 16 bits.
  if (!row.DeepAudioCodec.empty() && track && !deep)
    Line(text, "sample_fmt", "s16");
  return text;
}

// The format a row writes: its audio-only one for a source without video.
const AVOutputFormat* RowFormat(const TPresetRow& row, bool audioOnly) {
  const bool own = audioOnly && !row.AudioOnlyExtension.empty();
  const std::string& name = own ? row.AudioOnlyFormat : row.Format;
  const std::string file = "x" + (own ? row.AudioOnlyExtension : row.Extension);
  return avformat::av_guess_format(name.empty() ? nullptr : name.c_str(), file.c_str(), nullptr);
}

// Why `format` cannot hold a stream of `codec` as it is; null when it can.
const char* WhyNotHeld(const AVOutputFormat* format, int codec, AVMediaType type) {
  if (!format)
    return nullptr; // unknown: the muxer will say
  const AVCodecID id = AVCodecID(codec);
  if (std::string(format->name) != "matroska")
    return avformat::avformat_query_codec(format, id, FF_COMPLIANCE_NORMAL) == 1
               ? nullptr
               : "the format cannot hold it";
  // What this library's Matroska writer refuses: RealMedia's codecs and raw
  // RGB pictures.
  static const std::set<AVCodecID> refused = {
      AV_CODEC_ID_RV10, AV_CODEC_ID_RV20,   AV_CODEC_ID_RV30,   AV_CODEC_ID_RV40,
      AV_CODEC_ID_COOK, AV_CODEC_ID_RA_144, AV_CODEC_ID_RA_288, AV_CODEC_ID_ATRAC3,
      AV_CODEC_ID_SIPR, AV_CODEC_ID_RAWVIDEO};
  if (refused.count(id))
    return "the Matroska writer does not take it";
  // The Matroska writer says yes to the codecs Matroska has an ID of its own
  // for. Its audio-only twin (.mka) says yes to any codec with a Windows tag
  // too, which it writes under the Windows sound header that players of
  // other families cannot decode: the full writer's answer counts for both.
  const AVOutputFormat* full = avformat::av_guess_format("matroska", "x.mkv", nullptr);
  if (full && avformat::avformat_query_codec(full, id, FF_COMPLIANCE_NORMAL) == 1)
    return nullptr;
  // Pictures without an ID of their own go under their Windows tags, which
  // Matroska's readers take.
  if (type == AVMEDIA_TYPE_VIDEO &&
      avformat::av_codec_get_tag(std::array{avformat::avformat_get_riff_video_tags(),
                                            static_cast<const AVCodecTag*>(nullptr)}
                                     .data(),
                                 id) != 0)
    return nullptr;
  return "Matroska has no codec ID for it";
}

bool FormatHolds(const AVOutputFormat* format, int codec, AVMediaType type) {
  return WhyNotHeld(format, codec, type) == nullptr;
}

// The codec and its settings for one picture track, as option lines.
std::string VideoTrackLines(const TPresetRow& row, const AVOutputFormat* format,
                            const TSourceTracks::TVideo& track,
                            const std::function<void(const std::string&)>& note) {
  std::string text;
  const char* why =
      row.VideoCodec == "copy" ? WhyNotHeld(format, track.Codec, AVMEDIA_TYPE_VIDEO) : nullptr;
  if (why) {
    // Pictures the format cannot hold as they are are made again: raw ones
    // losslessly (no bigger than they were), others close to how they were.
    const bool raw = track.Codec == AV_CODEC_ID_RAWVIDEO;
    note("Video stream #0." + std::to_string(track.Index) + " (" +
         avcodec::avcodec_get_name(AVCodecID(track.Codec)) + ") made " +
         (raw ? "FFV1" : "H.264") + ": " + why);
    if (raw) {
      Line(text, "vcodec", "ffv1");
    } else {
      Line(text, "vcodec", "libx264");
      Line(text, "crf", "18");
      Line(text, "preset", "fast");
      Line(text, "pix_fmt", "yuv420p");
    }
    return text;
  }
  Line(text, "vcodec", row.VideoCodec);
  if (row.VideoCodec == "copy")
    return text;
  if (track.Width > 0 && track.Height > 0) {
    const auto [w, h] = FitInside(track.Width, track.Height, row.MaxWidth, row.MaxHeight);
    Line(text, "s", std::to_string(w) + "x" + std::to_string(h));
  }
  if (row.MaxFrameRate > 0 && track.FrameRate > row.MaxFrameRate + 0.01)
    Line(text, "r", std::to_string(row.MaxFrameRate));
  if (!row.PixelFormat.empty())
    Line(text, "pix_fmt", row.PixelFormat);
  if (row.VideoBitrate > 0)
    Line(text, "vb", std::to_string(row.VideoBitrate));
  for (const std::string& option : row.VideoOptions)
    text += option + "\n";
  return text;
}

// What each subtitle track the row keeps is made: "copy", a codec's name,
// or empty for the engine's choice (the container's text format for text,
// a copy of pictures). Tracks the format cannot hold are left out: pictures
// cannot become text.
std::vector<std::string> SubtitleTrackCodecs(const TPresetRow& row, const AVOutputFormat* format,
                                             const TSourceTracks& tracks) {
  std::vector<std::string> kept;
  for (const int codec : tracks.SubtitleCodecs) {
    const bool text = IsTextSubtitle(AVCodecID(codec));
    const AVCodecID textFormat = format ? TextSubtitleCodecOf(format) : AV_CODEC_ID_NONE;
    const bool textHeld = text && (!format || textFormat != AV_CODEC_ID_NONE);
    const bool held = FormatHolds(format, codec, AVMEDIA_TYPE_SUBTITLE);
    if (!row.SubtitleCodec.empty() && row.SubtitleCodec != "copy")
      kept.push_back(row.SubtitleCodec);
    else if (row.SubtitleCodec == "copy" && held)
      kept.push_back("copy");
    else if (row.SubtitleCodec == "copy" && textHeld && format)
      kept.push_back(avcodec::avcodec_get_name(textFormat));
    else if (row.SubtitleCodec.empty() && (textHeld || (!text && held)))
      kept.emplace_back();
  }
  return kept;
}

// The seed's rule: the row's values (none without a row), and what it
// leaves open from the source's first audio and video streams.
struct TClassicValues {
  std::string VideoCodec, AudioCodec, FrameSize;
  int AudioChannels = -1, AudioSampleRate = -1, AudioBitrate = -1, VideoBitrate = -1;
};

TClassicValues ClassicValues(const TPresetRow* row, bool audioOnly, const TAVProbe& probe) {
  const auto pick = [](int rowValue, int sourceValue) {
    return rowValue > 0 ? rowValue : sourceValue;
  };
  TClassicValues v;
  TAudioStreamInfo audio;
  probe.GetAudioInfo(audio);
  v.AudioChannels = pick(row ? row->MaxChannels : 0, audio.Channels);
  v.AudioSampleRate = pick(row ? row->SampleRate : 0, audio.SampleRate);
  v.AudioBitrate = pick(row ? row->AudioBitrate : 0, audio.BitRate);
  if (row) {
    v.VideoCodec = row->VideoCodec;
    v.AudioCodec = row->AudioCodec;
    if (row->MaxWidth > 0 && row->MaxHeight > 0)
      v.FrameSize = std::to_string(row->MaxWidth) + "x" + std::to_string(row->MaxHeight);
  }
  if (audioOnly)
    return v;
  if (v.FrameSize.empty()) {
    TVideoStreamInfo video;
    probe.GetVideoInfo(video);
    // A source recorded on its side is left to the engine, which knows
    // whether its pictures will be turned upright.
    const bool sideways = video.Rotation == 90 || video.Rotation == 270;
    if (video.Width > 0 && video.Height > 0 && !sideways)
      v.FrameSize = std::to_string(video.Width) + "x" + std::to_string(video.Height);
  }
  v.VideoBitrate = pick(row ? row->VideoBitrate : 0, 1500000);
  return v;
}

std::string ClassicLines(const TPresetRow& row, bool audioOnly, const TAVProbe& probe) {
  const TClassicValues v = ClassicValues(&row, audioOnly, probe);
  std::string text;
  const auto number = [&text](const char* name, int value) {
    if (value > 0)
      Line(text, name, std::to_string(value));
  };
  Line(text, "acodec", v.AudioCodec);
  number("ac", v.AudioChannels);
  number("ar", v.AudioSampleRate);
  number("ab", v.AudioBitrate);
  if (audioOnly)
    return text;
  Line(text, "vcodec", v.VideoCodec);
  if (!v.FrameSize.empty())
    Line(text, "s", v.FrameSize);
  number("vb", v.VideoBitrate);
  return text;
}

} // namespace

TSourceTracks ReadTracks(const TAVProbe& probe) {
  TSourceTracks tracks;
  const AVFormatContext* context = probe.FormatContext;
  if (!context)
    return tracks;
  tracks.Known = true;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream* stream = context->streams[i];
    const AVCodecParameters* par = stream->codecpar;
    switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // A track the libraries know nothing of can be neither copied nor made.
      if (par->codec_id == AV_CODEC_ID_NONE)
        break;
      tracks.Audio.push_back({par->ch_layout.nb_channels, AudioRate(par), AudioDepth(par),
                              int(i), int(par->codec_id),
                              avcodec::avcodec_find_decoder(par->codec_id) != nullptr});
      break;
    case AVMEDIA_TYPE_VIDEO: {
      if (par->codec_id == AV_CODEC_ID_NONE)
        break; // pictures of a kind no library knows
      // A song's cover is no video; the first real picture stream is.
      if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) {
        if (tracks.Cover < 0)
          tracks.Cover = int(i);
        break;
      }
      TSourceTracks::TVideo video;
      video.Index = int(i);
      video.Codec = int(par->codec_id);
      video.Decodable = avcodec::avcodec_find_decoder(par->codec_id) != nullptr;
      TVideoStreamInfo info;
      probe.GetVideoStreamInfo(int(i), info);
      // Pictures recorded on their side come out upright: the box holds that size.
      const bool sideways = info.Rotation == 90 || info.Rotation == 270;
      video.Width = sideways ? par->height : par->width;
      video.Height = sideways ? par->width : par->height;
      if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0)
        video.FrameRate = double(stream->avg_frame_rate.num) / stream->avg_frame_rate.den;
      else if (stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0)
        video.FrameRate = double(stream->r_frame_rate.num) / stream->r_frame_rate.den;
      if (tracks.Video) {
        tracks.MoreVideo.push_back(video);
        break;
      }
      tracks.Video = true;
      tracks.VideoIndex = video.Index;
      tracks.VideoCodec = video.Codec;
      tracks.Width = video.Width;
      tracks.Height = video.Height;
      tracks.FrameRate = video.FrameRate;
      break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
      tracks.SubtitleCodecs.push_back(int(par->codec_id));
      break;
    default:
      break;
    }
  }
  return tracks;
}

std::pair<int, int> FitInside(int width, int height, int maxWidth, int maxHeight) {
  double scale = 1.0;
  if (maxWidth > 0 && width > maxWidth)
    scale = std::min(scale, double(maxWidth) / width);
  if (maxHeight > 0 && height > maxHeight)
    scale = std::min(scale, double(maxHeight) / height);
  const auto even = [](double size) { return std::max(2, int(size + 0.5) / 2 * 2); };
  int w = even(width * scale), h = even(height * scale);
  // Rounding up to even must not leave the box.
  if (maxWidth > 0 && w > maxWidth)
    w = maxWidth / 2 * 2;
  if (maxHeight > 0 && h > maxHeight)
    h = maxHeight / 2 * 2;
  return {w, h};
}

TOutputChoice ChooseOutput(const TPresetRow& row, const std::string& source,
                           const TAVProbe& probe) {
  TOutputChoice choice{false, row.Extension, row.Format};
  if (row.Classic) {
    choice.AudioOnly = IsAudioOnlyOutput(row.Extension, source);
    return choice;
  }
  const TSourceTracks tracks = ReadTracks(probe);
  if (row.VideoCodec.empty()) {
    choice.AudioOnly = true;
  } else if (tracks.Known && !tracks.Video) {
    choice.AudioOnly = true;
    choice.Extension = row.AudioOnlyExtension.empty() ? row.Extension : row.AudioOnlyExtension;
    choice.Format = row.AudioOnlyExtension.empty() ? row.Format : row.AudioOnlyFormat;
  }
  return choice;
}

void FillOutputOptions(TOutputOptions& record, const TPresetRow& row, bool audioOnly,
                       const TAVProbe& probe, std::vector<std::string>* notes) {
  const auto note = [notes](const std::string& line) {
    if (notes)
      notes->push_back(line);
  };
  record.DisableVideo = audioOnly;
  if (row.Classic) {
    record.ExtraOptions = ClassicLines(row, audioOnly, probe);
    return;
  }
  TSourceTracks tracks = ReadTracks(probe);
  // Sound is made only of what can be decoded; what is copied must be what
  // the format holds, and a track it cannot hold is made lossless instead.
  const AVOutputFormat* format = RowFormat(row, audioOnly);
  TPresetRow lossless = row;
  lossless.AudioCodec = lossless.DeepAudioCodec = "flac";
  if (row.AudioCodec != "copy")
    std::erase_if(tracks.Audio, [](const TSourceTracks::TAudio& a) { return !a.Decodable; });
  const auto rowFor = [&](const TSourceTracks::TAudio* track) -> const TPresetRow& {
    const char* why = row.AudioCodec == "copy" && track && track->Decodable
                          ? WhyNotHeld(format, track->Codec, AVMEDIA_TYPE_AUDIO)
                          : nullptr;
    if (!why)
      return row;
    note("Sound stream #0." + std::to_string(track->Index) + " (" +
         avcodec::avcodec_get_name(AVCodecID(track->Codec)) + ") made FLAC, " +
         std::to_string(track->Depth > 16 ? track->Depth : 16) + "-bit at " +
         std::to_string(track->SampleRate) + " Hz: " + why);
    return lossless;
  };
  std::string lines;
  if (!audioOnly && tracks.Video)
    lines += VideoTrackLines(row, format,
                             {tracks.VideoIndex, tracks.VideoCodec, tracks.Width, tracks.Height,
                              tracks.FrameRate},
                             note);
  else if (!audioOnly)
    Line(lines, "vcodec", row.VideoCodec);
  // Every picture track (a transport stream's programs each have theirs),
  // in order as the sound; a track made again must be one that decodes. A
  // row that fits a size plans its bits for one picture track.
  std::string more;
  if (!audioOnly && row.SizeLimitBytes <= 0)
    for (const TSourceTracks::TVideo& video : tracks.MoreVideo)
      if (video.Decodable || (row.VideoCodec == "copy" &&
                              FormatHolds(format, video.Codec, AVMEDIA_TYPE_VIDEO)))
        more += VideoTrackLines(row, format, video, note) + "newvideo\n";

  // Every audio track of a video row, in order (the engine gives each new
  // stream the next track of its kind); one track for an audio row.
  const bool everyTrack = !row.VideoCodec.empty();
  const TSourceTracks::TAudio* first = tracks.Audio.empty() ? nullptr : &tracks.Audio[0];
  if (first || !tracks.Known) {
    lines += AudioTrackLines(rowFor(first), first);
    if (row.AudioCodec != "copy") {
      if (row.AudioBitrate > 0)
        Line(lines, "ab", std::to_string(row.AudioBitrate));
      for (const std::string& option : row.AudioOptions)
        lines += option + "\n";
    }
  }
  const size_t audioTracks =
      everyTrack ? tracks.Audio.size() : std::min<size_t>(1, tracks.Audio.size());
  for (size_t k = 1; k < audioTracks; ++k)
    more += AudioTrackLines(rowFor(&tracks.Audio[k]), &tracks.Audio[k]) + "newaudio\n";
  // A song's cover goes with it as it is. The engine takes a cover for no
  // stream of its own accord, so every stream of the output is mapped.
  if (audioOnly && row.KeepCover && tracks.Cover >= 0 && audioTracks > 0) {
    more += "vcodec=copy\nnewvideo\n";
    for (size_t k = 0; k < audioTracks; ++k)
      more += "map=0:" + std::to_string(tracks.Audio[k].Index) + "\n";
    more += "map=0:" + std::to_string(tracks.Cover) + "\n";
  }

  // Subtitles: every track the format can hold, each made what the row
  // asks (the engine gives each new stream the next track that fits it).
  const std::vector<std::string> subtitles =
      audioOnly || row.SubtitleCodec == "none" ? std::vector<std::string>()
                                               : SubtitleTrackCodecs(row, format, tracks);
  // Where the engine chooses, it leaves out what the format cannot hold
  // with a line of its own.
  if (audioOnly || row.SubtitleCodec == "none" || tracks.SubtitleCodecs.empty() ||
      (subtitles.empty() && !row.SubtitleCodec.empty()))
    record.DisableSubtitle = true;
  for (size_t k = 0; k < subtitles.size(); ++k) {
    std::string& to = k == 0 ? lines : more;
    if (!subtitles[k].empty())
      Line(to, "scodec", subtitles[k]);
    if (k > 0)
      to += "newsubtitle\n";
  }
  record.ExtraOptions = lines;
  record.StreamOptions = more;
}

void FillOutputOptions(TOutputOptions& record, const TPresetRow* row, bool audioOnly,
                       const TAVProbe& probe) {
  if (row) {
    FillOutputOptions(record, *row, audioOnly, probe, nullptr);
    return;
  }
  const TClassicValues v = ClassicValues(nullptr, audioOnly, probe);
  record.DisableVideo = audioOnly;
  record.AudioChannels = v.AudioChannels;
  record.AudioSampleRate = v.AudioSampleRate;
  record.AudioBitrate = v.AudioBitrate;
  record.FrameSize = v.FrameSize;
  record.VideoBitrate = v.VideoBitrate;
}

TOutputPlan PlanOutput(const TPresetRow& row, const std::string& source, bool sameFolder,
                       const std::string& outputFolder, const TAVProbe& probe) {
  const TOutputChoice choice = ChooseOutput(row, source, probe);
  if (!sameFolder) {
    std::error_code ignored; // a folder that cannot be made fails the output's opening
    std::filesystem::create_directories(outputFolder, ignored);
  }
  TOutputPlan plan;
  plan.FileName = UniqueOutputName(OutputBase(sameFolder, source, outputFolder), choice.Extension,
                                   RowLabel(row));
  InitOutputOptions(plan.Options);
  FillOutputOptions(plan.Options, row, choice.AudioOnly, probe, &plan.Notes);
  plan.Options.FileFormat = choice.Format;
  return plan;
}

std::string DescribeLibraries(const std::string& folder, const TPresetTable& presets) {
  std::ostringstream text;
  if (!LoadAllLibraries(folder, true)) {
    text << "The media libraries could not be loaded:\n" << LibraryLoadError() << "\n";
    return text.str();
  }
  text << "Media libraries: " << avutil::av_version_info() << "\n";
  auto version = [](unsigned v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." +
           std::to_string(v & 0xff);
  };
  text << "  avcodec " << version(avcodec::avcodec_version()) << ", avformat "
       << version(avformat::avformat_version()) << ", avutil " << version(avutil::avutil_version())
       << "\n  avfilter " << version(avfilter::avfilter_version()) << ", swscale "
       << version(swscale::swscale_version()) << ", swresample "
       << version(swresample::swresample_version()) << "\n\nCodecs the presets use:\n";
  std::set<std::string> listed;
  for (const TPresetRow& row : presets.Rows())
    for (const std::string& codec : {row.VideoCodec, row.AudioCodec, row.DeepAudioCodec}) {
      if (codec.empty() || codec == "copy" || !listed.insert(codec).second)
        continue;
      const AVCodec* found = avcodec::avcodec_find_encoder_by_name(codec.c_str());
      if (!found && codec == "libamr_nb")
        found = avcodec::avcodec_find_encoder_by_name("libopencore_amrnb");
      text << "  " << codec << ": " << (found ? "available" : "missing") << "\n";
    }
  return text.str();
}

} // namespace kestro
