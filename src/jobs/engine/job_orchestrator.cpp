/*
 * Turns a request into a running agent job and keeps the table of jobs. Submit checks the request,
 * makes the job's folder and log, registers the job and starts a thread for it; on that thread
 * Execute waits for a slot, lets RunJob prepare the workspace, drive the agent and validate the
 * output, then records the end and gives slot and log back. Progress is written as events to the
 * job's log, and turn and version numbers are derived from those events. mu_ guards the job table,
 * probe cache, preferences and load problems; tasksMu_ guards the threads.
 */
#include "jobs/engine/job_orchestrator.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>

#include "agents/claude_code_runner.h"
#include "base/async/stop.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/json/binding.h"
#include "base/text/text.h"
#include "jobs/engine/approval_service.h"
#include "jobs/engine/credential_names.h"
#include "jobs/engine/job_request_error.h"
#include "jobs/engine/music_source.h"
#include "jobs/engine/preflight.h"
#include "jobs/engine/tree_copy.h"
#include "jobs/installers/agent_efforts.h"
#include "skills/skill_registry.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;

// Title length limit for a job without a style, whose title is its shortened prompt.
constexpr size_t kTitleUnits = 60;
// How many validation problems go into the closing message of a failed job; the
// "artifact/validated" event still carries all of them.
constexpr size_t kFinishProblems = 4;
constexpr int kFolderAttempts = 100;
// Preference order for the runner word "auto": the first installed one wins, whatever order the
// runners were registered in.
constexpr std::array<std::string_view, 3> kAutoOrder = {"agy", "claude-code", "codex"};
// Transient looks these words up in a lower-cased message, so they must stay lower case, as must
// kNetworkWords.
constexpr std::array<std::string_view, 4> kSpentQuota = {"daily quota", "exhausted your", "billing",
                                                         "insufficient_quota"};
// The leading space in " 502" and " 503" keeps longer numbers from matching: "status 502" is a
// hit, "port 1502" is not.
constexpr std::array<std::string_view, 7> kNetworkWords = {
    "fetch failed", "econnreset", "etimedout", "network", " 502", " 503", "socket hang up"};

bool ContainsAny(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

// Gives a value from 0 up to but not including 1. Job threads call this at the same time, so each
// thread has its own engine and no lock is needed.
double RandomUnit() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// True only for a real directory: the last path component is not followed when it is a symbolic
// link, and a missing or unreadable path gives false instead of an exception.
bool IsDirectory(const stdfs::path& path) {
  std::error_code error;
  return stdfs::symlink_status(path, error).type() == stdfs::file_type::directory;
}

// Turn 0 marks an event that belongs to no turn. RunJob relies on this when it counts only prompts
// with a turn above 0.
void Append(JobState& job, SessionEvent event, int32_t turn = 0) {
  job.Log().Append(std::move(event).WithTurn(turn));
}

// Records a consent the request itself carried: asked and granted at once, nobody waits.
void RecordGrantedRequest(JobState& job, std::string action, std::string detail) {
  // Both events must carry the same id, since that is what ties the decision to its question.
  std::string id = "ap-" + crypto::RandomHex(11);
  Append(job, ApprovalAsked{.Id = id, .Action = std::move(action), .Detail = std::move(detail)});
  Append(job, ApprovalDecided{.Id = id, .Outcome = ApprovalOutcome::AllowedOnce, .By = "request"});
}

// Takes fewer than count when the list is shorter, and leaves no mark for what was cut: six
// problems with count 4 give the first four.
std::string JoinFirst(const std::vector<std::string>& items, size_t count, std::string_view sep) {
  std::vector<std::string> first(
      items.begin(), items.begin() + static_cast<ptrdiff_t>(std::min(count, items.size())));
  return text::Join(first, sep);
}

}  // namespace

// The later initialisers read config_ and services_, not the parameters, which have been moved
// from by then. Members are initialised in the order of their declaration, so these two must stay
// declared ahead of those that use them.
JobOrchestrator::JobOrchestrator(AppConfig config, JobOrchestratorServices services)
    : config_(std::move(config)),
      services_(std::move(services)),
      clock_(services_.Clock ? *services_.Clock : SystemClock::Instance()),
      uploadsDir_(services_.UploadsDir.empty() ? stdfs::path(config_.JobsRoot) / ".uploads"
                                               : services_.UploadsDir),
      preparer_(services_.Support),
      prompts_(services_.Support, services_.Runners,
               [this](std::string_view token) { return ResolveUpload(token); }),
      validator_(ArtifactValidatorOptions{.Resolver = services_.Resolver}),
      ordinarySlots_(config_.Concurrency),
      videoSlots_(config_.VideoConcurrency),
      music_(services_.Support.Music) {
  // Skills, credentials and approvals are dereferenced later without a test, so a missing one is
  // refused here. The music library may be null, and ResolveAttachments tests for it.
  if (!services_.Support.Skills || !services_.Support.Checks || !services_.Support.Credentials ||
      !services_.Approvals) {
    throw std::invalid_argument("JobOrchestrator needs skills, checks, credentials and approvals");
  }
  // CreateJobFolder uses a plain mkdir, which needs this parent to exist. A root that is already
  // there is fine; one that cannot be made throws out of the constructor.
  stdfs::create_directories(config_.JobsRoot);
}

// Cancels every running job before joining any thread, so that the jobs wind down side by side
// rather than one after another. The join has to happen here because the threads use this object
// and its members.
JobOrchestrator::~JobOrchestrator() {
  for (const auto& job : Jobs()) {
    if (!job->Running()) continue;
    job->Cancel();
    if (auto run = job->CurrentRun()) run->Cancel();
  }
  JoinAllTasks();
}

// Takes effect for jobs resolved from now on; a job already submitted keeps the model stored in
// its spec.
void JobOrchestrator::SetModelForRunner(RunnerPreference function) {
  std::lock_guard lock(mu_);
  modelForRunner_ = std::move(function);
}

void JobOrchestrator::SetEffortForRunner(RunnerPreference function) {
  std::lock_guard lock(mu_);
  effortForRunner_ = std::move(function);
}

// The reference names a member that a setter may replace at any moment, so it is copied under mu_.
// The copy is called after the lock is gone, so a slow callback does not hold up other users of
// mu_. No function set gives nullopt.
std::optional<std::string> JobOrchestrator::Preference(const RunnerPreference& function,
                                                       std::string_view runner) const {
  RunnerPreference copy;
  {
    std::lock_guard lock(mu_);
    copy = function;
  }
  if (!copy) return std::nullopt;
  return copy(runner);
}

// ---- Runners -----------------------------------------------------------------------------------

std::shared_ptr<const IAgentRunner> JobOrchestrator::RunnerByName(std::string_view name) const {
  for (const auto& runner : services_.Runners) {
    // Names match regardless of case, so a request for "Codex" finds "codex".
    if (text::EqualsIgnoreCase(runner->Name(), name)) return runner;
  }
  throw JobRequestException("unknown runner '" + std::string(name) + "'");
}

// Answers from the cache while the entry is younger than ProbeCacheAge, otherwise probes and
// stores the new result.
RunnerProbe JobOrchestrator::ProbeCached(const IAgentRunner& runner, std::stop_token stop) {
  std::string name(runner.Name());
  auto now = clock_.UtcNow();
  {
    std::lock_guard lock(mu_);
    auto it = probes_.find(name);
    if (it != probes_.end() && now.UtcTicks() - it->second.TakenAt.UtcTicks() <
                                   TimeSpan::FromChrono(ProbeCacheAge).Ticks) {
      return it->second.Probe;
    }
  }
  // Runs without mu_, since a probe may take long. Two threads can therefore probe the same runner
  // at once; both results are valid and the later store stays.
  RunnerProbe probe = runner.Probe(std::move(stop));
  std::lock_guard lock(mu_);
  // The time is read again after the probe, so the age counts from when the result was known, not
  // from when the question was asked.
  probes_[name] = CachedProbe{.Probe = probe, .TakenAt = clock_.UtcNow()};
  return probe;
}

std::vector<RunnerInfo> JobOrchestrator::ProbeRunners(std::stop_token stop) {
  std::vector<RunnerInfo> infos;
  for (const auto& runner : services_.Runners) {
    RunnerProbe probe = ProbeCached(*runner, stop);
    // Approval is reported for the runner named "fake" and for a ClaudeCodeRunner that has an
    // approval command; the others report false.
    bool approval = runner->Name() == "fake";
    if (const auto* claude = dynamic_cast<const ClaudeCodeRunner*>(runner.get())) {
      approval = claude->ApprovalCommand().has_value();
    }
    infos.push_back(RunnerInfo{.Name = std::string(runner->Name()),
                               .DisplayName = std::string(runner->DisplayName()),
                               .Installed = probe.Installed,
                               .Version = probe.Version,
                               .Detail = probe.Detail,
                               .SupportsApproval = approval});
  }
  return infos;
}

// Makes the next ProbeCached ask the runner itself, for instance after a tool was installed.
void JobOrchestrator::ClearProbeCache() {
  std::lock_guard lock(mu_);
  probes_.clear();
}

// ---- Submission --------------------------------------------------------------------------------

std::vector<std::string> JobOrchestrator::MissingImageKeys(const SkillManifest& style) const {
  std::shared_ptr<const SkillManifest> base;
  // A style can build on a base style, whose requirements count as well; base stays null when
  // there is none.
  if (style.Base) base = services_.Support.Skills->Get(*style.Base);
  std::vector<std::string> missing;
  for (const auto& entry : Preflight::Requirements(style, base.get())) {
    // Only required environment entries with the purpose "image" matter here, because those decide
    // whether ChooseRunner moves the job to codex.
    if (entry.Kind != "env" || entry.Purpose != "image" || !entry.Required) continue;
    if (Preflight::KeySet(entry, *services_.Support.Credentials)) continue;
    // One unmet requirement gives one string with all its key names, so names A and B read "A or
    // B". An empty result means no key is missing.
    missing.push_back(text::Join(Preflight::KeyNames(entry), " or "));
  }
  return missing;
}

// The time comes first, so names sort by local creation time, as in "20300102-030405-poster-" plus
// hex digits. The random tail separates jobs made within the same second; it does not reserve the
// name.
std::string JobOrchestrator::NewJobId(std::string_view slug) const {
  return Format(clock_.LocalNow(), "yyyyMMdd-HHmmss") + "-" + std::string(slug) + "-" +
         crypto::RandomHex(6);
}

// Reserves an id by making its folder: mkdir either creates the directory or fails, so of two
// callers that draw the same name only one gets it.
std::string JobOrchestrator::CreateJobFolder(std::string_view slug) const {
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    std::string id = NewJobId(slug);
    auto folder = stdfs::path(config_.JobsRoot) / id;
    if (::mkdir(folder.c_str(), 0755) == 0) return id;
    // A taken name (another job, or anything else there) draws a new id; nothing is reused.
    if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot create job folder " + folder.string());
    }
  }
  // Reached only after kFolderAttempts names in a row were taken, so the loop cannot run forever.
  throw std::system_error(EEXIST, std::generic_category(),
                          "no free job folder name under " + config_.JobsRoot);
}

// Checks the request and fills in a spec without creating anything on disk for the job, so a
// refusal leaves no folder to clean up. Each check throws JobRequestException with a text meant
// for the requester.
JobSpec JobOrchestrator::Resolve(const JobRequest& raw, std::stop_token stop,
                                 AttachmentPaths paths) {
  // Inputs, Options and Attachments are dereferenced further down without a test, which relies on
  // the normalized copy having them.
  JobRequest request = raw.Normalize();
  const bool hasPrompt = !text::IsNullOrWhiteSpace(request.Prompt);
  const std::shared_ptr<const SkillManifest> style = ResolveStyle(request, hasPrompt);
  const ChosenRunner chosen = ChooseRunner(request, style.get(), stop);
  const std::string runnerName(chosen.Runner->Name());
  const PermissionPreset preset = ResolvePreset(request);
  // Refused before attachments are resolved, so no music track is fetched for a job whose cost was
  // not accepted.
  if (style && style->CostWarning && !request.AcceptCost) {
    throw JobRequestException("this style has external costs; accept them first (acceptCost)");
  }
  CheckRequiredInputs(style.get(), *request.Inputs, hasPrompt);
  std::vector<std::string> attachments = ResolveAttachments(request, paths, stop);
  // Only provisional: Submit replaces JobId and Workspace with those of the folder it really made.
  std::string id = NewJobId(style ? std::string_view(style->Slug) : std::string_view("prompt"));
  const std::optional<std::string> model = ResolveModel(request, runnerName, chosen.Switched);
  const std::optional<std::string> effort =
      ResolveEffort(request, runnerName, model, chosen.Switched);

  bool video = style && style->Category == SkillCategory::Video;
  // With AutoFix off, MaxAutoFixRounds is 0 and the fix loop in RunJob is not entered. Video jobs
  // get their own total timeout but share the idle timeout.
  return JobSpec{
      .JobId = id,
      .Skill = style ? std::optional<std::string>(style->Slug) : std::nullopt,
      .Prompt = request.Prompt,
      .Runner = runnerName,
      .Preset = preset,
      .Model = model,
      .Inputs = *request.Inputs,
      .Options = *request.Options,
      .Attachments = std::move(attachments),
      .Workspace = (stdfs::path(config_.JobsRoot) / id).string(),
      .Timeout =
          TimeSpan::FromMinutes(video ? config_.VideoTimeoutMinutes : config_.TimeoutMinutes),
      .IdleTimeout = TimeSpan::FromMinutes(config_.IdleMinutes),
      .MaxAutoFixRounds = request.AutoFix ? config_.MaxAutoFixRounds : 0,
      .MaxRetries = config_.MaxRetries,
      .ParentJobId = std::nullopt,
      .Effort = effort,
  };
}

// Returns null for a job that has only a prompt, so callers must test the style before using it.
std::shared_ptr<const SkillManifest> JobOrchestrator::ResolveStyle(const JobRequest& request,
                                                                   bool hasPrompt) const {
  if (text::IsNullOrWhiteSpace(request.Skill)) {
    if (!hasPrompt) throw JobRequestException("choose a style (skill) or write a prompt");
    return nullptr;
  }
  std::shared_ptr<const SkillManifest> style = services_.Support.Skills->Get(*request.Skill);
  // A hidden style gives the same answer as an unknown one, so the reply does not reveal that it
  // exists.
  if (!style || style->Hidden) {
    throw JobRequestException("skill '" + *request.Skill + "' not found");
  }
  return style;
}

// Settles the runner in three steps: the requested or default word, the check that it is
// installed, and a possible move to codex for a style without its image keys.
JobOrchestrator::ChosenRunner JobOrchestrator::ChooseRunner(const JobRequest& request,
                                                            const SkillManifest* style,
                                                            std::stop_token stop) {
  std::string requested =
      text::IsNullOrWhiteSpace(request.Runner) ? config_.DefaultRunner : *request.Runner;
  std::shared_ptr<const IAgentRunner> runner;
  if (requested == "auto") {
    for (auto name : kAutoOrder) {
      for (const auto& candidate : services_.Runners) {
        if (candidate->Name() == name && ProbeCached(*candidate, stop).Installed) {
          runner = candidate;
          break;
        }
      }
      if (runner) break;
    }
    if (!runner) throw JobRequestException("no agent CLI installed (agy, claude or codex)");
  }
  // For "auto" this finds the runner just picked; for any other word it is the actual lookup, and
  // it throws when the name is unknown.
  runner = RunnerByName(runner ? runner->Name() : std::string_view(requested));
  // After "auto" this is normally answered from the probe cache, so the second check costs little.
  if (!ProbeCached(*runner, stop).Installed) {
    throw JobRequestException("runner '" + std::string(runner->Name()) + "' is not installed");
  }

  // A style whose image keys are missing goes to codex when codex is installed.
  if (style && runner->Name() != "codex" && !MissingImageKeys(*style).empty()) {
    for (const auto& candidate : services_.Runners) {
      if (candidate->Name() == "codex" && ProbeCached(*candidate, stop).Installed) {
        // Switched tells ResolveModel and ResolveEffort to ignore what the request asked for, as
        // those choices were made for another runner.
        return ChosenRunner{.Runner = candidate, .Switched = true};
      }
    }
  }
  // Also reached when codex is not installed: the job then keeps its runner although image keys
  // are missing.
  return ChosenRunner{.Runner = std::move(runner), .Switched = false};
}

PermissionPreset JobOrchestrator::ResolvePreset(const JobRequest& request) const {
  std::string presetWord =
      text::IsNullOrWhiteSpace(request.Preset) ? config_.DefaultPreset : *request.Preset;
  auto preset = ParsePresetWord(presetWord);
  if (!preset) throw JobRequestException("preset must be safe | standard | full");
  // Holds for the configured default too: with DefaultPreset set to full, a request that names no
  // preset still has to confirm.
  if (*preset == PermissionPreset::Full && !request.ConfirmFullAccess) {
    throw JobRequestException("preset 'full' needs explicit confirmation (confirmFullAccess)");
  }
  return *preset;
}

// Turns each attachment word into the path of an existing regular file, in request order. A word
// is a music track ("music:" and an id), an absolute local path or an upload token; the first one
// that cannot be resolved refuses the whole request.
std::vector<std::string> JobOrchestrator::ResolveAttachments(const JobRequest& request,
                                                             AttachmentPaths paths,
                                                             std::stop_token stop) const {
  std::vector<std::string> attachments;
  // Holds the names the files would get in inputs/ and serves only the duplicate test; the result
  // carries paths alone.
  std::set<std::string, std::less<>> names;
  IMusicLibrary* music = music_;
  for (const auto& item : *request.Attachments) {
    stdfs::path file;
    std::string name;
    if (item.starts_with("music:")) {
      // Drops the six characters of "music:", so "music:abc" asks for track "abc".
      std::string id = item.substr(6);
      std::optional<stdfs::path> cached;
      if (music) cached = music->EnsureTrack(id, stop);
      // Covers a missing music library as well as a track that could not be had, since cached
      // stays empty in both cases.
      if (!cached) {
        throw JobRequestException("music track '" + id +
                                  "' is not available (offline, or no longer in the library)");
      }
      file = *cached;
      auto track = music->ForCachedFile(file);
      // The input name comes from the track when the library recognises the cached file, otherwise
      // from the file itself.
      name = track ? IMusicLibrary::InputName(*track) : file.filename().string();
    } else {
      std::optional<stdfs::path> found;
      if (stdfs::path(item).is_absolute()) {
        // Only the command line may name local files; a request over HTTP names uploads.
        if (paths == AttachmentPaths::LocalFiles) found = stdfs::path(item);
      } else {
        found = ResolveUpload(item);
      }
      std::error_code error;
      // An absolute path in a request that may not name local files left found empty, so it ends
      // here with the same message as a missing file.
      if (!found || !stdfs::is_regular_file(*found, error)) {
        throw JobRequestException("attachment '" + item + "' not found");
      }
      file = *found;
      name = file.filename().string();
    }
    // Both would land under one name in inputs/, the later silently replacing the earlier.
    if (!names.insert(name).second) throw JobRequestException("duplicate attachment: " + name);
    attachments.push_back(file.string());
  }
  return attachments;
}

std::optional<std::string> JobOrchestrator::ResolveModel(const JobRequest& request,
                                                         const std::string& runnerName,
                                                         bool switched) const {
  std::optional<std::string> model;
  // A model named in the request counts only when the runner was not switched; otherwise the
  // user's preference for the final runner applies, which may be none.
  if (switched || text::IsNullOrWhiteSpace(request.Model)) {
    model = Preference(modelForRunner_, runnerName);
  } else {
    model = request.Model;
  }
  // Tests the preference as well as the request, since either may have supplied the name.
  if (!IsValidModel(model)) throw JobRequestException("invalid model name");
  return model;
}

// Picks the effort after the model, because whether an effort is allowed depends on the model. A
// switched job takes the preference, and otherwise the request's own effort comes first.
std::optional<std::string> JobOrchestrator::ResolveEffort(const JobRequest& request,
                                                          const std::string& runnerName,
                                                          const std::optional<std::string>& model,
                                                          bool switched) const {
  std::optional<std::string> effort;
  if (switched) {
    effort = Preference(effortForRunner_, runnerName);
  } else if (request.Effort) {
    // An effort that is present but blank also lands here: it skips the preference and becomes no
    // effort below.
    effort = request.Effort;
  } else if (model == Preference(modelForRunner_, runnerName)) {
    // The saved effort belongs to the saved model. If the preference is model A with "high" and
    // the request names model B, "high" is not carried over and the effort stays empty.
    effort = Preference(effortForRunner_, runnerName);
  }
  if (text::IsNullOrWhiteSpace(effort)) {
    effort.reset();
  } else {
    effort = std::string(text::Trim(*effort));
  }
  // An empty effort is checked too. When it stays empty, RunTurnWithRetry asks AgentEfforts for a
  // default at the start of each attempt.
  if (!AgentEfforts::Supports(runnerName, model, effort)) {
    throw JobRequestException(
        "this model does not advertise the selected reasoning effort; refresh the model list or "
        "choose the default effort");
  }
  return effort;
}

// Resolves the request, reserves the folder, writes the opening events, registers the job and then
// starts it. The returned view is taken after the start, so the job may already have moved on.
JobView JobOrchestrator::Submit(const JobRequest& request, std::stop_token stop,
                                AttachmentPaths paths) {
  JobRequest normalized = request.Normalize();
  JobSpec spec = Resolve(normalized, stop, paths);
  std::shared_ptr<const SkillManifest> style;
  if (spec.Skill) style = services_.Support.Skills->Get(*spec.Skill);

  spec.JobId = CreateJobFolder(spec.Skill ? std::string_view(*spec.Skill) : "prompt");
  spec.Workspace = (stdfs::path(config_.JobsRoot) / spec.JobId).string();
  // Until the job is registered, a failure takes back the folder it made: a folder with an empty
  // or headless log would be reported as a load problem at every later start.
  std::shared_ptr<JobState> job;
  try {
    auto log = std::make_shared<JobLog>(stdfs::path(spec.Workspace) / "session.jsonl",
                                        std::vector<SessionEvent>{}, clock_);

    std::string title = style ? style->Title : Ellipsize(spec.Prompt.value_or(""), kTitleUnits);
    job = std::make_shared<JobState>(spec.JobId, log, spec, style);
    // Has to be the first event: a log without it is the headless kind the cleanup below exists
    // for.
    Append(*job, JobCreated{.Spec = spec,
                            .Title = title,
                            .Category = style ? std::optional(style->Category) : std::nullopt});
    // Resolve let this preset through only with the request's confirmation, so the consent
    // recorded here was really given; the same holds for the external cost below.
    if (spec.Preset == PermissionPreset::Full) {
      RecordGrantedRequest(*job, "preset:full",
                           "Run with every action auto-approved and no sandbox");
    }
    if (style && style->CostWarning) {
      RecordGrantedRequest(*job, "external-cost", *style->CostWarning);
    }
    std::string requested =
        text::IsNullOrWhiteSpace(normalized.Runner) ? config_.DefaultRunner : *normalized.Runner;
    // Tells the user why another tool runs than the one asked for. The requested word is compared
    // without regard to case, so a request for "Codex" gets no notice.
    if (style && spec.Runner == "codex" && !text::EqualsIgnoreCase(requested, "codex")) {
      auto missing = MissingImageKeys(*style);
      if (!missing.empty()) {
        Append(*job,
               RunnerNotice{.Level = "info",
                            .Text = "runs with Codex instead of " + requested +
                                    ": this style makes images and " + text::Join(missing, ", ") +
                                    " is not set, and Codex makes images itself - set the key "
                                    "(Settings → API keys) to use " +
                                    requested +
                                    " with the style's own image provider "
                                    "(recommended)"});
      }
    }
    // Last step of the guarded part: from here on other threads can find the job, so its folder
    // must no longer be taken away.
    Register(job);
  } catch (...) {
    // The log is closed before the folder that holds its file is removed. job is still null when
    // the log itself could not be made.
    if (job) DisposeQuietly(job->Log());
    RemoveQuietly(spec.Workspace);
    throw;
  }
  Start(job, std::nullopt, std::nullopt);
  return job->View();
}

// A written prompt waives the required inputs, since the user can say everything there. Inputs of
// type "files" are left out because they do not arrive as text values.
void JobOrchestrator::CheckRequiredInputs(const SkillManifest* style, const StringMap& inputs,
                                          bool hasPrompt) {
  if (!style || hasPrompt) return;
  for (const auto& input : style->Inputs) {
    if (!input.Required || input.Type == "files") continue;
    const std::string* value = inputs.Find(input.Id);
    if (!value || text::IsNullOrWhiteSpace(*value)) {
      throw JobRequestException("'" + input.Label + "' is required");
    }
  }
}

// ---- Registered jobs ---------------------------------------------------------------------------

std::shared_ptr<JobState> JobOrchestrator::Find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

// Returns a copy of the table's jobs, so callers can cancel or inspect them without holding mu_.
std::vector<std::shared_ptr<JobState>> JobOrchestrator::Jobs() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<JobState>> all;
  all.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_)
    all.push_back(job);
  return all;
}

size_t JobOrchestrator::Count() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void JobOrchestrator::Register(std::shared_ptr<JobState> job) {
  std::lock_guard lock(mu_);
  // Copied out first, because job is moved into the map in the same call that needs its id.
  std::string id = job->Id();
  if (!jobs_.try_emplace(std::move(id), std::move(job)).second) {
    throw std::logic_error("a job with this id is already registered");
  }
}

// Removes the table entry and nothing else: a running job is not cancelled and its folder stays.
// Returns false for an unknown id.
bool JobOrchestrator::Unregister(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  jobs_.erase(it);
  return true;
}

// Joins and drops the threads whose completion has settled, so the list does not grow with every
// job. Threads still at work are left alone, so holding tasksMu_ here is brief.
void JobOrchestrator::ReapFinishedTasks() {
  std::lock_guard lock(tasksMu_);
  std::erase_if(tasks_, [](auto& task) {
    if (!task.first.IsSettled()) return false;
    task.second.join();  // the task settles as its very last step
    return true;
  });
}

void JobOrchestrator::Start(const std::shared_ptr<JobState>& job,
                            std::optional<std::string> followup,
                            std::optional<std::string> restart) {
  ReapFinishedTasks();
  // A running job keeps its file open and its events at hand; refused while another program
  // holds the file.
  job->Log().Hold();
  job->SetRunning(true);
  // A fresh source for every start, since a stop source that was once stopped cannot be reset. It
  // and the completion are set on the job before the thread exists, so a cancel finds both.
  std::stop_source source = job->NewCancellation();
  Completion<void> done;
  job->SetTask(done);
  {
    std::lock_guard lock(tasksMu_);
    tasks_.emplace_back(
        done, std::jthread([this, job, followup = std::move(followup), restart = std::move(restart),
                            token = source.get_token(), done]() mutable {
          try {
            Execute(job, std::move(followup), std::move(restart), token);
            done.TrySet();
          } catch (...) {
            // Settled either way, so shutdown and delete never wait on a task that failed.
            done.TrySetException(std::current_exception());
          }
        }));
  }
  RaiseJobChanged(job->Id());
}

// Needs both steps: the job's token ends the waits for a slot or a retry, while the run's own
// Cancel reaches the agent. RunTurnWithRetry also ties the token to the run, so Cancel can be
// called more than once on it.
bool JobOrchestrator::RequestCancel(std::string_view id) {
  auto job = Find(id);
  if (!job || !job->Running()) return false;
  job->Cancel();
  if (auto run = job->CurrentRun()) run->Cancel();
  return true;
}

// Returns true once the cancelled task has settled, and false when the job is unknown or was not
// running.
bool JobOrchestrator::CancelAndWait(std::string_view id) {
  auto job = Find(id);
  if (!job) return false;
  // Taken first: the task this cancel stops, not one a change request may start after it.
  const auto task = job->Task();
  if (!RequestCancel(id)) return false;
  // Every wait of the task honours its token, and the run was told to stop; the task settles as
  // its last step, after the job reads idle.
  if (task) task->Wait();
  return true;
}

// Gives the first regular file by sorted name in the token's folder, or nullopt. The token is
// checked before it becomes part of a path, so text that is not a token cannot name another
// folder.
std::optional<stdfs::path> JobOrchestrator::ResolveUpload(std::string_view token) const {
  // Neither a link planted as the uploads folder nor one as a token's folder is followed.
  if (!IsUploadToken(token) || !IsDirectory(uploadsDir_)) return std::nullopt;
  auto folder = uploadsDir_ / std::string(token);
  if (!IsDirectory(folder)) return std::nullopt;
  for (const auto& entry : fs::SortedListing(folder)) {
    std::error_code error;
    // A dot name is an upload still being written (or left by a crash), never a stored one.
    if (entry.filename().string().starts_with(".")) continue;
    if (stdfs::symlink_status(entry, error).type() == stdfs::file_type::regular) return entry;
  }
  return std::nullopt;
}

int64_t JobOrchestrator::AddJobChangedHandler(JobChangedHandler handler) {
  return jobChanged_.Subscribe(std::move(handler));
}

// Takes the token that AddJobChangedHandler returned.
void JobOrchestrator::RemoveJobChangedHandler(int64_t token) {
  jobChanged_.Unsubscribe(static_cast<int>(token));
}

void JobOrchestrator::RaiseJobChanged(const std::string& id) {
  jobChanged_.Raise(id);
}

std::vector<std::string> JobOrchestrator::LoadProblems() const {
  std::lock_guard lock(mu_);
  return loadProblems_;
}

void JobOrchestrator::AddLoadProblem(std::string problem) {
  std::lock_guard lock(mu_);
  loadProblems_.push_back(std::move(problem));
}

// ---- Execution ---------------------------------------------------------------------------------

void JobOrchestrator::Execute(const std::shared_ptr<JobState>& job,
                              std::optional<std::string> followup,
                              std::optional<std::string> restart, std::stop_token stop) {
  // Video jobs wait in a queue of their own, so they do not use up the places of ordinary jobs,
  // nor the other way round.
  JobSlots& slots =
      job->Style() && job->Style()->Category == SkillCategory::Video ? videoSlots_ : ordinarySlots_;
  // Remembers whether a slot was really taken: a job cancelled while waiting must not give back
  // one it never had.
  bool took = false;
  // Stays empty only when the log was closed, and then no end is recorded. The specific handlers
  // have to stand before std::exception, which would otherwise catch what derives from it,
  // JobLogClosedException included.
  std::optional<Outcome> outcome;
  try {
    if (!slots.Acquire(stop)) throw JobCancelledError();
    took = true;
    outcome = RunJob(*job, followup, restart, stop);
  } catch (const JobCancelledError&) {
    outcome = Outcome{JobStatus::Cancelled, "cancelled"};
  } catch (const RunCancelledException&) {
    outcome = Outcome{JobStatus::Cancelled, "cancelled"};
  } catch (const JobRequestException& refused) {
    outcome = Outcome{JobStatus::Failed, refused.what()};
  } catch (const RunnerStartException& failed) {
    outcome = Outcome{JobStatus::Failed, failed.FailureMessage()};
  } catch (const JobLogClosedException&) {
    // The program is shutting down and the log is closed: nothing more can be recorded.
  } catch (const std::system_error& io) {
    outcome = Outcome{JobStatus::Failed, std::string("file system: ") + io.what()};
  } catch (const std::exception& error) {
    // Any other failure still closes the run with its real reason, so the job never reads as
    // interrupted while the program runs on.
    outcome = Outcome{JobStatus::Failed, error.what()};
  } catch (...) {
    // Not even an exception type: the job still ends, and its place and log are given back.
    outcome = Outcome{JobStatus::Failed, "unexpected error"};
  }
  if (outcome) {
    try {
      // Written while the log is still held, because Release closes the file and drops the kept
      // events.
      Finish(*job, outcome->Status, outcome->Message);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the log cannot take it
    }
  }
  if (took) slots.Release();
  try {
    job->Log().Release();
  } catch (const JobLogIoException&) {  // NOLINT(bugprone-empty-catch): "job/finished" flushed
    // "job/finished" wrote every fragment before it; when even that failed, the job's failure
    // to record is already what its view shows (it reads as interrupted).
  }
  job->SetCurrentRun(nullptr);
  // Cleared only after the log was released. A start that saw the job idle earlier would find the
  // log still held, and the release here would then close it under the new run.
  job->SetRunning(false);
  RaiseJobChanged(job->Id());
}

JobOrchestrator::Outcome JobOrchestrator::RunJob(JobState& job,
                                                 const std::optional<std::string>& followup,
                                                 const std::optional<std::string>& restart,
                                                 std::stop_token stop) {
  auto runner = RunnerByName(job.Spec()->Runner);
  // Numbers continue over the life of the job: a first run with one fix round used turns 1 and 2,
  // so a follow-up counts two prompts and becomes turn 3.
  int32_t turn = 1;
  for (const auto& event : job.Log().Snapshot()) {
    if (event->Is<PromptAssembled>() && event->Turn > 0) ++turn;
  }

  std::string prompt;
  std::optional<std::string> resume;
  // A first run and a restart prepare the whole workspace; a follow-up works in the one already
  // there.
  if (!followup) {
    auto skillDir = preparer_.PrepareWorkspace(job, *runner);
    Append(job, WorkspaceReady{.Path = job.Spec()->Workspace, .SkillDir = skillDir});
    preparer_.LibraryMusicIfNeeded(job, stop);
    auto check = preparer_.RequirementsMet(job, *runner, WorkspacePreparer::Attached(job));
    // Returning here ends the job before any agent was started, with the unmet requirement as its
    // message.
    if (!check.Ok) return {JobStatus::Failed, check.FailureMessage};
    prompt = prompts_.FirstRun(job, skillDir.value_or(""), restart);
    fs::WriteFileNoFollow(job.Spec()->Workspace, "prompt.txt", prompt, fs::OpenMode::Replace);
    Append(job, PromptAssembled{.Text = prompt, .IsFollowup = false}, turn);
  } else {
    preparer_.LibraryMusicIfNeeded(job, stop);
    auto check = preparer_.RequirementsMet(job, *runner, WorkspacePreparer::Attached(job));
    if (!check.Ok) return {JobStatus::Failed, check.FailureMessage};
    // With a known session the agent still has the conversation. Without one it starts fresh, so
    // the skill must be in place and the prompt is built in NewSession mode.
    resume = job.View().SessionId;
    if (!resume) preparer_.EnsureSkillInstalled(job, *runner);
    prompt = prompts_.Followup(
        job, *followup, resume ? FollowupMode::Resume : FollowupMode::NewSession, runner->Name());
    Append(job, PromptAssembled{.Text = prompt, .IsFollowup = true}, turn);
  }

  TurnEnd last = RunTurnWithRetry(job, *runner, prompt, resume, turn, stop);
  std::optional<ArtifactValidator::Result> report;
  if (last.Stop != StopReason::Completed) {
    // Output of a turn that failed or was cancelled is kept too, though it is not validated.
    SaveVersionIfAny(job, turn);
  } else {
    report = Validate(job, turn);
    // With MaxAutoFixRounds 2 this runs at most twice, each round as a new turn with its own
    // prompt event. A fix turn that does not complete leaves the older report standing, which is
    // harmless because the stop reason is tested before the report below.
    for (int32_t round = 1; !report->Ok && job.Spec()->MaxAutoFixRounds >= round; ++round) {
      ++turn;
      std::string fix = PromptAssembler::Fix(ProblemList(*report));
      Append(job, PromptAssembled{.Text = fix, .IsFollowup = true}, turn);
      // Prefers the session of the turn that just ended and falls back on the one the job's
      // projection holds.
      std::optional<std::string> session = last.SessionId ? last.SessionId : job.View().SessionId;
      last = RunTurnWithRetry(job, *runner, fix, session, turn, stop);
      if (last.Stop != StopReason::Completed) break;
      report = Validate(job, turn);
    }
    // A run that wrote nothing (a refused or failed task) leaves no empty version behind.
    SaveVersionIfAny(job, turn);
  }

  // A stop that arrives during validation or saving also counts, so a cancelled job does not end
  // as completed.
  if (last.Stop == StopReason::Aborted || stop.stop_requested()) {
    return {JobStatus::Cancelled, "cancelled"};
  }
  if (last.Stop != StopReason::Completed) {
    return {JobStatus::Failed,
            last.Message ? *last.Message : std::string(json::EnumToString(last.Stop))};
  }
  // report is set whenever this point is reached: the last turn completed, which requires the
  // first one to have completed and been validated.
  if (report->Ok) return {JobStatus::Completed, report->Notes};
  return {JobStatus::Failed,
          "validation: " + JoinFirst(ProblemList(*report), kFinishProblems, "; ")};
}

// Runs one turn, starting the agent again after a passing failure. Every attempt uses the same
// turn number, prompt and session; its events are logged as they arrive. With MaxRetries 2 there
// are at most three starts.
TurnEnd JobOrchestrator::RunTurnWithRetry(JobState& job, const IAgentRunner& runner,
                                          const std::string& prompt,
                                          const std::optional<std::string>& resumeSession,
                                          int32_t turn, std::stop_token stop) {
  StringMap extraEnv;
  if (const auto& style = job.Style()) {
    std::shared_ptr<const SkillManifest> base;
    if (style->Base) base = services_.Support.Skills->Get(*style->Base);
    // Collects the credentials for what the style and its base require; a job without a style adds
    // no variables.
    extraEnv = AgentCredentials(Preflight::Requirements(*style, base.get()),
                                *services_.Support.Credentials);
  }
  ApprovalService* approvals = services_.Approvals;
  std::string jobId = job.Id();
  std::shared_ptr<JobLog> log = job.LogPtr();
  // Holds the id by value and the log by shared ownership, so the handler does not depend on the
  // JobState reference. The approval service is a plain pointer and has to outlive the run.
  ApprovalHandler approve = [approvals, jobId, log, turn](std::string_view action,
                                                          std::string_view detail,
                                                          std::stop_token askStop) {
    return approvals->Ask(jobId, *log, turn, action, detail, std::move(askStop));
  };

  for (int32_t attempt = 0;; ++attempt) {
    if (stop.stop_requested()) throw JobCancelledError();
    auto spec = job.Spec();
    AgentRunSpec runSpec{
        .WorkspaceDir = spec->Workspace,
        .Prompt = prompt,
        .Preset = spec->Preset,
        .ResumeSessionId = resumeSession,
        .Model = spec->Model,
        .Timeout = spec->Timeout,
        .IdleTimeout = spec->IdleTimeout,
        .ExtraEnv = extraEnv,
        .Approve = approve,
        .Effort =
            spec->Effort ? spec->Effort : AgentEfforts::DefaultFor(runner.Name(), spec->Model),
    };
    // An exception from Start leaves the loop at once and is not retried; Execute turns it into
    // the job's failure.
    std::shared_ptr<IAgentRun> run = runner.Start(runSpec, stop);
    // Makes the run reachable for RequestCancel and the destructor. It is cleared on both ways
    // out, so neither of them gets a run that was disposed.
    job.SetCurrentRun(run);
    std::optional<TurnEnd> result;
    try {
      StopCallback cancel(stop, [run] { run->Cancel(); });
      // Read without the token: a cancelled run still ends its stream with its own "turn/end".
      auto events = run->Events();
      while (auto event = events.Read()) {
        // The stored copy is examined, and the loop goes on to the end of the stream, so the last
        // "turn/end" decides.
        auto stored = job.Log().Append(std::move(*event).WithTurn(turn));
        if (const auto* end = stored->As<TurnEnd>()) result = *end;
      }
      // A stream that ended without "turn/end" still has a result here, which is returned to the
      // caller but not appended as an event.
      if (!result) result = run->Completion().Get();
    } catch (...) {
      run->Dispose();
      job.SetCurrentRun(nullptr);
      throw;
    }
    run->Dispose();
    job.SetCurrentRun(nullptr);

    // attempt counts from 0, so MaxRetries 0 returns after the first try. Only a failure that
    // Transient accepts goes on to wait.
    if (result->Stop == StopReason::Completed || stop.stop_requested() ||
        attempt >= spec->MaxRetries || !Transient(*result)) {
      return *result;
    }
    int32_t delay = RetryDelayMs(config_.RetryBaseMs, attempt,
                                 services_.Jitter ? services_.Jitter() : RandomUnit());
    // Error is dereferenced without a test because Transient returns true only for a result that
    // has one.
    Append(job,
           RetryScheduled{.Attempt = attempt + 1,
                          .DelayMs = delay,
                          .Reason = RetryScheduled::ReasonFor(*result->Error, result->Message)},
           turn);
    if (!SleepFor(std::chrono::milliseconds(delay), stop)) throw JobCancelledError();
  }
}

// Decides whether waiting may help. A rate limit is retried, but not when its message also says
// something like "daily quota"; the general error kinds count only when the text points to the
// network.
bool JobOrchestrator::Transient(const TurnEnd& result) {
  std::string message = text::ToLowerInvariant(result.Message.value_or(""));
  // A spent quota never recovers by waiting.
  if (ContainsAny(message, kSpentQuota)) return false;
  // The tool already waited out its own retries: a rerun would only repeat that wait.
  if (result.RetriesSpent) return false;
  if (result.Error == ErrorKind::RateLimited) return true;
  if (!result.Error) return false;
  switch (*result.Error) {
    case ErrorKind::ProcessExit:
    case ErrorKind::MissingResult:
    case ErrorKind::ReportedError:
    case ErrorKind::Unknown:
      return ContainsAny(message, kNetworkWords);
    default:
      return false;
  }
}

// Doubles the wait with each attempt and spreads it by 0.8 to 1.2. With base 1000 and attempt 2
// the middle is 4000 ms: r = 0 gives 3200 and r = 0.5 gives 4000. A negative base counts as 0.
int32_t JobOrchestrator::RetryDelayMs(int32_t baseMs, int32_t attempt, double r) {
  double delay = std::max(baseMs, 0) * std::pow(2.0, attempt) * (0.8 + 0.4 * r);
  constexpr double kCap = 2147483648.0;  // 2^31
  // Written as a negation so that NaN, for which every comparison is false, also takes the
  // maximum. Converting a double outside the range of int32_t would be undefined.
  if (!(delay < kCap)) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(delay);
}

// Job problems come first, so they survive the cut in the closing message. A problem of one
// artifact is prefixed with its path, as in "output/a.png: empty".
std::vector<std::string> JobOrchestrator::ProblemList(const ArtifactValidator::Result& report) {
  std::vector<std::string> problems = report.JobProblems;
  for (const auto& artifact : report.Artifacts) {
    for (const auto& problem : artifact.Problems.value_or(std::vector<std::string>{}))
      problems.push_back(artifact.Path.value_or("") + ": " + problem);
  }
  return problems;
}

ArtifactValidator::Result JobOrchestrator::Validate(JobState& job, int32_t turn) {
  auto spec = job.Spec();
  std::optional<SkillCategory> category;
  if (job.Style()) category = job.Style()->Category;
  auto report = validator_.Validate(spec->Workspace, category, spec->Options);
  // A copy, so the extra rows for job problems appear in the event only. Adding them to the report
  // itself would make ProblemList name them twice.
  std::vector<ArtifactFacts> rows = report.Artifacts;
  for (const auto& problem : report.JobProblems) {
    rows.push_back(ArtifactFacts{
        .Path = "output/", .Type = "job", .Problems = std::vector<std::string>{problem}});
  }
  Append(job,
         ArtifactValidated{
             .Artifacts = std::move(rows), .Ok = report.Ok, .ManifestNotes = report.Notes},
         turn);
  return report;
}

void JobOrchestrator::SaveVersion(JobState& job, int32_t turn) {
  stdfs::path workspace = job.Spec()->Workspace;
  // A link the agent put in place of output/ is not followed: there is nothing to keep.
  if (!IsDirectory(workspace / "output")) return;
  // One above the highest recorded version, not the number of versions: with 1 and 3 recorded the
  // next is 4, and with none it is 1.
  int32_t version = 1;
  for (const auto& event : job.Log().Snapshot()) {
    if (const auto* saved = event->As<VersionSaved>())
      version = std::max(version, saved->Version + 1);
  }
  std::string path = "versions/v" + std::to_string(version);
  // Copied under a temporary name and renamed into place, so a copy cut short never passes for
  // a version. A vN already there was never recorded (a crash came between the rename and
  // "version/saved"), so it is replaced whole, never merged into.
  RemoveVersionLeftovers(workspace);
  const stdfs::path temporary =
      stdfs::path("versions") / (std::string(VersionTemporaryPrefix) + std::to_string(version));
  CopyDir({workspace, "output"}, {workspace, temporary}, CopySkip::None);
  std::error_code removed;
  // rename cannot replace a directory that has files in it, so an unrecorded vN has to go first.
  stdfs::remove_all(workspace / path, removed);
  if (removed) {
    throw std::system_error(removed, "cannot replace unrecorded " + (workspace / path).string());
  }
  if (::rename((workspace / temporary).c_str(), (workspace / path).c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot put version in place at " + (workspace / path).string());
  }
  VersionSaved::FileNames files;
  for (auto& name : ListFiles(workspace / path))
    files.emplace_back(std::move(name));
  // Recorded only once the folder is in place, so each version in the log had its files when it
  // was written.
  Append(job, VersionSaved{.Version = version, .Path = path, .Files = std::move(files)}, turn);
}

// Lists copies that were cut short, known by their temporary name prefix. A missing versions
// folder, or a link in its place, gives an empty list.
std::vector<stdfs::path> VersionLeftovers(const stdfs::path& workspace) {
  const stdfs::path versions = workspace / "versions";
  std::vector<stdfs::path> found;
  if (!IsDirectory(versions)) return found;
  for (auto& entry : fs::SortedListing(versions))
    if (entry.filename().string().starts_with(VersionTemporaryPrefix))
      found.push_back(std::move(entry));
  return found;
}

// Throws on the first entry that cannot be removed, which stops SaveVersion before it copies into
// a folder with old files in it.
void RemoveVersionLeftovers(const stdfs::path& workspace) {
  for (const auto& entry : VersionLeftovers(workspace)) {
    std::error_code error;
    stdfs::remove_all(entry, error);
    if (error) throw std::system_error(error, "cannot remove " + entry.string());
  }
}

void JobOrchestrator::SaveVersionIfAny(JobState& job, int32_t turn) {
  stdfs::path output = stdfs::path(job.Spec()->Workspace) / "output";
  if (!ListFiles(output).empty()) SaveVersion(job, turn);
}

// The event carries no turn because it closes the whole run. It is appended before the change is
// announced, so a handler that looks at the job finds it ended.
void JobOrchestrator::Finish(JobState& job, JobStatus status, std::optional<std::string> message) {
  Append(job, JobFinished{.Status = status, .Message = std::move(message)});
  RaiseJobChanged(job.Id());
}

}  // namespace wf
