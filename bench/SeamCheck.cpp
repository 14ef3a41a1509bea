// kestro_seam_check WHOLE PARTS SOURCE: compares an output encoded in parts
// (PARTS) with the same row's output encoded whole (WHOLE): their pictures'
// count and times, how near each comes to the SOURCE's pictures (mean luma
// PSNR), and their decoded sound. Prints one line; exit status 0 when the
// parts' output has the same pictures at the same times, PSNR within 0.2 dB
// and the same sound.
#include "MediaCompare.h"
#include "MediaLibs.h"

#include <algorithm>
#include <cstdio>

using namespace kestro;
using namespace kestro::test;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kestro_seam_check WHOLE PARTS SOURCE\n");
    return 2;
  }
  if (!LoadAllLibraries("", true)) {
    std::fprintf(stderr, "kestro_seam_check: the media libraries cannot be loaded\n");
    return 2;
  }
  const TPictures whole = ReadPictures(argv[1], argv[3]), parts = ReadPictures(argv[2], argv[3]);
  const std::vector<float> wholeSound = ReadSound(argv[1]), partsSound = ReadSound(argv[2]);
  float largest = wholeSound.size() == partsSound.size() ? 0 : 1;
  for (size_t i = 0; largest < 1 && i < wholeSound.size(); ++i)
    largest = std::max(largest, std::abs(wholeSound[i] - partsSound[i]));
  const bool times = whole.Opened && parts.Opened && !parts.Unmatched && whole.Times == parts.Times;
  const bool near = std::abs(whole.MeanPsnr - parts.MeanPsnr) <= 0.2;
  const bool sound = largest < 1e-4f;
  std::printf("pictures %zu whole, %zu parts; times %s; luma PSNR %.2f whole, %.2f parts; "
              "sound %s (%zu samples, largest difference %.2g)\n",
              whole.Times.size(), parts.Times.size(), times ? "the same" : "differ", whole.MeanPsnr,
              parts.MeanPsnr, sound ? "the same" : "differs", partsSound.size(), double(largest));
  if (!times) { // where the pictures part
    size_t i = 0;
    while (i < whole.Times.size() && i < parts.Times.size() && whole.Times[i] == parts.Times[i])
      ++i;
    std::printf("first difference at picture %zu: whole %lld, parts %lld (stream time base)\n", i,
                i < whole.Times.size() ? (long long)whole.Times[i] : -1LL,
                i < parts.Times.size() ? (long long)parts.Times[i] : -1LL);
  }
  return times && near && sound ? 0 : 1;
}
