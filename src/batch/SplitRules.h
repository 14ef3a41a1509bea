// Whether a job's pictures are encoded in parts, each by a worker of its
// own, and in how many (see SplitEncode.h for the cut and the join).
#pragma once

#include <string>

namespace kestro {

// No part is shorter than this: each costs a worker's start and a key
// picture at its beginning.
constexpr double MinSplitSeconds = 10;

// The "split=N" line of a batch's option lines, which no job sees: N parts
// for every job (1: never split); 0 where there is none (as the cores
// allow). The other lines go to `rest`.
int TakeSplitLine(const std::string& lines, std::string& rest);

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

// How many threads `encoder` keeps busy on its own at best: where the job
// has more cores than that, parts make up the difference.
int UsefulEncoderThreads(const std::string& encoder);

} // namespace kestro
