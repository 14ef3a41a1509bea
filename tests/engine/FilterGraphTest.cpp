/*
 * Builds the filter graph for one input and output stream and checks the sizes that come out,
 * without sending a picture through. Each case sets options on a real engine, opens the files, and
 * hands hand-made stream states to a picture stage. The stage either sets the encoder size and
 * yields a graph to inspect, or refuses with an exact message. A last test checks the name-based
 * rule by which chains that resize are told from those that do not.
 */
#include "EngineTestSupport.h"
#include "FixtureMedia.h"
#include "PictureStage.h"
#include "filters/FilterChecks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;

namespace {

struct TGraphCase {
  const char* Input;
  const char* Chain;
  int Width, Height; // "s"; 0 keeps the input's
  int Pad;           // on every side
  int Crop;          // top
  // 0 where set-up must succeed, anything else where it must fail; then Error is compared and the
  // encoder size is not.
  int Result;
  int EncoderWidth, EncoderHeight;
  const char* EngineScale; // "w:h" of the scale the engine adds, or null
  const char* Error;
};

// The "w:h" of the scale filter the engine put in front of the chain.
std::string EngineScaleSize(const AVFilterGraph* graph) {
  for (unsigned i = 0; i < graph->nb_filters; ++i) {
    const AVFilterContext* f = graph->filters[i];
    // Three kinds of scale filter can be in the graph. libavfilter names those it inserts for
    // format conversion "auto...", and those parsed from a chain "Parsed...". What is left is the
    // engine's own, so "scale=320:240" given by the user yields an empty result.
    if (std::strcmp(f->filter->name, "scale") != 0 ||
        (f->name && std::strncmp(f->name, "auto", 4) == 0) ||
        (f->name && std::strncmp(f->name, "Parsed", 6) == 0))
      continue;
    uint8_t* w = nullptr;
    uint8_t* h = nullptr;
    // The size options belong to the scale filter's private data, not to the filter context, hence
    // the search in children. Each call allocates a string that has to be freed here.
    avutil::av_opt_get(const_cast<AVFilterContext*>(f), "w", AV_OPT_SEARCH_CHILDREN, &w);
    avutil::av_opt_get(const_cast<AVFilterContext*>(f), "h", AV_OPT_SEARCH_CHILDREN, &h);
    std::string size = std::string(reinterpret_cast<char*>(w)) + ":" + reinterpret_cast<char*>(h);
    avutil::av_free(w);
    avutil::av_free(h);
    return size;
  }
  return {};
}

// The graph is only set up here; no picture goes through.
struct TNoPictures : TPictureStageOwner {
  void Hook(TInputStreamState&, AVFrame*) override {}
  void Pass(TInputStreamState&, int, AVFrame*) override {}
};

} // namespace

// Padding is added outside the scaled picture: size 160x128 with 8 on every side gives an encoder
// of 176x144, while the engine's scale stays 160:128. With no size given, 176x144 and the same
// padding gives 192x160.
TEST(FilterGraph, SizesCropAndPadAgainstTheChain) {
  LoadLibrariesOrFail();
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/kestro-graph-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const TGraphCase cases[] = {
      {"small_176x144.avi", "scale=320:240", 0, 0, 0, 0, 0, 320, 240, nullptr, nullptr},
      {"cif_352x288.avi", "vflip", 176, 144, 0, 0, 0, 176, 144, "176:144", nullptr},
      {"cif_352x288.avi", "hflip", 160, 128, 8, 0, 0, 176, 144, "160:128", nullptr},
      {"small_176x144.avi", "vflip", 0, 0, 8, 0, 0, 192, 160, nullptr, nullptr},
      {"small_176x144.avi", "vflip", 0, 0, 0, 8, -1, 0, 0, nullptr,
       "Cannot enable crop options and filters at the same time."},
      {"small_176x144.avi", "vflip,pad=200:160", 0, 0, 8, 0, -1, 0, 0, nullptr,
       "Cannot enable pad options and the filters which resize frame at the same time. (crop, "
       "rotate, scale, transpose, etc.)"},
      {"small_176x144.avi", "nosuchfilter", 0, 0, 0, 0, -1, 0, 0, nullptr,
       "the chain 'nosuchfilter' does not parse (Invalid argument)"},
      {"small_176x144.avi", "crop=1000:1000", 0, 0, 0, 0, -1, 0, 0, nullptr,
       "the chain 'crop=1000:1000' cannot be set up for this video (Invalid argument)"},
  };
  for (const TGraphCase& c : cases) {
    SCOPED_TRACE(std::string(c.Input) + " " + c.Chain);
    TCustomFFmpeg e;
    e.Reset();
    e.SetVerboseOnly(-1);
    ASSERT_TRUE(e.OpenInputFile(Fixtures::MediaPath(c.Input))) << e.GetLastError();
    if (c.Width)
      e.SetOption("s", std::to_string(c.Width) + "x" + std::to_string(c.Height));
    for (const char* side : {"padtop", "padbottom", "padleft", "padright"})
      e.SetOption(side, std::to_string(c.Pad));
    e.SetOption("vfilters", c.Chain);
    e.SetOption("an", "");
    ASSERT_TRUE(e.OpenOutputFile(folder + "/graph.avi")) << e.GetLastError();
    // Crop set after the output exists: the graph's own check must catch it.
    e.SetOption("croptop", std::to_string(c.Crop));
    TInputStreamState input;
    input.Stream = e.GetInputFile(0)->streams[0];
    TOutputStreamState output;
    // The encoder context is the one the engine made for the opened output, so the stage writes
    // its sizes there.
    output.Encoder = e.GetOutputCodec(0, 0);
    TNoPictures owner;
    TPictureStage stage(owner, input, 0, e.PictureRules(input));
    EXPECT_EQ(stage.SetUp(output), c.Result == 0);
    if (c.Result == 0) {
      EXPECT_EQ(output.Encoder->width, c.EncoderWidth);
      EXPECT_EQ(output.Encoder->height, c.EncoderHeight);
      ASSERT_NE(stage.FilterGraph(), nullptr);
      // An empty string stands for no scale from the engine, matching what EngineScaleSize returns
      // when it finds none.
      EXPECT_EQ(EngineScaleSize(stage.FilterGraph()), c.EngineScale ? c.EngineScale : "");
    } else {
      EXPECT_EQ(stage.Error(), c.Error);
    }
  }
  std::filesystem::remove_all(folder);
}

// One resizing filter anywhere in the chain is enough: "vflip,crop=100:100" is caught by its
// second name. Letter case does not matter, as "Scale=320:240" shows, and an empty chain keeps the
// size.
TEST(FilterGraph, ChainsThatResizeCannotGoWithPadding) {
  struct Case {
    const char* Chain;
    bool KeepsSize;
  } cases[] = {{"", true},           {"vflip", true},          {"hflip,vflip", true},
               {"transpose", false}, {"Scale=320:240", false}, {"vflip,crop=100:100", false},
               {"rotate=1", false},  {" scale=1:1", true}}; // names are not trimmed
  for (const Case& c : cases)
    EXPECT_EQ(FilterChainKeepsSize(c.Chain), c.KeepsSize) << c.Chain;
}
