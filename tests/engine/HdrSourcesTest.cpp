// The colour and HDR description of each picture stream: as the probe and
// the engine's opening read it from the file, as the decoded pictures
// complete it, and the code values the HDR fixtures' pictures decode to.
#include "AVProbe.h"
#include "EngineTestSupport.h"
#include "FixtureMedia.h"
#include "HdrInfo.h"
#include "MediaCompare.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kestro;
using namespace kestro::test;

namespace {

struct TExpected {
  const char* Source;
  THdrTransfer Transfer;
  AVColorPrimaries Primaries;
  AVColorSpace Matrix;
  AVColorRange Range;
  // False does not mean the clip has none: its pictures may still carry them, which a later test
  // checks.
  bool Static;                    // mastering display and content light in the file's stream
  int DvProfile, DvCompatibility; // 0: no Dolby Vision
  // Kept apart from Transfer, as the two can differ: the Dolby Vision profile 5 clip reads as Sdr
  // in its transfer and still counts as HDR.
  bool Hdr;
};

const TExpected Expected[] = {
    {Fixtures::HdrPqMkv.Name, THdrTransfer::Pq, AVCOL_PRI_BT2020, AVCOL_SPC_BT2020_NCL,
     AVCOL_RANGE_MPEG, true, 0, 0, true},
    {Fixtures::HdrPqTs.Name, THdrTransfer::Pq, AVCOL_PRI_BT2020, AVCOL_SPC_BT2020_NCL,
     AVCOL_RANGE_MPEG, false, 0, 0, true},
    {Fixtures::HdrPlusTs.Name, THdrTransfer::Pq, AVCOL_PRI_BT2020, AVCOL_SPC_BT2020_NCL,
     AVCOL_RANGE_MPEG, false, 0, 0, true},
    {Fixtures::HlgMp4.Name, THdrTransfer::Hlg, AVCOL_PRI_BT2020, AVCOL_SPC_BT2020_NCL,
     AVCOL_RANGE_MPEG, false, 0, 0, true},
    {Fixtures::DolbyVision84Mp4.Name, THdrTransfer::Hlg, AVCOL_PRI_BT2020, AVCOL_SPC_BT2020_NCL,
     AVCOL_RANGE_MPEG, false, 8, 4, true},
    {Fixtures::DolbyVision5Mp4.Name, THdrTransfer::Sdr, AVCOL_PRI_UNSPECIFIED,
     AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG, false, 5, 0, true},
    // SDR: 8-bit BT.601-ish H.264, and 10-bit BT.709.
    {Fixtures::H264Mp4.Name, THdrTransfer::Sdr, AVCOL_PRI_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED,
     AVCOL_RANGE_UNSPECIFIED, false, 0, 0, false},
    {Fixtures::Deep709Mkv, THdrTransfer::Sdr, AVCOL_PRI_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG,
     false, 0, 0, false},
};

void ExpectStatics(const THdrInfo& info) {
  // Fatal, since both optionals are dereferenced below.
  ASSERT_TRUE(info.Mastering && info.ContentLight);
  const TMasteringDisplay& m = *info.Mastering;
  EXPECT_TRUE(m.HasPrimaries && m.HasLuminance);
  const double* want[4] = {Fixtures::HdrMasterRed, Fixtures::HdrMasterGreen,
                           Fixtures::HdrMasterBlue, Fixtures::HdrMasterWhite};
  const double* got[4] = {m.Red, m.Green, m.Blue, m.White};
  // Chromaticities are stored in steps of 0.00002 in mastering display metadata, so the tolerance
  // is one step.
  for (int c = 0; c < 4; ++c)
    for (int xy = 0; xy < 2; ++xy)
      EXPECT_NEAR(got[c][xy], want[c][xy], 0.00002) << c << " " << xy;
  EXPECT_DOUBLE_EQ(m.MaxNits, Fixtures::HdrMasterMaxNits);
  EXPECT_NEAR(m.MinNits, Fixtures::HdrMasterMinNits, 1e-9);
  EXPECT_EQ(info.ContentLight->MaxCll, Fixtures::HdrMaxCll);
  EXPECT_EQ(info.ContentLight->MaxFall, Fixtures::HdrMaxFall);
}

void ExpectDescription(const TExpected& e, const THdrInfo& info) {
  EXPECT_EQ(info.Transfer, e.Transfer);
  EXPECT_EQ(info.Primaries, e.Primaries);
  EXPECT_EQ(info.Matrix, e.Matrix);
  EXPECT_EQ(info.Range, e.Range);
  EXPECT_EQ(info.IsHdr(), e.Hdr);
  // Holds for the HDR10+ clip too, because at this point no picture has been looked at.
  EXPECT_FALSE(info.HdrPlus);
  if (e.Static)
    ExpectStatics(info);
  else
    EXPECT_FALSE(info.Mastering || info.ContentLight);
  // Both directions are checked: a description must be there for a profile other than 0 and absent
  // otherwise.
  ASSERT_EQ(info.DolbyVision.has_value(), e.DvProfile != 0);
  if (info.DolbyVision) {
    EXPECT_EQ(info.DolbyVision->Profile, e.DvProfile);
    EXPECT_EQ(info.DolbyVision->Compatibility, e.DvCompatibility);
    EXPECT_TRUE(info.DolbyVision->BaseLayer);
    EXPECT_FALSE(info.DolbyVision->EnhancementLayer);
  }
}

class HdrSources : public ::testing::Test {
protected:
  void SetUp() override { LoadLibrariesOrFail(); }
};

} // namespace

// The same expectations are applied to the probe and to the engine, so the two ways of reading a
// file cannot drift apart unnoticed.
TEST_F(HdrSources, ProbeAndEngineDescribeEachStream) {
  for (const TExpected& e : Expected) {
    SCOPED_TRACE(e.Source);
    const std::string path = Fixtures::MediaPath(e.Source);
    TAVProbe probe;
    probe.Enable();
    ASSERT_TRUE(probe.Open(path)) << probe.LastError;
    ExpectDescription(e, probe.GetVideoStreamHdr(-1));

    TCustomFFmpeg engine;
    engine.Reset();
    engine.SetVerboseOnly(-1);
    ASSERT_TRUE(engine.OpenInputFile(path)) << engine.GetLastError();
    const THdrInfo* opened = engine.GetInputHdr(0, 0);
    ASSERT_NE(opened, nullptr);
    ExpectDescription(e, *opened);
    // The stream count is one past the last index, and gives null instead of a description.
    EXPECT_EQ(engine.GetInputHdr(0, int(engine.GetInputFile(0)->nb_streams)), nullptr);
  }
}

// Starts from the probe's description and passes each decoded picture to NoteHdrPicture, which
// fills in what is missing and returns bits for what was new. The HDR10+ clip gives both bits on
// its first picture and none after that.
TEST_F(HdrSources, PicturesGiveWhatTheStreamDidNot) {
  // The PQ clips' pictures carry the mastering display and content light
  // in their SEI; in MPEG-TS that is the only place. Taken from the first
  // picture, once; a stream that had them keeps its own. HDR10+ dynamic
  // metadata is only ever on pictures.
  struct Case {
    const char* Source;
    unsigned FirstNews;
  } cases[] = {
      {Fixtures::HdrPqTs.Name, hnStatic},
      {Fixtures::HdrPqMkv.Name, hnNone},
      {Fixtures::HdrPlusTs.Name, hnStatic | hnHdrPlus},
      {Fixtures::HlgMp4.Name, hnNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Source);
    TAVProbe probe;
    probe.Enable();
    ASSERT_TRUE(probe.Open(Fixtures::MediaPath(c.Source))) << probe.LastError;
    THdrInfo info = probe.GetVideoStreamHdr(-1);
    // Noted before the first picture, which may fill in the same field.
    const bool hadStatics = info.Mastering.has_value();
    TStreamDecoder decoder(Fixtures::MediaPath(c.Source), AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(decoder.Opened());
    const AVFrame* first = decoder.Next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(NoteHdrPicture(info, first), c.FirstNews);
    // Tells values taken from a picture from those the stream supplied; for the Matroska clip they
    // are present and this stays false.
    EXPECT_EQ(info.StaticFromPictures, (c.FirstNews & hnStatic) != 0);
    EXPECT_EQ(info.HdrPlus, (c.FirstNews & hnHdrPlus) != 0);
    if (hadStatics || (c.FirstNews & hnStatic))
      ExpectStatics(info);
    else
      EXPECT_FALSE(info.Mastering || info.ContentLight);
    // Later pictures must bring no news, so a caller can act on each bit once.
    while (const AVFrame* next = decoder.Next())
      EXPECT_EQ(NoteHdrPicture(info, next), unsigned(hnNone));
  }
}

// Luma codes follow from 64 + 876 times the signal. PQ at 100 nits: 64 + 876 * 0.5081 is 509.1, so
// 509; at 1000 nits 722.6, so 723. HLG at 203 nits gives 720.9, so 721, and a full signal gives
// 940. Grey has both chroma values at the middle, 512. These anchors check the helper before the
// clips are judged by it.
TEST_F(HdrSources, BandsDecodeToTheirCodeValues) {
  // Anchors worked out by hand from the curves, 10-bit limited range:
  // PQ: 100 nits -> 0.5081, 1000 nits -> 0.7518 of full scale;
  // HLG (1000-nit display): 203 nits -> 0.7499 (reference white near 75 %),
  // 1000 nits -> 1.0.
  EXPECT_EQ(Fixtures::HdrGreyCode(Fixtures::HdrCurve::Pq, 100).Y, 509);
  EXPECT_EQ(Fixtures::HdrGreyCode(Fixtures::HdrCurve::Pq, 1000).Y, 723);
  EXPECT_EQ(Fixtures::HdrGreyCode(Fixtures::HdrCurve::Hlg, 203).Y, 721);
  EXPECT_EQ(Fixtures::HdrGreyCode(Fixtures::HdrCurve::Hlg, 1000).Y, 940);
  EXPECT_EQ(Fixtures::HdrGreyCode(Fixtures::HdrCurve::Hlg, 1000).Cb, 512);
  for (const Fixtures::HdrClip& clip : Fixtures::HdrClips) {
    SCOPED_TRACE(clip.Name);
    TStreamDecoder decoder(Fixtures::MediaPath(clip.Name), AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(decoder.Opened());
    int pictures = 0;
    while (const AVFrame* f = decoder.Next()) {
      ++pictures;
      ASSERT_EQ(f->format, AV_PIX_FMT_YUV420P10LE);
      ASSERT_EQ(f->width, Fixtures::HdrWidth);
      ASSERT_EQ(f->height, Fixtures::HdrHeight);
      for (int band = 0; band < Fixtures::HdrBandCount; ++band) {
        // The last band is the colour patch and the others are grey steps, so HdrBandNits is
        // indexed only below the last band.
        const Fixtures::HdrYuv want =
            band < Fixtures::HdrBandCount - 1
                ? Fixtures::HdrGreyCode(clip.Curve, Fixtures::HdrBandNits[band])
                : Fixtures::HdrCode(clip.Curve, Fixtures::HdrPatchNits);
        // The middle row of the band and the middle column, away from the borders to neighbouring
        // bands.
        const int y = band * Fixtures::HdrBandRows + Fixtures::HdrBandRows / 2, x = f->width / 2;
        // linesize counts bytes, so the row offset is added before the cast to 16-bit samples; px
        // then counts samples.
        const auto at = [&](int plane, int px, int py) {
          return int(
              reinterpret_cast<const uint16_t*>(f->data[plane] + py * f->linesize[plane])[px]);
        };
        EXPECT_EQ(at(0, x, y), want.Y) << "band " << band;
        // In 4:2:0 the chroma planes have half the width and height, so both coordinates are
        // halved.
        EXPECT_EQ(at(1, x / 2, y / 2), want.Cb) << "band " << band;
        EXPECT_EQ(at(2, x / 2, y / 2), want.Cr) << "band " << band;
      }
    }
    // Without this count a decoder that gave no picture would pass, as the loop's checks would not
    // run.
    EXPECT_EQ(pictures, Fixtures::HdrFrames);
  }
}
