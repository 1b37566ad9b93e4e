#include "app/orchestrator_jobs.h"

#include <algorithm>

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
  std::vector<JobView> views;
  for (const auto& job : engine_->Jobs())
    views.push_back(job->View());
  // Newest first; ids start with their creation time, so equal times fall back on them. The order
  // is found on indexes so the large views move once.
  std::vector<size_t> order(views.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&views](size_t a, size_t b) {
    if (views[a].CreatedAt != views[b].CreatedAt) return views[b].CreatedAt < views[a].CreatedAt;
    return views[b].Id < views[a].Id;
  });
  std::vector<JobView> sorted;
  sorted.reserve(views.size());
  for (size_t i : order)
    sorted.push_back(std::move(views[i]));
  return sorted;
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
  engine_->DisposeAsync();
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

UploadInfo OrchestratorJobs::SaveUpload(std::string_view fileName, std::istream& content,
                                        int64_t limitBytes, std::stop_token stop) {
  return Refusing([&] { return engine_->SaveUpload(fileName, content, limitBytes, stop); });
}

}  // namespace wf
