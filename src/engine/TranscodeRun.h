// One run of an engine: made when the run is set up and gone when it ends.
// It owns the run's stages (demuxers, decoders, picture stages, audio and
// video outputs, the muxer), the links through which they ask the engine for
// its settings and report to it, and the output side's thread.
#pragma once

#include "AudioOutput.h"
#include "Decoder.h"
#include "Demuxer.h"
#include "FFmpeg.h"
#include "Muxer.h"
#include "OrderedWorker.h"
#include "PictureStage.h"
#include "VideoOutput.h"

#include <vector>

namespace kestro {

// Ties the muxer stage to its engine: errors, logging, and writing on the
// output side when the run has one.
std::unique_ptr<TMuxerOwner> MakeMuxerLink(TCustomFFmpeg& engine);

// What goes out of an input stream once decoded: nothing before the start
// time, and only to the output streams that encode it (`index`: the input
// stream's place in the run), which must be of the unit's own type.
inline bool DueAt(const TCustomFFmpeg& engine, const TInputStreamState& input) {
  return engine.GetSettings().StartTime == 0 || input.Pts >= engine.GetSettings().StartTime;
}
inline bool EncodesInput(const TOutputStreamState& output, int index) {
  return output.SourceStreamIndex == index && output.MustEncode;
}
inline void EnsureEncoderType(const TOutputStreamState& output, AVMediaType type) {
  if (output.Encoder->codec_type != type)
    throw FFMpegException("invalid codec_type");
}

// A packet muxed on the decoding side while the output side runs (the
// sound's, between pictures), held back to go there in front of the next
// piece of work.
struct THeldWrite {
  TMuxer* Muxer = nullptr;
  AVFormatContext* Output = nullptr;
  TPacketPtr Packet;
};

class TTranscodeRun {
public:
  explicit TTranscodeRun(TCustomFFmpeg& engine);
  TTranscodeRun(const TTranscodeRun&) = delete;
  TTranscodeRun& operator=(const TTranscodeRun&) = delete;
  // The output side's thread first: nothing it runs outlives it.
  ~TTranscodeRun();

  // What the stages ask of the engine; made with the run, before any stage,
  // and gone after the last.
  const std::unique_ptr<TMuxerOwner> MuxerLink;
  const std::unique_ptr<TAudioOutputOwner> AudioLink;
  const std::unique_ptr<TVideoOutputOwner> VideoLink;
  const std::unique_ptr<TDecoderOwner> DecoderLink;
  const std::unique_ptr<TPictureStageOwner> PictureLink;
  // Every packet's way into the files: bitstream filters, then the muxer.
  TMuxer Muxer;

  std::vector<TInputFileState> InputFileStates;
  std::vector<std::unique_ptr<TInputStreamState>> InputStreams;
  std::vector<std::unique_ptr<TOutputStreamState>> OutputStreams;
  std::vector<std::unique_ptr<TDemuxer>> Demuxers; // one per input file
  // Per input stream, made at its first packet (null before).
  std::vector<std::unique_ptr<TDecoder>> Decoders;
  int64_t LastReportTime = 0; // wall clock of the last progress report
  // The output side's thread (none: the run is on one thread), and the
  // first output's size as of its last packet, for the progress report.
  std::unique_ptr<TOrderedWorker> OutputSide;
  std::atomic<int64_t> OutputSize{0};
  // Packet writes waiting for the next piece for the output side: a piece
  // per picture rather than per packet, so that side is woken less often.
  std::vector<THeldWrite> HeldWrites;
};

// Makes `run`, set up by hand around stages that are then fed directly, the
// engine's current run, as SetupRun would; it goes when the engine's
// resources are released. For the output stages' own tests.
void AdoptRun(TCustomFFmpeg& engine, std::unique_ptr<TTranscodeRun> run);

} // namespace kestro
