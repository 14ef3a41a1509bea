// Encoder threads within a run's core budget. Each library asks for it in
// its own words; the same budget always gives the same settings, so an
// output depends on the budget and never on the machine's load.
#include "CoreBudget.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

namespace kestro {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return CPU_COUNT(&set);
  return std::max(1, int(std::thread::hardware_concurrency()));
}

namespace {

// Whether this build of the encoder has the option (older wrappers lack some).
bool Has(const AVCodec* codec, const char* name) {
  const AVClass* cls = codec->priv_class;
  return cls && avutil::av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

void SetUnlessGiven(const AVCodec* codec, TDictionary& options, const char* name,
                    const std::string& value) {
  if (Has(codec, name) && !avutil::av_dict_get(options.Dict, name, nullptr, 0))
    avutil::av_dict_set(&options.Dict, name, value.c_str(), 0);
}

// Appends key=value to a "key=value:key=value" option unless it names the key.
void AddParam(const AVCodec* codec, TDictionary& options, const char* option, const char* key,
              const std::string& value) {
  if (!Has(codec, option))
    return;
  const AVDictionaryEntry* entry = avutil::av_dict_get(options.Dict, option, nullptr, 0);
  std::string params = entry ? entry->value : "";
  const std::string prefix = std::string(key) + "=";
  for (size_t at = 0; at <= params.size();) {
    const size_t end = std::min(params.find(':', at), params.size());
    if (params.compare(at, prefix.size(), prefix) == 0)
      return;
    at = end + 1;
  }
  params += (params.empty() ? "" : ":") + prefix + value;
  avutil::av_dict_set(&options.Dict, option, params.c_str(), 0);
}

// Tile columns (log2) for `cores` threads across a picture `width` wide:
// no more columns than threads, none narrower than 256 pixels.
int TileColumnsLog2(int cores, int width) {
  int log2 = 0;
  while ((2 << log2) <= cores && (width >> (log2 + 1)) >= 256)
    ++log2;
  return log2;
}

bool Named(const AVCodec* codec, const char* name) {
  return std::strcmp(codec->name, name) == 0;
}

} // namespace

int SpreadEncoder(AVCodecContext* encoder, const AVCodec* codec, int cores, TDictionary& options) {
  cores = std::max(1, cores);
  if (!codec || !codec->name)
    return encoder->thread_count;
  if (Named(codec, "libx264")) {
    encoder->thread_count = cores;
  } else if (Named(codec, "libx265")) {
    // Its own pool: all of the machine's cores unless told otherwise.
    AddParam(codec, options, "x265-params", "pools", std::to_string(cores));
    encoder->thread_count = cores;
  } else if (Named(codec, "libvpx-vp9")) {
    // Its tiles are already as many as the width allows; rows of a tile
    // then share out among the threads.
    encoder->thread_count = cores;
    if (cores > 1)
      SetUnlessGiven(codec, options, "row-mt", "1");
  } else if (Named(codec, "libaom-av1")) {
    // One tile unless told: threads need columns to work on.
    encoder->thread_count = cores;
    if (cores > 1) {
      SetUnlessGiven(codec, options, "row-mt", "1");
      SetUnlessGiven(codec, options, "tile-columns",
                     std::to_string(TileColumnsLog2(cores, encoder->width)));
    }
  } else if (Named(codec, "libvpx")) {
    encoder->thread_count = cores;
  } else if (Named(codec, "libsvtav1")) {
    // Its own threads: every logical processor unless told otherwise.
    AddParam(codec, options, "svtav1-params", "lp", std::to_string(cores));
    encoder->thread_count = cores;
  }
  return encoder->thread_count;
}

} // namespace kestro
