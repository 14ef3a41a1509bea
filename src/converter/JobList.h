// The converter component's jobs in order; each job's Index is its
// position.
#pragma once

#include "ConverterJob.h"

#include <memory>
#include <thread>
#include <vector>

namespace kestro {

class TFFmpegList {
public:
  int Count() const { return static_cast<int>(List.size()); }
  // An index out of range throws std::out_of_range (a negative one wraps).
  TFFmpeg& Items(int index) const { return *List.at(static_cast<size_t>(index)); }
  std::shared_ptr<TFFmpeg> Share(int index) const { return List.at(static_cast<size_t>(index)); }
  int Add(std::shared_ptr<TFFmpeg> job);
  // Removing hands the jobs back: they are freed when the caller lets go,
  // which may wait for a running job to stop.
  std::shared_ptr<TFFmpeg> Delete(int index);
  std::vector<std::shared_ptr<TFFmpeg>> Clear();
  TFFmpeg* FindByThreadID(std::thread::id id) const;
  // The job holding `engine`; compares addresses only: it may be gone already.
  TFFmpeg* FindByEngine(const void* engine) const;

private:
  std::vector<std::shared_ptr<TFFmpeg>> List;
};

} // namespace kestro
