/*
 * Turns FFmpeg's colour parameters and side data into a THdrInfo and words that record for the
 * log. HdrInfoOf fills it from the stream; NoteHdrPicture then adds, picture by picture, what is
 * still absent and returns bits saying what that picture brought. Both convert the library's
 * structs through MasteringOf and ContentLightOf, so a value reads the same wherever it came from.
 * The line functions only read the record, and HdrLine and HdrPicturesLine share StaticText. No
 * state is kept here: the caller owns the THdrInfo and passes it back in.
 */
#include "HdrInfo.h"

#include "EngineText.h"

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/mastering_display_metadata.h>
}

#include <cmath>

namespace kestro {

namespace {

// An unset rational such as 0/0 becomes 0.0 instead of a division by zero. The division is done in
// doubles, so 34000/50000 gives 0.68 and not 0.
double Q(AVRational r) {
  return r.den ? double(r.num) / r.den : 0.0;
}

// The numbers are copied even when the library marks them as not given, so test HasPrimaries and
// HasLuminance before using them.
TMasteringDisplay MasteringOf(const AVMasteringDisplayMetadata& m) {
  TMasteringDisplay d;
  double* colours[3] = {d.Red, d.Green, d.Blue};
  for (int c = 0; c < 3; ++c)
    for (int xy = 0; xy < 2; ++xy)
      colours[c][xy] = Q(m.display_primaries[c][xy]);
  d.White[0] = Q(m.white_point[0]);
  d.White[1] = Q(m.white_point[1]);
  d.HasPrimaries = m.has_primaries != 0;
  d.MinNits = Q(m.min_luminance);
  d.MaxNits = Q(m.max_luminance);
  d.HasLuminance = m.has_luminance != 0;
  return d;
}

TContentLight ContentLightOf(const AVContentLightMetadata& c) {
  return {c.MaxCLL, c.MaxFALL};
}

// Known primaries by their red, green and blue chromaticities.
struct TNamedGamut {
  const char* Name;
  double Red[2], Green[2], Blue[2];
};
// P3 and BT.709 share their blue point, so a match has to compare all three colours.
constexpr TNamedGamut Gamuts[] = {
    {"BT.2020", {0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}},
    {"P3", {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}},
    {"BT.709", {0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}},
};

// Both axes must lie within the tolerance, which leaves room for rounding in the metadata but
// keeps the gamuts apart: red x is 0.680 for P3 and 0.640 for BT.709.
bool Near(const double a[2], const double b[2]) {
  return std::fabs(a[0] - b[0]) < 0.002 && std::fabs(a[1] - b[1]) < 0.002;
}

// "P3 D65", "BT.2020", "custom primaries".
std::string GamutName(const TMasteringDisplay& d) {
  // The two whites differ by 0.022 in y, far more than Near allows, so at most one of them
  // matches.
  constexpr double D65[2] = {0.3127, 0.3290}, Dci[2] = {0.314, 0.351};
  for (const TNamedGamut& g : Gamuts)
    if (Near(d.Red, g.Red) && Near(d.Green, g.Green) && Near(d.Blue, g.Blue)) {
      // Only P3 has its D65 white spelled out, since P3 is in use with the DCI white too.
      if (Near(d.White, D65))
        return std::string(g.Name) == "P3" ? "P3 D65" : g.Name;
      if (Near(d.White, Dci))
        return std::string(g.Name) + " DCI white";
      return std::string(g.Name) + ", other white";
    }
  return "custom primaries";
}

// These are the primaries the pictures are coded in, while GamutName describes the grading
// display; a BT.2020 stream graded on a P3 display shows both in its line.
const char* PrimariesName(AVColorPrimaries p) {
  switch (p) {
  case AVCOL_PRI_BT2020:
    return "BT.2020";
  case AVCOL_PRI_BT709:
    return "BT.709";
  case AVCOL_PRI_SMPTE432:
    return "P3 D65";
  case AVCOL_PRI_SMPTE431:
    return "DCI P3";
  case AVCOL_PRI_UNSPECIFIED:
    return "primaries not stated";
  default:
    return "other primaries";
  }
}

const char* RangeName(AVColorRange r) {
  switch (r) {
  case AVCOL_RANGE_MPEG:
    return "limited range";
  case AVCOL_RANGE_JPEG:
    return "full range";
  default:
    return "range not stated";
  }
}

std::string Nits(double nits) {
  return Format("%g nits", nits);
}

std::string MasteringText(const TMasteringDisplay& d) {
  std::string text = "mastering display";
  // Each part hangs on its own flag, so a record with neither gives just "mastering display".
  if (d.HasLuminance)
    text += " " + Nits(d.MaxNits);
  if (d.HasPrimaries)
    text += " (" + GamutName(d) + ")";
  return text;
}

std::string ContentLightText(const TContentLight& c) {
  return Format("content light %u/%u nits", c.MaxCll, c.MaxFall);
}

// The static metadata, ", "-separated, of what `info` holds.
std::string StaticText(const THdrInfo& info) {
  std::string text;
  if (info.Mastering)
    text += MasteringText(*info.Mastering);
  // The comma goes in only after mastering text, so content light on its own starts cleanly.
  if (info.ContentLight)
    text += (text.empty() ? "" : ", ") + ContentLightText(*info.ContentLight);
  return text;
}

} // namespace

THdrInfo HdrInfoOf(const AVStream* stream) {
  THdrInfo info;
  const AVCodecParameters* par = stream->codecpar;
  // Other stream types keep the defaults, SDR without metadata.
  if (par->codec_type != AVMEDIA_TYPE_VIDEO)
    return info;
  info.TransferTag = par->color_trc;
  // Any transfer but these two counts as SDR, an unspecified one included; TransferTag keeps the
  // exact value.
  info.Transfer = par->color_trc == AVCOL_TRC_SMPTE2084      ? THdrTransfer::Pq
                  : par->color_trc == AVCOL_TRC_ARIB_STD_B67 ? THdrTransfer::Hlg
                                                             : THdrTransfer::Sdr;
  info.Primaries = par->color_primaries;
  info.Matrix = par->color_space;
  info.Range = par->color_range;
  // Each lookup below rewrites size. A block smaller than its struct is passed over, as the cast
  // would read beyond its end, and the field stays empty.
  size_t size = 0;
  if (const uint8_t* data =
          avformat::av_stream_get_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
      data && size >= sizeof(AVMasteringDisplayMetadata))
    info.Mastering = MasteringOf(*reinterpret_cast<const AVMasteringDisplayMetadata*>(data));
  if (const uint8_t* data =
          avformat::av_stream_get_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
      data && size >= sizeof(AVContentLightMetadata))
    info.ContentLight = ContentLightOf(*reinterpret_cast<const AVContentLightMetadata*>(data));
  // The record's fields up to its compatibility id are the same in every
  // version of the library; later ones may add more.
  if (const uint8_t* data = avformat::av_stream_get_side_data(stream, AV_PKT_DATA_DOVI_CONF, &size);
      data && size >= sizeof(AVDOVIDecoderConfigurationRecord)) {
    const auto& dovi = *reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(data);
    info.DolbyVision = TDolbyVision{dovi.dv_profile,
                                    dovi.dv_level,
                                    dovi.dv_bl_signal_compatibility_id,
                                    dovi.bl_present_flag != 0,
                                    dovi.el_present_flag != 0,
                                    dovi.rpu_present_flag != 0};
  }
  return info;
}

unsigned NoteHdrPicture(THdrInfo& info, const AVFrame* picture) {
  unsigned news = hnNone;
  // Values from the stream or an earlier picture stay: each kind is filled at most once, and
  // within a picture the first usable block wins. Passing the same picture twice returns hnNone
  // the second time.
  const bool hadMastering = info.Mastering.has_value(), hadLight = info.ContentLight.has_value();
  for (int i = 0; i < picture->nb_side_data; ++i) {
    const AVFrameSideData* side = picture->side_data[i];
    if (side->type == AV_FRAME_DATA_DYNAMIC_HDR_PLUS && !info.HdrPlus) {
      info.HdrPlus = true;
      news |= hnHdrPlus;
    } else if (side->type == AV_FRAME_DATA_MASTERING_DISPLAY_METADATA && !hadMastering &&
               !info.Mastering && side->size >= sizeof(AVMasteringDisplayMetadata)) {
      info.Mastering =
          MasteringOf(*reinterpret_cast<const AVMasteringDisplayMetadata*>(side->data));
      news |= hnStatic;
    } else if (side->type == AV_FRAME_DATA_CONTENT_LIGHT_LEVEL && !hadLight && !info.ContentLight &&
               side->size >= sizeof(AVContentLightMetadata)) {
      info.ContentLight =
          ContentLightOf(*reinterpret_cast<const AVContentLightMetadata*>(side->data));
      news |= hnStatic;
    }
  }
  if (news & hnStatic)
    info.StaticFromPictures = true;
  return news;
}

std::string HdrLine(const THdrInfo& info, const std::string& name) {
  // The transfer alone decides, not IsHdr: a Dolby Vision stream without a PQ or HLG tag gets only
  // its DolbyVisionLine.
  if (info.Transfer == THdrTransfer::Sdr)
    return {};
  std::string text = "Video stream " + name + " is HDR: ";
  text += info.Transfer == THdrTransfer::Pq ? "PQ (HDR10)" : "HLG";
  text += std::string(", ") + PrimariesName(info.Primaries) + ", " + RangeName(info.Range);
  if (const std::string more = StaticText(info); !more.empty())
    text += ", " + more;
  return text;
}

std::string DolbyVisionLine(const THdrInfo& info, const std::string& name) {
  if (!info.DolbyVision)
    return {};
  const TDolbyVision& dv = *info.DolbyVision;
  std::string text =
      "Video stream " + name + " carries Dolby Vision profile " + std::to_string(dv.Profile);
  // Profile 8 with compatibility 4 reads "8.4"; a compatibility of 0 adds no suffix.
  if (dv.Compatibility != 0)
    text += "." + std::to_string(dv.Compatibility);
  // This has to come before the switch, whose texts all describe a base layer.
  if (!dv.BaseLayer)
    return text + " (no base layer)";
  switch (dv.Compatibility) {
  case 0:
    return text + " (base layer not for showing as it is)";
  case 1:
    return text + " (HDR10 base layer)";
  case 2:
    return text + " (SDR base layer)";
  case 4:
    return text + " (HLG base layer)";
  case 6:
    return text + " (Blu-ray HDR10 base layer)";
  default:
    return text + " (base layer of unknown compatibility)";
  }
}

std::string HdrPicturesLine(const THdrInfo& info, const std::string& name) {
  // Call it after NoteHdrPicture has returned hnStatic; with neither value present the sentence
  // would stop after "give".
  return "Video stream " + name + " pictures give " + StaticText(info);
}

std::string HdrPlusLine(const std::string& name) {
  return "Video stream " + name + " carries HDR10+ dynamic metadata";
}

} // namespace kestro
