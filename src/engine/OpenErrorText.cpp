/*
 * Picks a message pattern by error code, then expands it by hand. Only %s and %% have a meaning in
 * the expansion, and the name is appended whole, so percent signs inside a file name come out
 * unchanged.
 */
#include "OpenErrorText.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

namespace kestro {

std::string FormatOpenError(const std::string& name, int errorCode) {
  const char* pattern;
  switch (errorCode) {
  case AVERROR(ENOENT):
    pattern = "%s: no such file or directory";
    break;
  case AVERROR(EIO):
  case AVERROR_EOF:
    pattern = "%s: I/O error occurred\r\nUsually that means that input file is truncated "
              "and/or corrupted.";
    break;
  case AVERROR(ENOMEM):
    pattern = "%s: memory allocation error occurred";
    break;
  case AVERROR(EINVAL):
    pattern = "%s: Error while parsing header";
    break;
  case AVERROR(EDOM):
    pattern = "%s: Incorrect image filename syntax.\r\nUse '%%d' to specify the image "
              "number:\r\n  for img1.jpg, img2.jpg, ..., use 'img%%d.jpg';\r\n  for img001.jpg, "
              "img002.jpg, ..., use 'img%%03d.jpg'.";
    break;
  case -42: // the historical "no format" code
  case AVERROR(EILSEQ):
  case AVERROR_INVALIDDATA:
  case AVERROR_DEMUXER_NOT_FOUND:
    pattern = "%s: Unknown format";
    break;
  default:
    pattern = "%s: Error while opening file";
  }
  std::string out;
  // Pairs are consumed two characters at a time: "%%03d" gives one percent sign, then "03d" is
  // copied as plain text, so the user reads "img%03d.jpg".
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += name;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

} // namespace kestro
