// A run's making and ending: its stage links and muxer come first and go
// last.
#include "TranscodeRun.h"

namespace kestro {

TTranscodeRun::TTranscodeRun(TCustomFFmpeg& engine)
    : MuxerLink(MakeMuxerLink(engine)), AudioLink(MakeAudioLink(engine)),
      VideoLink(MakeVideoLink(engine)), DecoderLink(MakeDecoderLink(engine)),
      PictureLink(MakePictureLink(engine)), Muxer(*MuxerLink) {}

TTranscodeRun::~TTranscodeRun() {
  // The piece the output side runs may still ask where its work goes: the
  // thread ends while the run is whole.
  if (OutputSide)
    OutputSide->Abandon();
}

void AdoptRun(TCustomFFmpeg& engine, std::unique_ptr<TTranscodeRun> run) {
  engine.Run = std::move(run);
}

} // namespace kestro
