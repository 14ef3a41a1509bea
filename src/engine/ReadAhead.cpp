#include "ReadAhead.h"

#include "CodecLock.h"
#include "EngineText.h"
#include "StreamTraits.h"

#include <mutex>

namespace kestro {

namespace {

// What is read ahead at most: enough for every stream of a file to reach
// its first key picture, little memory and time.
constexpr size_t MostPackets = 512;
constexpr int64_t MostBytes = 32 << 20;
// Packets of a stream fed before the decoder is drained for what it holds.
constexpr int PicturePackets = 8, SoundPackets = 4;

// One stream's trial: its decoder, and what it gave so far.
struct TTrial {
  TCodecContextPtr Decoder;
  bool Started = false; // a key picture (or any sound) went in
  bool Done = false;
  int Fed = 0;
  int LastError = 0;
  std::string Failure;

  // Frames that come out; true once one has.
  bool Drain(AVFrame* frame) {
    for (;;) {
      const int got = avcodec::avcodec_receive_frame(Decoder.get(), frame);
      if (got >= 0) {
        avutil::av_frame_unref(frame);
        return true;
      }
      if (got != AVERROR(EAGAIN) && got != AVERROR_EOF)
        LastError = got;
      return false;
    }
  }
  // Ends a try from a key picture: the decoder gives what it holds. A try
  // that gave nothing is told as the failure unless a later key picture
  // decodes (a damaged start, then pictures the decoder gives only when
  // drained).
  void Finish(AVFrame* frame) {
    if (Done || !Started)
      return; // nothing seen: nothing known
    avcodec::avcodec_send_packet(Decoder.get(), nullptr);
    if (Drain(frame)) {
      Done = true;
      Failure.clear();
      return;
    }
    Failure = DecoderRefusal(Decoder->codec->name, LastError ? LastError : AVERROR_INVALIDDATA);
    avcodec::avcodec_flush_buffers(Decoder.get());
    Started = false;
    Fed = 0;
    LastError = 0;
  }
};

TCodecContextPtr OpenTrialDecoder(const AVStream* stream) {
  const AVCodec* codec = avcodec::avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec)
    return {};
  TCodecContextPtr decoder(avcodec::avcodec_alloc_context3(codec));
  if (!decoder || avcodec::avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0)
    return {};
  decoder->pkt_timebase = stream->time_base;
  decoder->thread_count = 1;
  std::lock_guard<std::mutex> lock(CodecLock());
  if (avcodec::avcodec_open2(decoder.get(), codec, nullptr) < 0)
    decoder.reset(); // closed under the lock too
  return decoder;
}

} // namespace

std::vector<std::string> TReadAhead::TryDecoding(AVFormatContext* file,
                                                 const std::vector<bool>& wanted) {
  std::vector<std::string> failures(file->nb_streams);
  if (Tried)
    return failures;
  Tried = true;
  std::vector<TTrial> trials(file->nb_streams);
  int open = 0;
  for (unsigned s = 0; s < file->nb_streams; ++s) {
    const AVStream* stream = file->streams[s];
    const AVMediaType type = stream->codecpar->codec_type;
    if (s >= wanted.size() || !wanted[s] || IsCoverPicture(stream) ||
        (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO))
      continue;
    trials[s].Decoder = OpenTrialDecoder(stream);
    open += trials[s].Decoder ? 1 : 0;
  }
  TFramePtr frame(avutil::av_frame_alloc());
  int64_t bytes = 0;
  while (open > 0 && frame && Packets.size() < MostPackets && bytes < MostBytes) {
    TPacketPtr packet(avcodec::av_packet_alloc());
    if (!packet || avformat::av_read_frame(file, packet.get()) < 0)
      break; // the run reads again and meets the end or the error itself
    const unsigned s = unsigned(packet->stream_index);
    bytes += packet->size;
    TTrial* trial = s < trials.size() && trials[s].Decoder && !trials[s].Done ? &trials[s] : nullptr;
    const bool picture = file->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (trial && (trial->Started || !picture || (packet->flags & AV_PKT_FLAG_KEY))) {
      trial->Started = true;
      const int sent = avcodec::avcodec_send_packet(trial->Decoder.get(), packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN))
        trial->LastError = sent;
      if (trial->Drain(frame.get())) {
        trial->Done = true;
      } else if (!(packet->flags & AV_PKT_FLAG_DISCARD) && // trimmed away: nothing to give
                 ++trial->Fed >= (picture ? PicturePackets : SoundPackets)) {
        trial->Finish(frame.get());
      }
      open -= trial->Done ? 1 : 0;
    }
    Packets.push_back(std::move(packet));
  }
  for (size_t s = 0; s < trials.size(); ++s) {
    if (!trials[s].Decoder)
      continue;
    if (frame)
      trials[s].Finish(frame.get());
    failures[s] = trials[s].Done ? std::string() : trials[s].Failure;
    std::lock_guard<std::mutex> lock(CodecLock());
    trials[s].Decoder.reset();
  }
  return failures;
}

bool TReadAhead::Take(AVPacket* packet) {
  if (Packets.empty())
    return false;
  avcodec::av_packet_move_ref(packet, Packets.front().get());
  Packets.pop_front();
  return true;
}

} // namespace kestro
