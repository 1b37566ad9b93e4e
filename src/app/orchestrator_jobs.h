#pragma once

// OrchestratorJobs: IJobService over the job orchestrator, what the command line and the server
// use of the job engine. It forwards each call and turns the engine's refusals
// (JobRequestException) into JobRequestRefused, the type the commands and routes answer.
//
// Threads: every member may be called from any thread.

#include <istream>
#include <memory>

#include "app/job_service.h"
#include "base/text/text_pieces.h"
#include "jobs/engine/job_orchestrator.h"

namespace wf {

class OrchestratorJobs final : public IJobService {
 public:
  // `paths`: what a request's attachments may name (local files only for the command line).
  OrchestratorJobs(std::shared_ptr<JobOrchestrator> engine, AttachmentPaths paths);

  JobOrchestrator& Engine() { return *engine_; }

  void LoadExisting() override;
  std::vector<std::string> LoadProblems() const override;
  void ForEachView(const std::function<void(const JobView&)>& visit) const override;
  size_t Count() const override;
  std::optional<JobView> Get(std::string_view jobId) const override;
  std::optional<std::vector<EventPtr>> Events(std::string_view jobId) const override;
  std::unique_ptr<JobLogSubscription> Subscribe(std::string_view jobId, int64_t afterSeq) override;
  JobView Submit(const JobRequest& request) override;
  JobView Followup(std::string_view jobId, const FollowupRequest& request) override;
  JobView Fork(std::string_view jobId, std::optional<int32_t> version) override;
  void Cancel(std::string_view jobId) override;
  void Dispose() override;

  // List written as its JSON array (joined, the same bytes as writing List()), in pieces written
  // side by side, without holding every view at once.
  TextPieces ListJson() const;

  // The engine's operations the routes use besides, with the same refusal type.
  bool Delete(std::string_view jobId);
  std::optional<JobBrief> Brief(std::string_view jobId) const;
  JobView SetModel(std::string_view jobId, const std::optional<std::string>& model,
                   const std::optional<std::string>& effort,
                   const std::optional<std::string>& runner);
  std::string PreviewPrompt(const JobRequest& request) const;
  // An upload stored as its body arrives; see UploadPieces.
  std::unique_ptr<class UploadPieces> BeginUpload(std::string_view fileName, int64_t limitBytes);

 private:
  std::shared_ptr<JobOrchestrator> engine_;
  AttachmentPaths paths_;
};

// The engine's UploadWriter with the refusal type of the routes: Append refuses past the limit
// with JobRequestRefused ("file larger than 200 MB"). Destroyed before Commit, the upload is gone.
class UploadPieces {
 public:
  explicit UploadPieces(std::unique_ptr<UploadWriter> writer) : writer_(std::move(writer)) {}
  void Append(std::string_view piece);
  UploadInfo Commit();

 private:
  std::unique_ptr<UploadWriter> writer_;
};

}  // namespace wf
