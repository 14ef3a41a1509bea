/*
 * Builds the engine's message texts, from a printf pattern or a library error code; DecoderRefusal
 * combines both.
 */
#include "EngineText.h"

#include "MediaLibs.h"

#include <cstdarg>

namespace kestro {

std::string Format(const char* pattern, ...) {
  char small[512];
  va_list args;
  va_start(args, pattern);
  va_list again;
  // The first formatting pass uses up args, so a second needs this copy.
  va_copy(again, args);
  const int size = myutil::my_vsnprintf(small, sizeof small, pattern, args);
  va_end(args);
  std::string out;
  if (size < 0) {
    out = pattern;
  } else if (size_t(size) < sizeof small) {
    // Up to 511 characters fit here; 512 would leave no room for the terminator.
    out.assign(small, size);
  } else {
    out.resize(size);
    // The extra byte is the string's own terminator.
    myutil::my_vsnprintf(out.data(), out.size() + 1, pattern, again);
  }
  va_end(again);
  return out;
}

std::string ErrorText(int code) {
  char text[128] = {0};
  avutil::av_strerror(code, text, sizeof text);
  return text;
}

std::string DecoderRefusal(const char* decoder, int code) {
  // The temporary string lives until Format returns.
  return Format("the %s decoder refused it (%s)", decoder, ErrorText(code).c_str());
}

} // namespace kestro
