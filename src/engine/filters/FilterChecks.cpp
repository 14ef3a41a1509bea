/*
 * Cuts a filter chain at its commas, compares the lowercased filter names with a fixed list, and
 * lets that answer decide whether padding may go with the chain.
 */
#include "FilterChecks.h"

#include "FFmpeg.h"

#include <algorithm>
#include <cctype>

namespace kestro {

bool FilterChainKeepsSize(const std::string& chain) {
  std::string text = chain;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  static const std::string resizing = ",crop,rotate,scale,transpose,";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos)
      comma = text.size();
    const std::string piece = text.substr(pos, comma - pos);
    const std::string name = piece.substr(0, piece.find('='));
    // The commas on both sides make only whole names match: "Scale=640:480" is looked up as
    // ",scale," and found, "scale2ref" is not, and an empty piece gives ",,", which the list
    // lacks.
    if (resizing.find("," + name + ",") != std::string::npos)
      return false;
    pos = comma + 1;
  }
  return true;
}

std::string FilterOptionConflict(const TCustomFFmpeg& e) {
  if (e.GetSettings().VideoFilters.empty())
    return {};
  // Crop margins clash with any non-empty chain, padding only with one that resizes.
  if (e.GetSettings().FrameTopCrop + e.GetSettings().FrameBottomCrop +
          e.GetSettings().FrameLeftCrop + e.GetSettings().FrameRightCrop !=
      0)
    return "Cannot enable crop options and filters at the same time.";
  if (!FilterChainKeepsSize(e.GetSettings().VideoFilters) &&
      e.GetSettings().FramePadTop + e.GetSettings().FramePadBottom + e.GetSettings().FramePadLeft +
              e.GetSettings().FramePadRight !=
          0)
    return "Cannot enable pad options and the filters which resize frame at the same time. "
           "(crop, rotate, scale, transpose, etc.)";
  return {};
}

} // namespace kestro
