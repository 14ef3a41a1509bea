#include "SplitEncode.h"

#include "EngineText.h"
#include "LibPtr.h"
#include "NamedFormat.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace kestro {

namespace {

constexpr int64_t NoTime = AV_NOPTS_VALUE;

// `name` opened and its streams probed, or null with `why` set.
TInputContextPtr OpenMedia(const std::string& name, std::string& why) {
  int error = 0;
  TInputContextPtr media = OpenMediaFile(name, nullptr, error);
  if (!media)
    why = error < 0 ? Format("'%s' cannot be opened", name.c_str())
                    : Format("'%s': the streams cannot be read", name.c_str());
  return media;
}

// The pictures of `stream`: every picture's time and the key pictures'
// (in its time base), each in order, and the end of the last picture.
struct TPictureTimes {
  std::vector<int64_t> All, Keys;
  int64_t End = NoTime;
};

TPictureTimes PictureTimes(AVFormatContext* media, int stream) {
  for (unsigned i = 0; i < media->nb_streams; ++i)
    media->streams[i]->discard = int(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  TPictureTimes times;
  TPacketPtr packet(avcodec::av_packet_alloc());
  while (packet && avformat::av_read_frame(media, packet.get()) >= 0) {
    const int64_t time = packet->pts != NoTime ? packet->pts : packet->dts;
    if (packet->stream_index == stream && time != NoTime) {
      times.All.push_back(time);
      if (packet->flags & AV_PKT_FLAG_KEY)
        times.Keys.push_back(time);
      times.End = std::max(times.End, time + std::max<int64_t>(0, packet->duration));
    }
    avcodec::av_packet_unref(packet.get());
  }
  for (std::vector<int64_t>* list : {&times.All, &times.Keys}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return times;
}

// The key picture nearest `targetUs` between `lowUs` and `highUs`, or none.
int64_t NearestKey(const std::vector<int64_t>& keys, AVRational timeBase, int64_t targetUs,
                   int64_t lowUs, int64_t highUs) {
  int64_t best = NoTime, bestDistance = INT64_MAX;
  for (int64_t key : keys) {
    const int64_t us = avutil::av_rescale_q(key, timeBase, AV_TIME_BASE_Q);
    if (us <= lowUs || us >= highUs)
      continue;
    if (std::llabs(us - targetUs) < bestDistance) {
      bestDistance = std::llabs(us - targetUs);
      best = key;
    }
  }
  return best;
}

} // namespace

TSplitPlan PlanSplit(const std::string& source, int count, double minSeconds) {
  TSplitPlan plan;
  TInputContextPtr media = OpenMedia(source, plan.Why);
  if (!media)
    return plan;
  const int video =
      avformat::av_find_best_stream(media.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0 || (media->streams[video]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
    plan.Why = "it has no pictures to split";
    return plan;
  }
  plan.HasAudio =
      avformat::av_find_best_stream(media.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
  const AVStream* stream = media->streams[video];
  const AVRational rate = stream->r_frame_rate, average = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0 || average.num <= 0 || average.den <= 0 ||
      std::fabs(av_q2d(rate) / av_q2d(average) - 1.0) > 0.001) {
    plan.Why = "its pictures do not come at a constant rate";
    return plan;
  }
  plan.FrameRateNum = rate.num;
  plan.FrameRateDen = rate.den;

  const TPictureTimes times = PictureTimes(media.get(), video);
  const std::vector<int64_t>& keys = times.Keys;
  const int64_t end = times.End;
  const int64_t startUs = media->start_time != NoTime ? media->start_time : 0;
  int64_t endUs =
      end != NoTime ? avutil::av_rescale_q(end, stream->time_base, AV_TIME_BASE_Q) : startUs;
  if (media->duration > 0)
    endUs = std::max(endUs, startUs + media->duration);
  const int64_t lengthUs = endUs - startUs;
  plan.DurationMs = lengthUs / 1000;
  const int64_t minUs = int64_t(minSeconds * 1e6);
  count = int(std::min<int64_t>(count, minUs > 0 ? lengthUs / minUs : count));
  if (count < 2) {
    plan.Why = Format("it is too short to split (%.1f s)", double(lengthUs) / 1e6);
    return plan;
  }

  // Each part begins at the key picture nearest its equal share.
  std::vector<int64_t> cuts; // in the stream's time base
  int64_t lastUs = startUs;
  for (int k = 1; k < count; ++k) {
    const int64_t target = startUs + lengthUs * k / count;
    // Key pictures seldom fall on the share itself: a part may come out
    // shorter than the least length by up to half of it.
    const int64_t key =
        NearestKey(keys, stream->time_base, target, lastUs + minUs / 2, endUs - minUs / 2);
    if (key == NoTime)
      continue;
    cuts.push_back(key);
    lastUs = avutil::av_rescale_q(key, stream->time_base, AV_TIME_BASE_Q);
  }
  if (cuts.empty()) {
    plan.Why = "it has no key pictures to cut at";
    return plan;
  }

  // A source at a constant rate gives each picture once: a picture's number
  // in the whole output is how many come before it.
  const double framesPerUs = av_q2d(rate) / 1e6;
  const auto numberOf = [&times](int64_t time) {
    return int64_t(std::lower_bound(times.All.begin(), times.All.end(), time) - times.All.begin());
  };
  plan.Parts.push_back({});
  for (int64_t cut : cuts) {
    TSplitPart part;
    // The part starts half a picture after its key picture: a seek lands on
    // that key picture or, where the container's index is coarse, on one
    // before it, and the run keeps a picture up to about one picture's time
    // before its start. Half a picture keeps the key picture and drops the
    // one before it, however the seek landed.
    const int64_t atUs = avutil::av_rescale_q(cut, stream->time_base, AV_TIME_BASE_Q);
    part.StartUs = atUs - startUs + std::llround(0.5 / framesPerUs);
    part.FirstFrame = numberOf(cut);
    plan.Parts.push_back(part);
  }
  // The last part ends with the last picture too: a run whose sound is left
  // out may repeat its last picture up to the container's length.
  for (size_t i = 0; i < plan.Parts.size(); ++i) {
    TSplitPart& part = plan.Parts[i];
    const bool final = i + 1 == plan.Parts.size();
    part.Frames =
        (final ? int64_t(times.All.size()) : plan.Parts[i + 1].FirstFrame) - part.FirstFrame;
    part.LengthMs = ((final ? lengthUs : plan.Parts[i + 1].StartUs) - part.StartUs) / 1000;
  }
  return plan;
}

namespace {

// One encoded part read packet by packet, its stream alone.
struct TPartReader {
  TInputContextPtr Media;
  AVStream* Stream = nullptr;
};

bool SameHeaders(const AVCodecParameters* a, const AVCodecParameters* b) {
  return a->codec_id == b->codec_id && a->width == b->width && a->height == b->height &&
         a->format == b->format && a->extradata_size == b->extradata_size &&
         (a->extradata_size == 0 ||
          std::memcmp(a->extradata, b->extradata, size_t(a->extradata_size)) == 0);
}

// The output stream as the part's, with its tag kept where the muxer knows it.
AVStream* AddStreamLike(AVFormatContext* output, const AVStream* like, AVRational timeBase) {
  AVStream* stream = avformat::avformat_new_stream(output, nullptr);
  if (!stream || avcodec::avcodec_parameters_copy(stream->codecpar, like->codecpar) < 0)
    return nullptr;
  const AVCodecParameters* par = like->codecpar;
  if (!output->oformat->codec_tag ||
      avformat::av_codec_get_id(output->oformat->codec_tag, par->codec_tag) != par->codec_id)
    stream->codecpar->codec_tag = 0;
  stream->time_base = timeBase;
  stream->avg_frame_rate = like->avg_frame_rate;
  stream->r_frame_rate = like->r_frame_rate;
  stream->sample_aspect_ratio = like->sample_aspect_ratio;
  stream->disposition = like->disposition;
  avutil::av_dict_copy(&stream->metadata, like->metadata, 0);
  return stream;
}

// Reads the pictures of the parts in order, each moved to its place.
class TPictureSequence {
public:
  TPictureSequence(std::vector<TPartReader>& parts, const TSplitPlan& plan, AVStream* out)
      : Parts(parts), Plan(plan), Out(out), Frame{plan.FrameRateDen, plan.FrameRateNum} {}

  // The next picture into `packet`; false at the end, or on a failure (Why).
  bool Next(AVPacket* packet) {
    while (Part < Parts.size()) {
      const int read = avformat::av_read_frame(Parts[Part].Media.get(), packet);
      if (read == AVERROR_EOF) {
        ++Part;
        continue;
      }
      if (read < 0) {
        Why = Format("part %d of %d cannot be read", int(Part) + 1, int(Parts.size()));
        return false;
      }
      if (packet->stream_index != Parts[Part].Stream->index) {
        avcodec::av_packet_unref(packet);
        continue;
      }
      Place(packet);
      if (packet->dts != NoTime) {
        if (LastDts != NoTime && packet->dts <= LastDts) {
          Why =
              Format("part %d of %d overlaps the one before it", int(Part) + 1, int(Parts.size()));
          avcodec::av_packet_unref(packet);
          return false;
        }
        LastDts = packet->dts;
      }
      return true;
    }
    return false;
  }

  std::string Why;

private:
  // A part's times count its own pictures from 0: through the picture rate
  // they become the whole's, exactly as the whole's encoder numbers them.
  int64_t Move(int64_t time) const {
    if (time == NoTime)
      return time;
    const int64_t frame = avutil::av_rescale_q(time, Parts[Part].Stream->time_base, Frame) +
                          Plan.Parts[Part].FirstFrame;
    return avutil::av_rescale_q(frame, Frame, Out->time_base);
  }
  void Place(AVPacket* packet) const {
    packet->pts = Move(packet->pts);
    packet->dts = Move(packet->dts);
    if (packet->duration > 0)
      packet->duration = avutil::av_rescale_q(
          avutil::av_rescale_q(packet->duration, Parts[Part].Stream->time_base, Frame), Frame,
          Out->time_base);
    packet->stream_index = Out->index;
    packet->pos = -1;
  }

  std::vector<TPartReader>& Parts;
  const TSplitPlan& Plan;
  AVStream* Out;
  const AVRational Frame;
  size_t Part = 0;
  int64_t LastDts = NoTime;
};

// The sound's packets, as they are, into the output's time base.
bool NextSound(TPartReader& sound, AVStream* out, AVPacket* packet) {
  while (avformat::av_read_frame(sound.Media.get(), packet) >= 0) {
    if (packet->stream_index != sound.Stream->index) {
      avcodec::av_packet_unref(packet);
      continue;
    }
    avcodec::av_packet_rescale_ts(packet, sound.Stream->time_base, out->time_base);
    packet->stream_index = out->index;
    packet->pos = -1;
    return true;
  }
  return false;
}

int64_t WhenDue(const AVPacket* packet) {
  return packet->dts != NoTime ? packet->dts : packet->pts;
}

std::string OpenParts(const std::vector<std::string>& names, AVMediaType type,
                      std::vector<TPartReader>& parts) {
  for (const std::string& name : names) {
    std::string why;
    TPartReader part;
    part.Media = OpenMedia(name, why);
    if (!part.Media)
      return why;
    const int index = avformat::av_find_best_stream(part.Media.get(), type, -1, -1, nullptr, 0);
    if (index < 0)
      return Format("'%s' holds no %s", name.c_str(),
                    type == AVMEDIA_TYPE_VIDEO ? "pictures" : "sound");
    part.Stream = part.Media->streams[index];
    if (!parts.empty() && !SameHeaders(parts.front().Stream->codecpar, part.Stream->codecpar))
      return Format("part %d was encoded with other settings than the first",
                    int(parts.size()) + 1);
    parts.push_back(std::move(part));
  }
  return {};
}

} // namespace

std::string JoinSplitParts(const TSplitPlan& plan, const std::vector<std::string>& videoParts,
                           const std::string& audioPart, const std::string& output,
                           const std::string& formatName, bool bitexact) {
  if (videoParts.size() != plan.Parts.size() || plan.FrameRateNum <= 0)
    return "the parts do not match their plan";
  std::vector<TPartReader> pictures, sounds;
  if (std::string why = OpenParts(videoParts, AVMEDIA_TYPE_VIDEO, pictures); !why.empty())
    return why;
  if (!audioPart.empty())
    if (std::string why = OpenParts({audioPart}, AVMEDIA_TYPE_AUDIO, sounds); !why.empty())
      return why;

  AVFormatContext* raw = nullptr;
  avformat::avformat_alloc_output_context2(
      &raw, nullptr, formatName.empty() ? nullptr : formatName.c_str(), output.c_str());
  if (!raw)
    return Format("no muxer writes '%s'", output.c_str());
  TOutputContextPtr out(raw);
  if (bitexact)
    out->flags |= AVFMT_FLAG_BITEXACT;
  avutil::av_dict_copy(&out->metadata, pictures.front().Media->metadata, 0);
  AVStream* video =
      AddStreamLike(out.get(), pictures.front().Stream, {plan.FrameRateDen, plan.FrameRateNum});
  AVStream* audio = sounds.empty() ? nullptr
                                   : AddStreamLike(out.get(), sounds.front().Stream,
                                                   sounds.front().Stream->time_base);
  if (!video || (!sounds.empty() && !audio))
    return "the output's streams cannot be made";
  if (!(out->oformat->flags & AVFMT_NOFILE) &&
      avformat::avio_open(&out->pb, output.c_str(), AVIO_FLAG_WRITE) < 0)
    return Format("'%s' cannot be written", output.c_str());
  if (avformat::avformat_write_header(out.get(), nullptr) < 0)
    return Format("'%s': the header cannot be written", output.c_str());

  // The pictures and the sound go to the muxer in the order they are due.
  TPictureSequence sequence(pictures, plan, video);
  TPacketPtr picture(avcodec::av_packet_alloc()), sound(avcodec::av_packet_alloc());
  if (!picture || !sound)
    return "out of memory";
  bool havePicture = sequence.Next(picture.get());
  bool haveSound = audio && NextSound(sounds.front(), audio, sound.get());
  while (havePicture || haveSound) {
    const bool pictureFirst =
        havePicture &&
        (!haveSound || avutil::av_compare_ts(WhenDue(picture.get()), video->time_base,
                                             WhenDue(sound.get()), audio->time_base) <= 0);
    if (avformat::av_interleaved_write_frame(out.get(),
                                             pictureFirst ? picture.get() : sound.get()) < 0)
      return Format("'%s' cannot be written", output.c_str());
    if (pictureFirst)
      havePicture = sequence.Next(picture.get());
    else
      haveSound = NextSound(sounds.front(), audio, sound.get());
  }
  if (!sequence.Why.empty())
    return sequence.Why;
  if (avformat::av_write_trailer(out.get()) < 0)
    return Format("'%s' cannot be finished", output.c_str());
  return {};
}

} // namespace kestro
