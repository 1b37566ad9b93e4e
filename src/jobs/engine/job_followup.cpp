// JobOrchestrator: follow-up, brief, settings and fork of existing jobs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/text/text.h"
#include "jobs/engine/job_orchestrator.h"
#include "jobs/engine/job_request_error.h"
#include "jobs/engine/music_source.h"
#include "jobs/engine/tree_copy.h"
#include "jobs/installers/agent_efforts.h"
#include "skills/skill_registry.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;

bool Exists(const stdfs::path& path) {
  std::error_code error;
  return stdfs::symlink_status(path, error).type() != stdfs::file_type::not_found && !error;
}

bool IsDirectory(const stdfs::path& path) {
  std::error_code error;
  return stdfs::symlink_status(path, error).type() == stdfs::file_type::directory;
}

bool IsRegularFile(const stdfs::path& path) {
  std::error_code error;
  return stdfs::symlink_status(path, error).type() == stdfs::file_type::regular;
}

// Opens a chosen file for copying. A file inside the workspace (the agent's ground) is opened
// without following a link; a local attachment from the command line may be one.
fs::UniqueFd OpenSource(const stdfs::path& file, const stdfs::path& workspace) {
  const auto relative = file.lexically_relative(workspace);
  const bool inside = !relative.empty() && *relative.begin() != "..";
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (inside ? O_NOFOLLOW : 0);
  fs::UniqueFd owned(fs::OpenRetry(file.c_str(), flags));
  if (!owned.Valid()) {
    throw std::system_error(errno, std::generic_category(), "open " + file.string());
  }
  struct stat st {};
  if (::fstat(owned.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(),
                            "not a regular file: " + file.string());
  }
  return owned;
}

void Rename(const stdfs::path& from, const stdfs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "rename " + from.string() + " to " + to.string());
  }
}

template <class K>
const K* LastOf(const std::vector<EventPtr>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (const K* kind = (*it)->As<K>()) return kind;
  return nullptr;
}

template <class K>
const SessionEvent* FirstOf(const std::vector<EventPtr>& events) {
  for (const auto& event : events)
    if (event->Is<K>()) return event.get();
  return nullptr;
}

}  // namespace

std::shared_ptr<JobState> JobOrchestrator::FindOrRefuse(std::string_view id) const {
  auto job = Find(id);
  if (!job) throw JobRequestException("job not found");
  return job;
}

void JobOrchestrator::RefuseIfElsewhere(const JobState& job) {
  if (job.RunningElsewhere()) {
    throw JobRequestException(
        "this chat is running in another Wrenfold on this jobs folder; wait until it has ended "
        "there");
  }
}

JobView JobOrchestrator::Followup(std::string_view id, const FollowupRequest& request) {
  auto job = FindOrRefuse(id);
  if (text::IsNullOrWhiteSpace(request.Message)) throw JobRequestException("write what to change");
  {
    std::lock_guard lock(job->Lock());
    if (job->Deleted()) throw JobRequestException("chat was deleted");
    if (job->Running()) throw JobRequestException("job is still running");
    RefuseIfElsewhere(*job);
    if (job->Spec()->Preset == PermissionPreset::Full && !request.ConfirmFullAccess) {
      throw JobRequestException("preset 'full' needs explicit confirmation (confirmFullAccess)");
    }
    const bool prompted = FirstOf<PromptAssembled>(job->Log().Snapshot()) != nullptr;
    if (request.Brief) ApplyBrief(*job, *request.Brief);
    if (prompted) {
      Start(job, *request.Message, std::nullopt);
    } else {
      // The job never got as far as a prompt: its first run starts again with the message.
      Start(job, std::nullopt, *request.Message);
    }
  }
  return job->View();
}

std::optional<JobBrief> JobOrchestrator::Brief(std::string_view id) const {
  auto job = Find(id);
  if (!job) return std::nullopt;
  std::lock_guard lock(job->Lock());
  auto spec = job->Spec();
  std::vector<std::string> names;
  for (const auto& [name, path] : InputSources(*job))
    names.push_back(name);
  return JobBrief{.Prompt = spec->Prompt,
                  .Inputs = spec->Inputs,
                  .Options = spec->Options,
                  .Attachments = std::move(names),
                  .Uploads = std::vector<std::string>{}};
}

std::map<std::string, stdfs::path> JobOrchestrator::InputSources(const JobState& job) const {
  auto spec = job.Spec();
  IMusicLibrary* music = music_;
  std::map<std::string, stdfs::path> sources;
  for (const auto& item : spec->Attachments) {
    stdfs::path file(item);
    std::error_code error;
    if (!stdfs::is_regular_file(file, error)) continue;
    std::optional<MusicTrack> track;
    if (music) track = music->ForCachedFile(file);
    sources.insert_or_assign(track ? IMusicLibrary::InputName(*track) : file.filename().string(),
                             file);
  }
  stdfs::path inputs = stdfs::path(spec->Workspace) / "inputs";
  if (IsDirectory(inputs)) {
    for (const auto& entry : fs::SortedListing(inputs)) {
      if (IsRegularFile(entry)) sources.insert_or_assign(entry.filename().string(), entry);
    }
  }
  return sources;
}

JobSpec JobOrchestrator::RevisedSpec(const JobSpec& spec, const JobBrief& brief) {
  JobSpec revised = spec;
  revised.Prompt = brief.Prompt;
  revised.Inputs = brief.Inputs.value_or(StringMap{});
  revised.Options = brief.Options.value_or(StringMap{});
  revised.Attachments.clear();
  for (const auto& name : brief.Attachments.value_or(std::vector<std::string>{}))
    revised.Attachments.push_back((stdfs::path(spec.Workspace) / "inputs" / name).string());
  return revised;
}

void JobOrchestrator::ApplyBrief(JobState& job, const JobBrief& brief) {
  if (!brief.IsComplete()) throw JobRequestException("incomplete brief");
  CheckRequiredInputs(job.Style().get(), *brief.Inputs, !text::IsNullOrWhiteSpace(brief.Prompt));

  const auto sources = InputSources(job);
  std::map<std::string, stdfs::path> chosen;
  for (const auto& name : *brief.Attachments) {
    auto it = sources.find(name);
    if (it == sources.end()) throw JobRequestException("unknown attachment");
    chosen.insert_or_assign(name, it->second);
  }
  for (const auto& token : *brief.Uploads) {
    auto file = ResolveUpload(token);
    if (!file) throw JobRequestException("unknown upload");
    std::string name = file->filename().string();
    if (!chosen.emplace(name, *file).second) {
      throw JobRequestException("duplicate attachment: " + name);
    }
  }
  JobBrief revised = brief;
  revised.Attachments = std::vector<std::string>{};
  for (const auto& [name, file] : chosen)
    revised.Attachments->push_back(name);
  revised.Uploads = std::vector<std::string>{};

  const stdfs::path workspace = job.Spec()->Workspace;
  const stdfs::path inputs = workspace / "inputs";
  const stdfs::path staging = workspace / (".brief-" + crypto::RandomHex(32));
  const stdfs::path backup = staging.string() + ".old";
  struct Cleanup {
    stdfs::path Staging, Backup;
    ~Cleanup() {
      RemoveQuietly(Staging);
      RemoveQuietly(Backup);
    }
  } cleanup{staging, backup};

  fs::CreateDirectoriesNoFollow(workspace, staging.filename());
  {
    auto dir = fs::OpenDirectoryNoFollow(workspace, staging.filename(), fs::MissingFolders::Fail);
    for (const auto& [name, file] : chosen) {
      auto in = OpenSource(file, workspace);
      CopyFileInto(in.Get(), dir.Get(), name, staging / name);
    }
  }
  if (IMusicLibrary* music = music_) {
    for (const auto& [name, file] : chosen) {
      if (auto track = music->ForInputName(name)) music->WriteHelpers(staging, *track);
    }
  }

  const bool hadInputs = Exists(inputs);
  bool moved = false;
  try {
    if (hadInputs) Rename(inputs, backup);
    Rename(staging, inputs);
    moved = true;
    job.Log().Append(BriefChanged{.Brief = revised});
  } catch (...) {
    // Put the previous inputs/ back exactly as it was.
    if (moved) Rename(inputs, staging);
    if (hadInputs && Exists(backup)) Rename(backup, inputs);
    throw;
  }
  job.SetSpec(RevisedSpec(*job.Spec(), revised));
}

JobView JobOrchestrator::SetModel(std::string_view id, std::optional<std::string> model,
                                  std::optional<std::string> effort,
                                  std::optional<std::string> runner) {
  auto job = FindOrRefuse(id);
  if (text::IsNullOrWhiteSpace(model)) {
    model.reset();
  } else {
    model = std::string(text::Trim(*model));
  }
  if (!IsValidModel(model)) throw JobRequestException("invalid model name");
  std::optional<std::string> agent;
  if (!text::IsNullOrWhiteSpace(runner)) {
    std::string wanted(text::Trim(*runner));
    if (!text::EqualsIgnoreCase(wanted, job->Spec()->Runner)) {
      std::shared_ptr<const IAgentRunner> found;
      for (const auto& candidate : services_.Runners)
        if (text::EqualsIgnoreCase(candidate->Name(), wanted)) found = candidate;
      if (!found) throw JobRequestException("unknown agent '" + *runner + "'");
      agent = std::string(found->Name());
    }
  }
  {
    std::lock_guard lock(job->Lock());
    if (job->Deleted()) throw JobRequestException("chat was deleted");
    if (agent && job->Running()) {
      throw JobRequestException("the agent can be switched when the current turn has finished");
    }
    if (text::IsNullOrWhiteSpace(effort)) {
      effort.reset();
    } else {
      effort = std::string(text::Trim(*effort));
    }
    JobSpec spec = *job->Spec();
    if (!AgentEfforts::Supports(agent.value_or(spec.Runner), model, effort)) {
      throw JobRequestException(
          "this model does not advertise the selected reasoning effort; refresh the model list or "
          "choose the default effort");
    }
    if (agent) spec.Runner = *agent;
    spec.Model = model;
    spec.Effort = effort;
    job->Log().Append(JobSettingsChanged{.Model = model, .Effort = effort, .Runner = agent});
    job->SetSpec(std::move(spec));
    if (agent) {
      job->Log().Append(RunnerNotice{
          .Level = "info",
          .Text = "agent: " + *agent + " (next message starts a new session on this workspace)"});
    }
    job->Log().Append(
        RunnerNotice{.Level = "info", .Text = "model: " + model.value_or("agent default")});
  }
  RaiseJobChanged(job->Id());
  return job->View();
}

JobView JobOrchestrator::Fork(std::string_view id, std::optional<int32_t> version) {
  auto source = FindOrRefuse(id);
  if (source->Running()) throw JobRequestException("job is still running");
  // A copy of a workspace another program is still writing would be half made.
  RefuseIfElsewhere(*source);
  const auto events = source->Log().Snapshot();
  const JobView sourceView = source->View();
  const int32_t n = version.value_or(sourceView.Versions);

  const JobSpec sourceSpec = *source->Spec();
  const stdfs::path from = sourceSpec.Workspace;
  std::string newId = CreateJobFolder(sourceSpec.Skill ? std::string_view(*sourceSpec.Skill)
                                                       : std::string_view("prompt"));
  const stdfs::path root = config_.JobsRoot;
  const stdfs::path to = root / newId;
  // Until the fork is registered, a failure takes back its folder and whatever was copied.
  std::shared_ptr<JobLog> log;
  try {
    CopyDir({from, ""}, {root, newId}, CopySkip::JobFiles);
    RemoveQuietly(to / "output");
    if (n > 0 && IsDirectory(from / "versions" / ("v" + std::to_string(n)))) {
      CopyDir({from, stdfs::path("versions") / ("v" + std::to_string(n))}, {to, "output"},
              CopySkip::None);
    } else {
      fs::CreateDirectoriesNoFollow(to, "output");
    }

    JobSpec spec = sourceSpec;
    spec.JobId = newId;
    spec.Workspace = to.string();
    spec.ParentJobId = std::string(id);
    const BriefChanged* lastBrief = LastOf<BriefChanged>(events);
    if (lastBrief && lastBrief->Brief) spec = RevisedSpec(spec, *lastBrief->Brief);

    log = std::make_shared<JobLog>(to / "session.jsonl", std::vector<SessionEvent>{}, clock_);
    auto job = std::make_shared<JobState>(newId, log, spec, source->Style());
    const JobCreated* created = nullptr;
    if (const SessionEvent* first = FirstOf<JobCreated>(events)) created = first->As<JobCreated>();
    log->Append(
        JobCreated{.Spec = spec,
                   .Title = (created && created->Title ? *created->Title : newId) + " (fork)",
                   .Category = created ? created->Category : std::nullopt});
    if (lastBrief) log->Append(BriefChanged{.Brief = lastBrief->Brief});
    // Later follow-ups of the fork learn the task from its first prompt; turn 0 counts no turn. A
    // job that never assembled a prompt has none to give.
    if (const SessionEvent* prompt = FirstOf<PromptAssembled>(events)) {
      const auto* assembled = prompt->As<PromptAssembled>();
      log->Append(SessionEvent(
                      PromptAssembled{.Text = assembled->Text, .IsFollowup = assembled->IsFollowup})
                      .WithTurn(0));
    }
    SaveVersion(*job, 0);
    log->Append(JobFinished{.Status = JobStatus::Completed,
                            .Message = "forked from " + std::string(id) + " v" + std::to_string(n) +
                                       "; send a change request to continue"});
    log->Release();  // the fork is idle until a follow-up starts it
    Register(job);
    RaiseJobChanged(newId);
    return job->View();
  } catch (...) {
    if (log) DisposeQuietly(*log);
    RemoveQuietly(to);
    throw;
  }
}

}  // namespace wf
