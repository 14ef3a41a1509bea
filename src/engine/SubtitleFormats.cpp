/*
 * Answers from libavcodec's descriptors and the muxer's own tables, without state; the choice of a
 * text format builds on the other two checks.
 */
#include "SubtitleFormats.h"

namespace kestro {

bool IsTextSubtitle(AVCodecID id) {
  const AVCodecDescriptor* descriptor = avcodec::avcodec_descriptor_get(id);
  return descriptor && (descriptor->props & AV_CODEC_PROP_TEXT_SUB);
}

bool ContainerTakes(const AVOutputFormat* format, AVCodecID id) {
  // The query gives a negative code when the muxer can't tell, so only 1 counts as yes.
  return id == format->subtitle_codec ||
         avformat::avformat_query_codec(format, id, FF_COMPLIANCE_NORMAL) == 1;
}

AVCodecID TextSubtitleCodecOf(const AVOutputFormat* format) {
  const AVCodecID candidates[] = {format->subtitle_codec, AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_SUBRIP,
                                  AV_CODEC_ID_ASS, AV_CODEC_ID_WEBVTT};
  // Order decides: a picture format as the muxer's default fails the text test, and the next
  // candidate is tried; one without an encoder in the linked library is passed over too.
  for (AVCodecID id : candidates)
    if (id != AV_CODEC_ID_NONE && IsTextSubtitle(id) && avcodec::avcodec_find_encoder(id) &&
        ContainerTakes(format, id))
      return id;
  return AV_CODEC_ID_NONE;
}

} // namespace kestro
