// Whether a job's pictures are encoded in parts, each by a worker of its
// own, and in how many (see SplitEncode.h for the cut and the join).
#pragma once

#include <string>

namespace kestro {

// No part is shorter than this: each costs a worker's start and a key
// picture at its beginning.
constexpr double MinSplitSeconds = 10;

// What a batch's option lines ask of the split; no job sees these lines.
struct TSplitAsk {
  // "split=N": N parts for every job (1: never split); 0 where there is
  // none (as the cores allow).
  int Parts = 0;
  // One task of a split spread over machines, its parts' files in the
  // folder "split_dir=DIR": "split_part=K" encodes part K (1 to N) alone,
  // "split_part=sound" the sound, "split_join=1" joins what they wrote.
  int Part = 0; // 1 to N; SoundPart: the sound; 0: no task of that kind
  bool Join = false;
  std::string Folder;
  static constexpr int SoundPart = -1;
  bool IsTask() const { return Part != 0 || Join; }
};

// Takes the split's lines out of `lines`; the others go to `rest`.
TSplitAsk TakeSplitLines(const std::string& lines, std::string& rest);

// The file of part `part` (TSplitAsk::Part) in `folder`, with `extension`.
std::string SplitPartFile(const std::string& folder, int part, const std::string& extension);

struct TSplitCase {
  int Asked = 0;          // as TakeSplitLine gives it
  int Cores = 1;          // the job's share of the cores
  std::string VideoCodec; // the encoder the job's pictures get ("copy", empty: none)
  double Seconds = 0;     // the source's length
  std::string Lines;      // the job's own option lines, input and output
};

// How many parts the job's pictures are encoded in (1: whole); `whole`
// says why not where parts were asked for.
int SplitParts(const TSplitCase& job, std::string& whole);

// The value of the last `name` line of option `lines` ("1" for a bare
// name), or empty where there is none.
std::string LastOptionValue(const std::string& lines, const std::string& name);
// The cores the last "cores" line of `lines` gives, or `otherwise`.
int CoresLine(const std::string& lines, int otherwise);

// How many threads `encoder` keeps busy on its own at best: where the job
// has more cores than that, parts make up the difference.
int UsefulEncoderThreads(const std::string& encoder);

} // namespace kestro
