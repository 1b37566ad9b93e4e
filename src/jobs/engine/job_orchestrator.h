#pragma once

// JobOrchestrator: owns every job of the program. It turns a JobRequest into a JobSpec (every
// check a request must pass, in a fixed order), creates the job's folder and log, registers the
// job and runs it on a task of its own: a free place of the Concurrency (or, for video styles,
// VideoConcurrency) limit, workspace preparation and requirement checks, the prompt, agent turns
// with retries of transient failures, validation of output/ with automatic fix turns, a copy of
// output/ under versions/v<N> and the closing "job/finished".
//
// Everything a job does is appended to its log; nothing else is stored. Refusals of a request are
// JobRequestException with the message for the user; nothing is created before every check has
// passed. A job's task never ends without "job/finished" (unless its log was closed at shutdown):
// any error of the task finishes the job Failed with its reason.
//
// Threads: every member may be called from any thread. The job map, the probe cache, the handler
// list and the preference functions are each guarded by their own lock; each job runs on its own
// std::jthread. The destructor stops every running job (its token and its current agent run) and
// waits for the tasks. A job's log is held (open, its events in memory) only while its task runs;
// an idle job costs its projection and no open file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents/runner_registry.h"
#include "base/async/change_handlers.h"
#include "base/fs/fs.h"
#include "base/time/date_time.h"
#include "core/job_records.h"
#include "core/job_view.h"
#include "core/runner.h"
#include "jobs/config/app_config.h"
#include "jobs/engine/artifact_validator.h"
#include "jobs/engine/job_slots.h"
#include "jobs/engine/job_state.h"
#include "jobs/engine/job_support.h"
#include "jobs/engine/prompt_assembler.h"
#include "jobs/engine/workspace_preparer.h"

namespace wf {

class ApprovalService;

// One upload being stored piece by piece as its body arrives (JobOrchestrator::BeginUpload): the
// bytes go to a dot-named file in the token's folder, renamed to the cleaned name on Commit.
// Memory stays that of one piece whatever the size. Destroyed before Commit (a refusal, a client
// that went away, any failure), it removes the token's folder. Used from one thread at a time.
class UploadWriter {
 public:
  UploadWriter(fs::UniqueFd uploads, std::string token, std::string name, int64_t limitBytes);
  ~UploadWriter();
  UploadWriter(const UploadWriter&) = delete;
  UploadWriter& operator=(const UploadWriter&) = delete;

  // Writes the next piece. Past the limit refuses "file larger than <limit in whole MB> MB"
  // (JobRequestException); a write failure throws std::system_error.
  void Append(std::string_view piece);
  // Stores the file under its name; the writer is done.
  UploadInfo Commit();

 private:
  void Remove();

  fs::UniqueFd uploads_;  // the uploads folder, opened without following links
  fs::UniqueFd folder_;   // the token's folder
  fs::UniqueFd file_;
  std::string token_;
  std::string name_;
  std::string partial_;
  int64_t limit_;
  int64_t bytes_ = 0;
  bool committed_ = false;
};

// Where an attachment of a request may come from.
enum class AttachmentPaths {
  UploadsOnly,  // upload tokens and "music:" references (the HTTP routes)
  LocalFiles,   // also full paths of local files (the command line)
};

struct JobOrchestratorServices {
  // Skills, Checks and Credentials must be set; Music may be null (no music library). All must
  // outlive the orchestrator.
  JobSupport Support;
  RunnerList Runners;                    // in registry order: agy, claude-code, codex, fake
  ApprovalService* Approvals = nullptr;  // must be set
  // Where uploads wait for a request; empty: ".uploads" directly under JobsRoot.
  std::filesystem::path UploadsDir;
  // null: the system clock. Job ids use its local time, the probe cache its UTC time.
  const IClock* Clock = nullptr;
  // The r in [0, 1) of the retry back-off's jitter; null: a random draw.
  std::function<double()> Jitter;
  // Finds ffprobe and ffmpeg for the validator; null: the process-wide resolver.
  const ExecutableResolver* Resolver = nullptr;
};

class JobOrchestrator {
 public:
  // A preference of the agent manager for a runner (a model or an effort), or none.
  using RunnerPreference = std::function<std::optional<std::string>(std::string_view runner)>;
  using JobChangedHandler = std::function<void(const std::string& jobId)>;

  static constexpr std::chrono::seconds ProbeCacheAge{60};

  // Creates JobsRoot when it is missing (throws std::system_error when it cannot).
  JobOrchestrator(AppConfig config, JobOrchestratorServices services);
  ~JobOrchestrator();
  JobOrchestrator(const JobOrchestrator&) = delete;
  JobOrchestrator& operator=(const JobOrchestrator&) = delete;

  // Set by the composition root after construction; null: no preference.
  void SetModelForRunner(RunnerPreference function);
  void SetEffortForRunner(RunnerPreference function);

  // ---- Submission ------------------------------------------------------------------------------

  // The request resolved into a spec; no side effect besides runner probes and music downloads.
  // Throws JobRequestException with the first failed check's message.
  JobSpec Resolve(const JobRequest& request, std::stop_token stop,
                  AttachmentPaths paths = AttachmentPaths::UploadsOnly);
  // Resolves, creates the job's folder (exclusively: a taken name draws a new id) and log with
  // its first events, registers and starts the job; returns its view at once.
  JobView Submit(const JobRequest& request, std::stop_token stop,
                 AttachmentPaths paths = AttachmentPaths::UploadsOnly);

  // ---- Runners ---------------------------------------------------------------------------------

  // The runner whose name equals `name` ignoring case; JobRequestException "unknown runner '...'".
  std::shared_ptr<const IAgentRunner> RunnerByName(std::string_view name) const;
  // The runner's probe, from the cache when taken less than 60 seconds ago. A probe that throws
  // is not cached.
  RunnerProbe ProbeCached(const IAgentRunner& runner, std::stop_token stop);
  std::vector<RunnerInfo> ProbeRunners(std::stop_token stop);
  void ClearProbeCache();

  // ---- Registered jobs -------------------------------------------------------------------------

  std::shared_ptr<JobState> Find(std::string_view id) const;
  std::vector<std::shared_ptr<JobState>> Jobs() const;
  size_t Count() const;
  // Registers a job under its id; throws std::logic_error when the id is taken (a job is never
  // replaced).
  void Register(std::shared_ptr<JobState> job);
  // Removes a job from the map (delete); false when it was not registered.
  bool Unregister(std::string_view id);
  // Launches the job's task: a follow-up message (a change request) or a restart message (run
  // the first run again with it), or neither for a new job. The caller makes sure it is idle.
  // Holds the job's log for the run (released when the task ends); throws JobLogIoException when
  // another program holds the file, and nothing starts.
  void Start(const std::shared_ptr<JobState>& job, std::optional<std::string> followup,
             std::optional<std::string> restart);
  // Stops a running job and returns once its task has ended (its "job/finished" written, the job
  // idle again, so a delete or a change request right after is accepted); false for an unknown or
  // idle job.
  bool CancelAndWait(std::string_view id);
  // Asks a running job to stop and returns at once; false for an unknown or idle job.
  bool RequestCancel(std::string_view id);

  // The stored upload of a token (32 lower-case hexadecimal digits): the first regular file in
  // its folder, or nullopt.
  std::optional<std::filesystem::path> ResolveUpload(std::string_view token) const;

  // Raised whenever a job starts, finishes or otherwise changes as a whole. Handlers run on the
  // thread that made the change; an exception from one is swallowed.
  int64_t AddJobChangedHandler(JobChangedHandler handler);
  void RemoveJobChangedHandler(int64_t token);
  void RaiseJobChanged(const std::string& id);

  std::vector<std::string> LoadProblems() const;
  void AddLoadProblem(std::string problem);

  // ---- Follow-up, brief, settings and fork ----------------------------------------------------
  // Refusals are JobRequestException with the message for the user; a refusal leaves the job, its
  // spec, its log and its inputs/ as they were.

  // Starts a change request on an idle job: with the message as the follow-up when the job ever
  // assembled a prompt, else as the restart message of its first run. Refuses "job not found",
  // "write what to change", "chat was deleted", "job is still running", a Full preset without
  // ConfirmFullAccess, and ApplyBrief's refusals when a brief is given. Returns the view after
  // the start.
  JobView Followup(std::string_view id, const FollowupRequest& request);
  // The job's editable brief (Attachments = the names of its input sources, Uploads empty), or
  // nullopt for an unknown id.
  std::optional<JobBrief> Brief(std::string_view id) const;
  // Replaces inputs/ with the brief's chosen files, appends "job/brief" and revises the spec. The
  // caller holds the job's Lock(). When the new folder cannot be put in place or the event cannot
  // be appended, the previous inputs/ is put back and the error propagates.
  void ApplyBrief(JobState& job, const JobBrief& brief);
  // The spec with the brief's prompt, inputs and options, its attachments under inputs/.
  static JobSpec RevisedSpec(const JobSpec& spec, const JobBrief& brief);
  // File name -> full path: the spec's attachments that still exist (library tracks under their
  // job name), then the regular files directly in inputs/ (links are not followed), which win.
  // Names compare exactly.
  std::map<std::string, std::filesystem::path> InputSources(const JobState& job) const;
  // Changes the model, effort and agent of the next turn (each blank or null: default / no
  // switch). Refuses "job not found", "invalid model name", "unknown agent '...'", "chat was
  // deleted", an agent switch while the job runs, and an effort the model does not advertise.
  JobView SetModel(std::string_view id, std::optional<std::string> model,
                   std::optional<std::string> effort, std::optional<std::string> runner);
  // Copies the job (its workspace, and version N or the latest into output/) into a new finished
  // job that is registered once complete. Refuses "job not found" and "job is still running".
  JobView Fork(std::string_view id, std::optional<int32_t> version);

  // ---- Job store -------------------------------------------------------------------------------

  // Registers every job folder under JobsRoot that holds "session.jsonl", no ".deleted" and an id
  // not yet registered; a folder whose log cannot be read or has no "job/created" is skipped and
  // noted in LoadProblems. Then removes stale uploads (RemoveStaleUploads). Returns the number of
  // registered jobs. Call once, before requests are served.
  size_t LoadExisting();
  // The job's events in order (read from its file when the job is idle), or nullopt for an
  // unknown id. Throws JobLogIoException when an idle job's file cannot be read.
  std::optional<std::vector<EventPtr>> Events(std::string_view id) const;
  // Marks an idle job deleted (".deleted" in its folder, which stays on disk), unregisters it and
  // closes its log; false for an unknown id. Refuses "stop this chat before deleting it" while its
  // task runs, "invalid chat workspace" when its folder is not a real folder directly in JobsRoot.
  bool Delete(std::string_view id);
  // The real path of a regular file under output/, versions/, inputs/ or logs/ of the job's
  // workspace, for a client to read; nullopt for anything else (an unknown job, a path that
  // climbs out, a link leading out of the workspace or of those folders, a missing file). Never
  // throws for a bad path.
  std::optional<std::filesystem::path> ResolveJobFile(std::string_view id,
                                                      std::string_view relative) const;
  // Stores an upload under a new token: the content is written under a temporary name in the
  // token's folder and renamed to the cleaned name (UploadFileName) once complete. A failure,
  // a stop request or more than limitBytes leaves no token folder behind; the last is refused
  // "file larger than <limit in whole MB> MB". Other failures propagate (std::system_error).
  UploadInfo SaveUpload(std::string_view fileName, std::istream& content, int64_t limitBytes,
                        std::stop_token stop = {});
  // The same store for a body that arrives in pieces. The uploads folder is opened without
  // following a symbolic link (one planted there is refused with std::system_error, ELOOP or
  // ENOTDIR), and so is everything below it.
  std::unique_ptr<UploadWriter> BeginUpload(std::string_view fileName, int64_t limitBytes);
  // Removes upload folders last changed more than a week ago that no registered job names among
  // its attachments; returns how many were removed. Failures are noted in LoadProblems.
  size_t RemoveStaleUploads();
  // Shutdown: cancels pending approvals and every running job, joins every job task (also one
  // that failed), then closes every registered job's log. Later calls do nothing more.
  void Dispose();

  // ---- Steps of a job's task (also used by follow-up and fork) -------------------------------

  // Runs one turn to its end, retrying transient failures after a jittered back-off. Throws the
  // runner's start failures and JobCancelledError when stopped before a start or during a wait.
  TurnEnd RunTurnWithRetry(JobState& job, const IAgentRunner& runner, const std::string& prompt,
                           const std::optional<std::string>& resumeSession, int32_t turn,
                           std::stop_token stop);
  // Validates output/ and appends "artifact/validated".
  ArtifactValidator::Result Validate(JobState& job, int32_t turn);
  // Copies output/ to versions/v<N> and appends "version/saved"; nothing when output/ is missing.
  void SaveVersion(JobState& job, int32_t turn);
  // SaveVersion only when output/ holds at least one file.
  void SaveVersionIfAny(JobState& job, int32_t turn);
  // Appends "job/finished" and raises JobChanged.
  void Finish(JobState& job, JobStatus status, std::optional<std::string> message);

  // Whether a failed turn is worth running again.
  static bool Transient(const TurnEnd& result);
  // base x 2^attempt x (0.8 + 0.4 r) milliseconds, whole, at most 2147483647; a negative base
  // counts as 0.
  static int32_t RetryDelayMs(int32_t baseMs, int32_t attempt, double r);
  // The general problems, then "<path>: <problem>" for each problem of each artifact.
  static std::vector<std::string> ProblemList(const ArtifactValidator::Result& report);
  // "yyyyMMdd-HHmmss-<slug>-<6 hex digits>" at the clock's local time.
  std::string NewJobId(std::string_view slug) const;
  // Creates a new job folder under JobsRoot for the slug (never an existing one); returns its id.
  std::string CreateJobFolder(std::string_view slug) const;

  const AppConfig& Config() const { return config_; }
  const std::filesystem::path& UploadsDir() const { return uploadsDir_; }
  const WorkspacePreparer& Preparer() const { return preparer_; }
  const PromptAssembler& Prompts() const { return prompts_; }

 private:
  struct Outcome {
    JobStatus Status = JobStatus::Failed;
    std::optional<std::string> Message;
  };
  struct CachedProbe {
    RunnerProbe Probe;
    DateTimeOffset TakenAt;
  };

  void Execute(const std::shared_ptr<JobState>& job, std::optional<std::string> followup,
               std::optional<std::string> restart, std::stop_token stop);
  Outcome RunJob(JobState& job, const std::optional<std::string>& followup,
                 const std::optional<std::string>& restart, std::stop_token stop);
  // The steps of resolving a request, each throwing JobRequestException with its refusal.
  struct ChosenRunner {
    std::shared_ptr<const IAgentRunner> Runner;
    bool Switched = false;  // moved to codex for the image keys the style needs
  };
  // The requested style (null for a prompt without one).
  std::shared_ptr<const SkillManifest> ResolveStyle(const JobRequest& request,
                                                    bool hasPrompt) const;
  // The requested runner ("auto": the first installed in kAutoOrder), installed.
  ChosenRunner ChooseRunner(const JobRequest& request, const SkillManifest* style,
                            std::stop_token stop);
  PermissionPreset ResolvePreset(const JobRequest& request) const;
  // The attachments' files: tracks of the music library, uploads, or (from the command line)
  // local files; no two with one name.
  std::vector<std::string> ResolveAttachments(const JobRequest& request, AttachmentPaths paths,
                                              std::stop_token stop) const;
  std::optional<std::string> ResolveModel(const JobRequest& request, const std::string& runnerName,
                                          bool switched) const;
  std::optional<std::string> ResolveEffort(const JobRequest& request, const std::string& runnerName,
                                           const std::optional<std::string>& model,
                                           bool switched) const;
  std::vector<std::string> MissingImageKeys(const SkillManifest& style) const;
  std::optional<std::string> Preference(const RunnerPreference& function,
                                        std::string_view runner) const;
  JobSupport Support() const;
  void ReapFinishedTasks();
  // "'<label>' is required" for the first required non-file input without a value, unless the
  // brief has a prompt.
  static void CheckRequiredInputs(const SkillManifest* style, const StringMap& inputs,
                                  bool hasPrompt);
  std::shared_ptr<JobState> FindOrRefuse(std::string_view id) const;
  // JobRequestException when another program on the jobs folder runs the job.
  static void RefuseIfElsewhere(const JobState& job);
  void JoinAllTasks();

  const AppConfig config_;
  JobOrchestratorServices services_;
  const IClock& clock_;
  std::filesystem::path uploadsDir_;
  WorkspacePreparer preparer_;
  PromptAssembler prompts_;
  ArtifactValidator validator_;
  JobSlots ordinarySlots_;
  JobSlots videoSlots_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<JobState>, std::less<>> jobs_;  // guarded by mu_
  std::map<std::string, CachedProbe, std::less<>> probes_;              // guarded by mu_
  RunnerPreference modelForRunner_;                                     // guarded by mu_
  RunnerPreference effortForRunner_;                                    // guarded by mu_
  std::vector<std::string> loadProblems_;                               // guarded by mu_
  std::set<std::string> usedUploads_;  // guarded by mu_: tokens named by a loaded job's first spec
  std::atomic<bool> disposed_{false};
  IMusicLibrary* const music_;  // null: no music library

  BasicChangeHandlers<const std::string&> jobChanged_;

  std::mutex tasksMu_;
  // One thread per started task; finished ones are joined at the next start.
  std::vector<std::pair<Completion<void>, std::jthread>> tasks_;  // guarded by tasksMu_
};

// Versions are copied under this prefix plus their number in versions/ and renamed into place.
inline constexpr std::string_view VersionTemporaryPrefix = ".partial-v";
// What a copy cut short left in the workspace's versions/ (names beginning with
// VersionTemporaryPrefix), in name order.
std::vector<std::filesystem::path> VersionLeftovers(const std::filesystem::path& workspace);
// Removes those leftovers. Throws std::system_error when one cannot be removed.
void RemoveVersionLeftovers(const std::filesystem::path& workspace);

// A job's wait (for a place, before a turn, for a retry) was cut short by its token.
class JobCancelledError : public std::runtime_error {
 public:
  JobCancelledError() : std::runtime_error("cancelled") {}
};

}  // namespace wf
