/*
 * Opens a media file and, where no format was asked for, may swap the probed context for one
 * opened by the file's extension. OpenMediaFile wraps the open and the stream search in one
 * callback, uses it for the first try and lends it to PreferNamedFormat, which may call it once
 * more. Both tries write the same error variable.
 */
#include "NamedFormat.h"

#include "CodecLock.h"

#include <mutex>

namespace kestro {

namespace {

bool Claims(const AVInputFormat* format, const std::string& fileName) {
  return format && format->extensions &&
         avformat::av_match_ext(fileName.c_str(), format->extensions) > 0;
}

// The first demuxer whose extensions hold the file's.
const AVInputFormat* NamedBy(const std::string& fileName) {
  void* at = nullptr;
  while (const AVInputFormat* format = avformat::av_demuxer_iterate(&at))
    if (Claims(format, fileName))
      return format;
  return nullptr;
}

// Pictures or sound described well enough to decode.
bool HoldsMedia(const AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* par = input->streams[i]->codecpar;
    if (par->codec_id == AV_CODEC_ID_NONE)
      continue;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0 &&
        par->ch_layout.nb_channels > 0)
      return true;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->width > 0 && par->height > 0)
      return true;
  }
  return false;
}

} // namespace

bool PreferNamedFormat(const std::string& fileName, TInputContextPtr& opened, const TOpenAs& open,
                       std::string& guessed) {
  // A score below an extension's is a guess from a few patterns that also
  // occur in other data.
  if (!opened || opened->probe_score >= AVPROBE_SCORE_EXTENSION || Claims(opened->iformat, fileName))
    return false;
  const AVInputFormat* named = NamedBy(fileName);
  if (!named || named == opened->iformat)
    return false;
  TInputContextPtr renamed = open(named);
  if (!renamed || !HoldsMedia(renamed.get()))
    return false;
  // Taken before the move, after which `opened` would give the new format's name.
  guessed = opened->iformat->name;
  opened = std::move(renamed);
  return true;
}

TInputContextPtr OpenMediaFile(const std::string& fileName, const AVInputFormat* format, int& error) {
  const TOpenAs openAs = [&](const AVInputFormat* as) {
    AVFormatContext* raw = avformat::avformat_alloc_context();
    error = raw ? avformat::avformat_open_input(&raw, fileName.c_str(), as, nullptr) : AVERROR(ENOMEM);
    if (error < 0) // the library freed the context
      return TInputContextPtr();
    TInputContextPtr context(raw);
    // The stream search may open decoders, so it runs under the codec lock; opening the file does
    // not need it.
    std::lock_guard<std::mutex> lock(CodecLock());
    if (avformat::avformat_find_stream_info(context.get(), nullptr) < 0)
      return TInputContextPtr();
    return context;
  };
  TInputContextPtr context = openAs(format);
  if (!context)
    return nullptr;
  std::string guessed;
  if (!format)
    PreferNamedFormat(fileName, context, openAs, guessed);
  // A second try that failed has left its code here although the first context is still the one
  // returned.
  error = 0;
  return context;
}

} // namespace kestro
