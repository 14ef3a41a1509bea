// What a container holds of subtitles: text or pictures as they are, and
// the text format it keeps text in.
#pragma once

#include "MediaLibs.h"

namespace kestro {

bool IsTextSubtitle(AVCodecID id);
// Whether `format` takes subtitles of `id` as they are.
bool ContainerTakes(const AVOutputFormat* format, AVCodecID id);
// The text format `format` keeps subtitles in: its own when that is text,
// else the first of the common ones it takes; none when it keeps no text.
AVCodecID TextSubtitleCodecOf(const AVOutputFormat* format);

} // namespace kestro
