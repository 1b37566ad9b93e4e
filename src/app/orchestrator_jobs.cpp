#include "app/orchestrator_jobs.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include "jobs/engine/job_request_error.h"

namespace wf {
namespace {

// Runs `call`, giving the engine's refusal the command line's and the routes' type.
template <class F>
auto Refusing(F&& call) {
  try {
    return call();
  } catch (const JobRequestException& e) {
    throw JobRequestRefused(e.what());
  }
}

// Runs work(begin, end) over [0, count) in parts of `part` items, on a few threads when there is
// more than one part. Going through many jobs is mostly waiting for their records, which lie
// spread over the heap: several threads wait at once.
template <class F>
void InParts(size_t count, size_t part, F&& work) {
  const size_t parts = (count + part - 1) / part;
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t p = next++; p < parts; p = next++)
      work(p * part, std::min(count, (p + 1) * part));
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < std::min<size_t>(parts, 8); ++i)
      helpers.emplace_back(run);
    run();
  }
}

constexpr size_t kListPart = 1024;

// The jobs newest first; ids start with their creation time, so equal times fall back on them.
std::vector<std::shared_ptr<JobState>> NewestFirst(std::vector<std::shared_ptr<JobState>> jobs) {
  // The keys side by side: sorting then compares them without going back to each job.
  std::vector<DateTimeOffset> created(jobs.size());
  std::vector<std::string> ids(jobs.size());
  InParts(jobs.size(), kListPart, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      created[i] = jobs[i]->Log().CreatedAt();
      ids[i] = jobs[i]->Id();
    }
  });
  std::vector<size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (created[a] != created[b]) return created[b] < created[a];
    return ids[b] < ids[a];
  });
  std::vector<std::shared_ptr<JobState>> sorted;
  sorted.reserve(jobs.size());
  for (size_t i : order)
    sorted.push_back(std::move(jobs[i]));
  return sorted;
}

}  // namespace

OrchestratorJobs::OrchestratorJobs(std::shared_ptr<JobOrchestrator> engine, AttachmentPaths paths)
    : engine_(std::move(engine)), paths_(paths) {}

void OrchestratorJobs::LoadExisting() {
  engine_->LoadExisting();
}

std::vector<std::string> OrchestratorJobs::LoadProblems() const {
  return engine_->LoadProblems();
}

std::vector<JobView> OrchestratorJobs::List() const {
  const auto jobs = NewestFirst(engine_->Jobs());
  std::vector<JobView> views(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i)
    jobs[i]->ViewInto(views[i]);
  return views;
}

std::string OrchestratorJobs::ListJson() const {
  const auto jobs = NewestFirst(engine_->Jobs());
  // Each part is written as an array of its own; the parts' items are then joined in order.
  std::vector<std::unique_ptr<json::Writer>> parts((jobs.size() + kListPart - 1) / kListPart);
  InParts(jobs.size(), kListPart, [&](size_t begin, size_t end) {
    auto w = std::make_unique<json::Writer>();
    // About what one job's view takes, so the text grows once or twice at most.
    w->Reserve((end - begin) * 640 + 16);
    w->StartArray();
    JobView view;
    for (size_t i = begin; i < end; ++i) {
      jobs[i]->ViewInto(view);
      json::WriteJson(*w, view);
    }
    w->EndArray();
    parts[begin / kListPart] = std::move(w);
  });
  size_t size = 2;
  for (const auto& part : parts)
    size += part->View().size() - 1;
  std::string text;
  text.reserve(size);
  text += '[';
  for (const auto& part : parts) {
    if (text.size() > 1) text += ',';
    const std::string_view items = part->View();
    text.append(items.substr(1, items.size() - 2));
  }
  text += ']';
  return text;
}

std::optional<JobView> OrchestratorJobs::Get(std::string_view jobId) const {
  auto job = engine_->Find(jobId);
  if (!job) return std::nullopt;
  return job->View();
}

std::optional<std::vector<EventPtr>> OrchestratorJobs::Events(std::string_view jobId) const {
  return engine_->Events(jobId);
}

std::unique_ptr<JobLogSubscription> OrchestratorJobs::Subscribe(std::string_view jobId,
                                                                int64_t afterSeq) {
  auto job = engine_->Find(jobId);
  if (!job) return nullptr;
  return job->Log().Subscribe(afterSeq);
}

JobView OrchestratorJobs::Submit(const JobRequest& request) {
  return Refusing([&] { return engine_->Submit(request, {}, paths_); });
}

JobView OrchestratorJobs::Followup(std::string_view jobId, const FollowupRequest& request) {
  return Refusing([&] { return engine_->Followup(jobId, request); });
}

JobView OrchestratorJobs::Fork(std::string_view jobId, std::optional<int32_t> version) {
  return Refusing([&] { return engine_->Fork(jobId, version); });
}

void OrchestratorJobs::Cancel(std::string_view jobId) {
  engine_->RequestCancel(jobId);
}

void OrchestratorJobs::Dispose() {
  engine_->Dispose();
}

bool OrchestratorJobs::Delete(std::string_view jobId) {
  return Refusing([&] { return engine_->Delete(jobId); });
}

std::optional<JobBrief> OrchestratorJobs::Brief(std::string_view jobId) const {
  return engine_->Brief(jobId);
}

JobView OrchestratorJobs::SetModel(std::string_view jobId, const std::optional<std::string>& model,
                                   const std::optional<std::string>& effort,
                                   const std::optional<std::string>& runner) {
  return Refusing([&] { return engine_->SetModel(jobId, model, effort, runner); });
}

std::string OrchestratorJobs::PreviewPrompt(const JobRequest& request) const {
  return Refusing([&] { return engine_->Prompts().PreviewPrompt(request); });
}

std::unique_ptr<UploadPieces> OrchestratorJobs::BeginUpload(std::string_view fileName,
                                                            int64_t limitBytes) {
  return std::make_unique<UploadPieces>(engine_->BeginUpload(fileName, limitBytes));
}

void UploadPieces::Append(std::string_view piece) {
  Refusing([&] { writer_->Append(piece); });
}

UploadInfo UploadPieces::Commit() {
  return Refusing([&] { return writer_->Commit(); });
}

}  // namespace wf
