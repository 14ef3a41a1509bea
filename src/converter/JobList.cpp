/*
 * Keeps shared jobs in a vector and rewrites Index on adding and deleting, so that it matches the
 * position; lookups are linear and give null without a match.
 */
#include "JobList.h"

namespace kestro {

int TFFmpegList::Add(std::shared_ptr<TFFmpeg> job) {
  job->Index = Count();
  List.push_back(std::move(job));
  return List.back()->Index;
}

std::shared_ptr<TFFmpeg> TFFmpegList::Delete(int index) {
  std::shared_ptr<TFFmpeg> job = Share(index);
  // Deleting 1 of jobs 0 to 3 makes 2 and 3 into 1 and 2; the job handed back keeps its old Index.
  List.erase(List.begin() + index);
  for (int i = index; i < Count(); ++i)
    List[static_cast<size_t>(i)]->Index = i;
  return job;
}

std::vector<std::shared_ptr<TFFmpeg>> TFFmpegList::Clear() {
  std::vector<std::shared_ptr<TFFmpeg>> jobs;
  jobs.swap(List);
  return jobs;
}

TFFmpeg* TFFmpegList::FindByEngine(const void* engine) const {
  for (const auto& job : List)
    if (job->Engine.get() == engine)
      return job.get();
  return nullptr;
}

TFFmpeg* TFFmpegList::FindByThreadID(std::thread::id id) const {
  for (const auto& job : List)
    if (job->ThreadID == id)
      return job.get();
  return nullptr;
}

} // namespace kestro
