// What a picture stream's colours are and how bright it may get: its
// transfer (SDR, PQ or HLG), primaries, matrix and range, and the HDR
// metadata it carries (mastering display, content light, HDR10+ dynamic
// metadata, a Dolby Vision configuration). Read from the stream when the
// source is opened, completed from its pictures as they are decoded; what
// tone mapping and HDR output decide from.
#pragma once

#include "MediaLibs.h"

#include <optional>
#include <string>

namespace kestro {

enum class THdrTransfer { Sdr, Pq, Hlg };

// The display the pictures were graded on (SMPTE ST 2086). Chromaticities
// are CIE 1931 x, y.
struct TMasteringDisplay {
  double Red[2]{}, Green[2]{}, Blue[2]{}, White[2]{};
  bool HasPrimaries = false;
  double MinNits = 0.0, MaxNits = 0.0;
  bool HasLuminance = false;
};

// The brightest pixel (MaxCLL) and brightest picture average (MaxFALL) of
// the whole stream, in nits.
struct TContentLight {
  unsigned MaxCll = 0, MaxFall = 0;
};

// A Dolby Vision configuration record: profile, level, and what the base
// layer is compatible with (0: nothing; its colours are not to be shown as
// they are).
struct TDolbyVision {
  int Profile = 0, Level = 0, Compatibility = 0;
  bool BaseLayer = false, EnhancementLayer = false, Rpu = false;
};

struct THdrInfo {
  THdrTransfer Transfer = THdrTransfer::Sdr;
  AVColorTransferCharacteristic TransferTag = AVCOL_TRC_UNSPECIFIED;
  AVColorPrimaries Primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorSpace Matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange Range = AVCOL_RANGE_UNSPECIFIED;
  std::optional<TMasteringDisplay> Mastering;
  std::optional<TContentLight> ContentLight;
  // Mastering display or content light came from the pictures, not the stream.
  bool StaticFromPictures = false;
  bool HdrPlus = false; // HDR10+ dynamic metadata seen on a picture
  std::optional<TDolbyVision> DolbyVision;

  // Pictures whose light is not SDR's: a PQ or HLG transfer, or Dolby Vision.
  bool IsHdr() const { return Transfer != THdrTransfer::Sdr || DolbyVision.has_value(); }
};

// The description of `stream` as its parameters and side data give it.
THdrInfo HdrInfoOf(const AVStream* stream);

// What a decoded picture added to `info`.
enum THdrNews : unsigned { hnNone = 0, hnStatic = 1, hnHdrPlus = 2 };
// Takes from `picture` the mastering display and content light the stream
// had not given, and notes HDR10+ dynamic metadata; returns what is new.
unsigned NoteHdrPicture(THdrInfo& info, const AVFrame* picture);

// The log lines for stream `name` ("#0.0"): empty for what it lacks.
// "Video stream #0.0 is HDR: PQ (HDR10), BT.2020, limited range, ..."
std::string HdrLine(const THdrInfo& info, const std::string& name);
// "Video stream #0.0 carries Dolby Vision profile 8.4 (HLG base layer)"
std::string DolbyVisionLine(const THdrInfo& info, const std::string& name);
// What the pictures gave of the mastering display and content light (hnStatic):
// "Video stream #0.0 pictures give mastering display 1000 nits (P3 D65), ..."
std::string HdrPicturesLine(const THdrInfo& info, const std::string& name);
// "Video stream #0.0 carries HDR10+ dynamic metadata" (hnHdrPlus)
std::string HdrPlusLine(const std::string& name);

} // namespace kestro
