#include "Demuxer.h"

#include "EngineText.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kestro {

namespace {

// The streams whose times place the file: pictures (not a cover) and sound.
bool PlacesFile(const AVStream* stream) {
  const AVMediaType type = stream->codecpar->codec_type;
  return (type == AVMEDIA_TYPE_AUDIO ||
          (type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))) &&
         stream->start_time != AV_NOPTS_VALUE && stream->time_base.num > 0 &&
         stream->time_base.den > 0;
}

// Headers may hold any number: what is compared is reckoned in seconds.
double Seconds(int64_t value, AVRational timeBase) {
  return double(value) * timeBase.num / timeBase.den;
}
double StartOf(const AVStream* stream) { return Seconds(stream->start_time, stream->time_base); }
double EndOf(const AVStream* stream) {
  return StartOf(stream) + (stream->duration > 0 ? Seconds(stream->duration, stream->time_base) : 0);
}

} // namespace

std::vector<int64_t> TDemuxer::StartShifts(const AVFormatContext* file) {
  std::vector<int64_t> shifts(file ? file->nb_streams : 0, 0);
  // A gap shorter than this, or shorter than what the streams hold, may be
  // meant: a stream that starts late is left where it is.
  constexpr double LeastGap = 60.0;
  for (unsigned s = 0; s < shifts.size(); ++s) {
    const AVStream* stream = file->streams[s];
    if (!PlacesFile(stream) || stream->duration <= 0)
      continue;
    const double start = StartOf(stream);
    double othersStart = HUGE_VAL, othersEnd = -HUGE_VAL, longest = EndOf(stream) - start;
    for (unsigned o = 0; o < shifts.size(); ++o) {
      const AVStream* other = file->streams[o];
      if (o == s || !PlacesFile(other))
        continue;
      othersStart = std::min(othersStart, StartOf(other));
      othersEnd = std::max(othersEnd, EndOf(other));
      longest = std::max(longest, EndOf(other) - StartOf(other));
    }
    if (othersEnd == -HUGE_VAL)
      continue; // alone: nothing to be beside
    const double gap = start - othersEnd;
    const double shift = (start - othersStart) * stream->time_base.den / stream->time_base.num;
    if (gap > LeastGap && gap > longest && shift < 9e18)
      shifts[s] = std::llrint(shift);
  }
  return shifts;
}

int64_t TDemuxer::PlayingSpan(const AVFormatContext* file, const std::vector<int64_t>& shifts) {
  double first = HUGE_VAL, last = -HUGE_VAL;
  for (unsigned s = 0; s < file->nb_streams && s < shifts.size(); ++s) {
    const AVStream* stream = file->streams[s];
    if (!PlacesFile(stream))
      continue;
    const double shift = Seconds(shifts[s], stream->time_base);
    first = std::min(first, StartOf(stream) - shift);
    last = std::max(last, EndOf(stream) - shift);
  }
  const double span = last - first;
  return first == HUGE_VAL || !(span > 0) || span > 9e12 ? int64_t(AV_NOPTS_VALUE)
                                                         : std::llrint(span * AV_TIME_BASE);
}

TDemuxer::TDemuxer(AVFormatContext* file, std::vector<TInputStreamState*> streams, TClock clock,
                   std::function<void(const std::string&)> log, std::function<bool()> stopped,
                   TReadAhead* ahead)
    : File(file), Streams(std::move(streams)), Clock(clock), LogJump(std::move(log)),
      Stopped(std::move(stopped)), Ahead(ahead), Shifts(StartShifts(file)) {}

TDemuxer::TRead TDemuxer::Take(AVPacket* packet, TInputStreamState*& stream) {
  stream = nullptr;
  if (const int read = Ahead && Ahead->Take(packet) ? 0 : avformat::av_read_frame(File, packet);
      read < 0) {
    if (read == AVERROR(EAGAIN))
      return TRead::Again;
    if (read == AVERROR_EXIT && Stopped && Stopped())
      return TRead::Stopped;
    // The end of the file, or of what a truncated or damaged file holds,
    // ends the input normally; a failing read underneath it does not. Nor
    // does data that is unreadable from the start (an MP4 whose index comes
    // after its data, read through a pipe that cannot go back to the data):
    // an empty output would look like a conversion that worked.
    int code = read;
    if (code == AVERROR_EOF || (code == AVERROR_INVALIDDATA && AnyPacket)) {
      const int ioError = File->pb ? File->pb->error : 0;
      if (ioError >= 0 || ioError == AVERROR_EOF)
        return TRead::End;
      code = ioError;
    }
    throw FFMpegException(Format("Error while reading '%s': %s", File->url ? File->url : "",
                                 ErrorText(code).c_str()));
  }
  if (!AnyPacket)
    FirstPos = packet->pos >= 0 ? packet->pos : File->pb ? avformat::avio_seek(File->pb, 0, SEEK_CUR) : -1;
  AnyPacket = true;
  if (Dump)
    avformat::av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, packet, Hex,
                               File->streams[packet->stream_index]);
  if (packet->stream_index < 0 || size_t(packet->stream_index) >= Streams.size() ||
      Streams[size_t(packet->stream_index)]->Discard) {
    avcodec::av_packet_unref(packet);
    return TRead::Skipped;
  }
  stream = Streams[size_t(packet->stream_index)];
  PutOnRunClock(packet, *stream);
  return TRead::Packet;
}

void TDemuxer::PutOnRunClock(AVPacket* packet, TInputStreamState& ist) {
  const AVRational tb = ist.Stream->time_base;
  if (const size_t s = size_t(packet->stream_index); s < Shifts.size() && Shifts[s]) {
    for (int64_t* time : {&packet->dts, &packet->pts})
      if (*time != AV_NOPTS_VALUE && __builtin_sub_overflow(*time, Shifts[s], time))
        *time = AV_NOPTS_VALUE;
  }
  const int64_t offset = avutil::av_rescale_q(*Clock.Offset, AV_TIME_BASE_Q, tb);
  if (packet->dts != AV_NOPTS_VALUE)
    packet->dts += offset;
  if (packet->pts != AV_NOPTS_VALUE)
    packet->pts += offset;
  const int s = packet->stream_index;
  if (const double scale = s < MaxStreams && Clock.Scales ? Clock.Scales[s] : 0.0; scale != 0.0) {
    if (packet->dts != AV_NOPTS_VALUE)
      packet->dts = llrint(double(packet->dts) * scale);
    if (packet->pts != AV_NOPTS_VALUE)
      packet->pts = llrint(double(packet->pts) * scale);
  }
  // Subtitles come now and then: a long wait for the next cue is no jump in
  // the clock.
  const bool sparse = ist.Stream->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE;
  // A packet the file marks as decoded but not shown (where fragments
  // overlap) lies before the clock on purpose: it moves nothing.
  if (packet->flags & AV_PKT_FLAG_DISCARD)
    return;
  if (packet->dts != AV_NOPTS_VALUE && ist.NextReadDts != NoTimestamp && !sparse) {
    const int64_t packetDts = avutil::av_rescale_q(packet->dts, tb, AV_TIME_BASE_Q);
    const int64_t delta = packetDts - ist.NextReadDts;
    // Only a format whose clock may start again (transport and program
    // streams) goes back on purpose; elsewhere a time going back is damage
    // or reordering, which the copy's and the decoder's clocks deal with.
    const bool restarts = File && File->iformat && (File->iformat->flags & AVFMT_TS_DISCONT);
    const bool backwards =
        restarts && ist.LastReadDts != NoTimestamp && packetDts + 1 < ist.LastReadDts;
    if ((std::llabs(delta) > int64_t(Clock.JumpSeconds * 1000000.0) || backwards) &&
        !Clock.CopyTimestamps) {
      *Clock.Offset -= delta;
      if (LogJump)
        LogJump(Format("timestamp discontinuity %lld, new offset= %lld", (long long)delta,
                       (long long)*Clock.Offset));
      const int64_t shift = avutil::av_rescale_q(delta, AV_TIME_BASE_Q, tb);
      packet->dts -= shift;
      if (packet->pts != AV_NOPTS_VALUE)
        packet->pts -= shift;
    }
  }
  const int64_t duration =
      packet->duration > 0 ? avutil::av_rescale_q(packet->duration, tb, AV_TIME_BASE_Q) : 0;
  if (packet->dts != AV_NOPTS_VALUE) {
    ist.LastReadDts = avutil::av_rescale_q(packet->dts, tb, AV_TIME_BASE_Q);
    ist.NextReadDts = ist.LastReadDts + duration;
  } else if (ist.NextReadDts != NoTimestamp) {
    ist.NextReadDts += duration;
  }
}

} // namespace kestro
