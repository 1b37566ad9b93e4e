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
  std::vector<std::string_view> ids(jobs.size());  // into the jobs, which outlive the sort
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

void OrchestratorJobs::ForEachView(const std::function<void(const JobView&)>& visit) const {
  JobView view;
  for (const auto& job : NewestFirst(engine_->Jobs())) {
    job->ViewInto(view);
    visit(view);
  }
}

size_t OrchestratorJobs::Count() const {
  return engine_->Count();
}

TextPieces OrchestratorJobs::ListJson() const {
  const auto jobs = NewestFirst(engine_->Jobs());
  // Each part is written as an array of its own and handed on as its items: the first part keeps
  // its '[', the last its ']', and every later part starts with the ',' that follows on.
  const size_t count = (jobs.size() + kListPart - 1) / kListPart;
  auto parts = std::make_shared<std::vector<json::Writer>>(std::max<size_t>(count, 1));
  if (jobs.empty()) {
    parts->front().StartArray();
    parts->front().EndArray();
  }
  InParts(jobs.size(), kListPart, [&](size_t begin, size_t end) {
    json::Writer& w = (*parts)[begin / kListPart];
    // About what one job's view takes, so the text grows once or twice at most.
    w.Reserve((end - begin) * 640 + 16);
    w.StartArray();
    JobView view;
    for (size_t i = begin; i < end; ++i) {
      jobs[i]->ViewInto(view);
      json::WriteJson(w, view);
    }
    w.EndArray();
  });
  TextPieces text;
  text.Pieces.reserve(parts->size() + parts->size() - 1);
  for (size_t p = 0; p < parts->size(); ++p) {
    std::string_view items = (*parts)[p].View();
    if (p > 0) {
      text.Pieces.emplace_back(",");
      items.remove_prefix(1);
    }
    if (p + 1 < parts->size()) items.remove_suffix(1);
    text.Pieces.push_back(items);
  }
  text.Owner = std::move(parts);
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
