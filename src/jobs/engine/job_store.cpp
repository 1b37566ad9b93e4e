// JobOrchestrator: the jobs folder as a store (reload, events, delete, files, uploads, shutdown).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/scope_guard.h"
#include "jobs/engine/approval_service.h"
#include "jobs/engine/job_orchestrator.h"
#include "jobs/engine/job_request_error.h"
#include "skills/skill_registry.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 4> kServedFolders = {"output", "versions", "inputs", "logs"};
constexpr size_t kUploadBufferBytes = 81920;
constexpr int64_t kStaleUploadSeconds = 7 * 24 * 3600;

stdfs::file_type TypeOf(const stdfs::path& path) {
  std::error_code error;
  return stdfs::symlink_status(path, error).type();
}

// The first component of a relative path when it names a folder clients may read from.
bool Served(const stdfs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  const std::string first = relative.begin()->string();
  for (auto folder : kServedFolders)
    if (first == folder) return true;
  return false;
}

// The token folder of an upload path under `uploads`, or empty.
std::string UploadTokenOf(const stdfs::path& file, const stdfs::path& uploads) {
  const auto relative = file.lexically_normal().lexically_relative(uploads.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return {};
  std::string token = relative.begin()->string();
  return IsUploadToken(token) ? token : std::string{};
}

// One job folder read at start: its log and the few events its spec is rebuilt from, or why it
// could not be read.
struct LoadedJob {
  stdfs::path Folder;
  bool IsJob = false;  // a folder with a log and without the deleted marker
  std::shared_ptr<JobLog> Log;
  std::vector<std::string> Problems;
  std::optional<JobSpec> Created;
  std::optional<JobBrief> Brief;
  std::optional<JobSettingsChanged> Settings;
  std::optional<std::string> Switched;
  // Made on the reading thread too, from what was read.
  std::shared_ptr<JobState> State;
  std::vector<std::string> Uploads;  // the upload tokens its attachments name
};

LoadedJob ReadJobFolder(const stdfs::path& folder, const IClock& clock) {
  LoadedJob job{.Folder = folder};
  // Folders that hold no job are left out without a problem.
  if (TypeOf(folder) != stdfs::file_type::directory ||
      TypeOf(folder / "session.jsonl") == stdfs::file_type::not_found ||
      TypeOf(folder / ".deleted") != stdfs::file_type::not_found) {
    return job;
  }
  job.IsJob = true;
  // The few events the spec is rebuilt from, taken while the file is read once.
  auto visit = [&job](const SessionEvent& event) {
    if (const auto* first = event.As<JobCreated>(); first && !job.Created) {
      job.Created = first->Spec.value_or(JobSpec{});
    } else if (const auto* changed = event.As<BriefChanged>(); changed && changed->Brief) {
      job.Brief = changed->Brief;
    } else if (const auto* set = event.As<JobSettingsChanged>()) {
      job.Settings = *set;
      if (set->Runner) job.Switched = set->Runner;
    }
  };
  const stdfs::path file = folder / "session.jsonl";
  try {
    job.Log = JobLog::Open(file, job.Problems, clock, visit);
  } catch (const JobLogIoException& error) {
    // Reading takes no lock, so this is the file itself (a link, a folder, unreadable); the
    // lock's own refusal says when another program holds it.
    job.Problems.push_back(file.string() + ": " + error.what());
    return job;
  }
  if (!job.Created) {
    // An empty log is a creation the end of a program cut short before its first line (or one
    // another program is making right now): not a job, and nothing wrong with it.
    std::error_code error;
    if (stdfs::file_size(file, error) != 0 || error) {
      job.Problems.push_back(file.string() + ": no job/created event");
    }
    job.Log->Dispose();
    job.Log.reset();
    return job;
  }
  // A version copy cut short by the end of the program; left alone while another program runs
  // the job, since the copy may be its own.
  try {
    if (!VersionLeftovers(folder).empty() && !job.Log->HeldElsewhere()) {
      RemoveVersionLeftovers(folder);
    }
  } catch (const std::system_error& error) {
    job.Problems.push_back(error.what());
  }
  return job;
}

// Looks at and reads every folder on a few threads, then hands each job read to `made` on the
// same thread: each log is independent, and reading them is most of the time a start with many
// jobs takes. The results keep the folders' order.
template <class Made>
std::vector<LoadedJob> ReadJobFolders(const std::vector<stdfs::path>& folders, const IClock& clock,
                                      Made&& made) {
  std::vector<LoadedJob> jobs(folders.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < folders.size(); i = next++) {
      jobs[i] = ReadJobFolder(folders[i], clock);
      if (jobs[i].Log) made(jobs[i]);
    }
  };
  const size_t threads =
      std::min<size_t>({folders.size() / 16, std::max(1u, std::thread::hardware_concurrency()), 8});
  {
    std::vector<std::jthread> workers;
    for (size_t i = 1; i < threads; ++i)
      workers.emplace_back(work);
    work();
  }
  return jobs;
}

}  // namespace

size_t JobOrchestrator::LoadExisting() {
  std::vector<stdfs::path> folders = fs::SortedListing(config_.JobsRoot);
  {
    // Jobs already registered (a second load) are left as they are.
    std::lock_guard lock(mu_);
    if (!jobs_.empty()) {
      std::erase_if(folders, [this](const stdfs::path& folder) {
        return jobs_.contains(folder.filename().native());
      });
    }
  }

  auto made = [this](LoadedJob& job) {
    for (const auto& attachment : job.Created->Attachments)
      if (auto token = UploadTokenOf(attachment, uploadsDir_); !token.empty())
        job.Uploads.push_back(std::move(token));
    JobSpec spec = *job.Created;
    // The jobs folder may have moved since: the job lives where it was found.
    spec.Workspace = job.Folder.string();
    if (job.Brief) spec = RevisedSpec(spec, *job.Brief);
    if (job.Settings) {
      spec.Model = job.Settings->Model;
      spec.Effort = job.Settings->Effort;
    }
    if (job.Switched) spec.Runner = *job.Switched;
    std::shared_ptr<const SkillManifest> style;
    if (job.Created->Skill) style = services_.Support.Skills->Get(*job.Created->Skill);
    job.State = std::make_shared<JobState>(job.Folder.filename().string(), std::move(job.Log),
                                           std::move(spec), std::move(style));
  };
  std::vector<LoadedJob> loaded = ReadJobFolders(folders, clock_, made);
  {
    std::lock_guard lock(mu_);
    for (LoadedJob& job : loaded) {
      for (auto& problem : job.Problems)
        loadProblems_.push_back(std::move(problem));
      if (!job.State) continue;
      usedUploads_.insert(job.Uploads.begin(), job.Uploads.end());
      std::string id = job.State->Id();
      // The folders come sorted by name, the map's order: a job that sorts after every job
      // registered so far goes in at the end without a search.
      auto at = jobs_.empty() || jobs_.rbegin()->first < id ? jobs_.end() : jobs_.lower_bound(id);
      if (at != jobs_.end() && at->first == id) {
        throw std::logic_error("a job with this id is already registered");
      }
      jobs_.emplace_hint(at, std::move(id), std::move(job.State));
    }
  }
  RemoveStaleUploads();
  std::lock_guard lock(mu_);
  return jobs_.size();
}

std::optional<std::vector<EventPtr>> JobOrchestrator::Events(std::string_view id) const {
  auto job = Find(id);
  if (!job) return std::nullopt;
  return job->Log().Snapshot();
}

bool JobOrchestrator::Delete(std::string_view id) {
  auto job = Find(id);
  if (!job) return false;
  {
    std::lock_guard lock(job->Lock());
    auto task = job->Task();
    if (job->Running() || (task && !task->IsSettled())) {
      throw JobRequestException("stop this chat before deleting it");
    }
    const stdfs::path workspace = job->Spec()->Workspace;
    std::error_code error;
    const auto realRoot = stdfs::canonical(config_.JobsRoot, error);
    const auto realParent = stdfs::canonical(workspace.parent_path(), error);
    if (error || realParent != realRoot || workspace.filename().empty() ||
        TypeOf(workspace) != stdfs::file_type::directory) {
      throw JobRequestException("invalid chat workspace");
    }
    RefuseIfElsewhere(*job);
    // The workspace is the agent's: a link it left at the marker's name is removed, never
    // followed, and the marker is written in its place.
    const stdfs::path marker = workspace / ".deleted";
    if (TypeOf(marker) == stdfs::file_type::symlink && ::unlink(marker.c_str()) != 0 &&
        errno != ENOENT) {
      throw JobRequestException("cannot delete this chat: cannot remove the link " +
                                marker.string() + ": " + std::strerror(errno));
    }
    try {
      fs::WriteFileNoFollow(workspace, ".deleted", FormatIso(clock_.UtcNow().ToUtc()),
                            fs::OpenMode::Replace);
    } catch (const std::system_error& failed) {
      throw JobRequestException(std::string("cannot delete this chat: ") + failed.what());
    }
    job->MarkDeleted();
    Unregister(id);
    job->Log().Dispose();
  }
  RaiseJobChanged(job->Id());
  return true;
}

std::optional<stdfs::path> JobOrchestrator::ResolveJobFile(std::string_view id,
                                                           std::string_view relative) const {
  auto job = Find(id);
  if (!job || relative.empty() || relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const stdfs::path asked = stdfs::path(std::string(relative)).lexically_normal();
  if (!Served(asked)) return std::nullopt;
  std::error_code error;
  const auto workspace = stdfs::canonical(job->Spec()->Workspace, error);
  if (error) return std::nullopt;
  // Links resolved: an agent-made link may not lead out of the workspace or its served folders.
  const auto real = stdfs::canonical(workspace / asked, error);
  if (error) return std::nullopt;
  const auto inside = real.lexically_relative(workspace);
  if (!Served(inside) || *inside.begin() == "..") return std::nullopt;
  if (stdfs::status(real, error).type() != stdfs::file_type::regular) return std::nullopt;
  return real;
}

UploadWriter::UploadWriter(fs::UniqueFd uploads, std::string token, std::string name,
                           int64_t limitBytes)
    : uploads_(std::move(uploads)),
      token_(std::move(token)),
      name_(std::move(name)),
      partial_(".part-" + crypto::RandomHex(8)),
      limit_(limitBytes) {
  folder_ = fs::UniqueFd(fs::OpenAtRetry(uploads_.Get(), token_.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_.Valid()) {
    const int error = errno;
    Remove();
    throw std::system_error(error, std::generic_category(), "open upload folder " + token_);
  }
  // A crash mid-copy leaves only a dot name, which ResolveUpload never hands out.
  file_ = fs::UniqueFd(fs::OpenAtRetry(folder_.Get(), partial_.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!file_.Valid()) {
    const int error = errno;
    Remove();
    throw std::system_error(error, std::generic_category(), "create upload " + name_);
  }
}

UploadWriter::~UploadWriter() {
  if (!committed_) Remove();
}

void UploadWriter::Remove() {
  file_.Reset();
  if (folder_.Valid()) {
    // Only what this writer made lives there: its partial file, or the stored one.
    ::unlinkat(folder_.Get(), partial_.c_str(), 0);
    ::unlinkat(folder_.Get(), name_.c_str(), 0);
    folder_.Reset();
  }
  if (uploads_.Valid()) ::unlinkat(uploads_.Get(), token_.c_str(), AT_REMOVEDIR);
}

void UploadWriter::Append(std::string_view piece) {
  if (committed_) throw std::logic_error("upload already stored");
  bytes_ += static_cast<int64_t>(piece.size());
  if (bytes_ > limit_) {
    throw JobRequestException("file larger than " + std::to_string(limit_ / 1048576) + " MB");
  }
  if (!fs::WriteAll(file_.Get(), piece)) {
    throw std::system_error(errno, std::generic_category(), "write upload " + name_);
  }
}

UploadInfo UploadWriter::Commit() {
  if (committed_) throw std::logic_error("upload already stored");
  if (::renameat(folder_.Get(), partial_.c_str(), folder_.Get(), name_.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "store upload " + name_);
  }
  committed_ = true;
  file_.Reset();
  return UploadInfo{.Token = token_, .FileName = name_, .Bytes = bytes_};
}

std::unique_ptr<UploadWriter> JobOrchestrator::BeginUpload(std::string_view fileName,
                                                           int64_t limitBytes) {
  std::string name = UploadFileName(fileName);
  // The jobs root is the user's choice (it may be a link); below it nothing is followed.
  std::error_code ignored;
  stdfs::create_directories(uploadsDir_.parent_path(), ignored);
  fs::UniqueFd uploads = fs::OpenDirectoryNoFollow(
      uploadsDir_.parent_path(), uploadsDir_.filename(), fs::MissingFolders::Create);
  for (int attempt = 0;; ++attempt) {
    std::string token = crypto::RandomHex(32);
    if (::mkdirat(uploads.Get(), token.c_str(), 0755) == 0) {
      return std::make_unique<UploadWriter>(std::move(uploads), std::move(token), std::move(name),
                                            limitBytes);
    }
    if (errno != EEXIST || attempt > 8) {
      throw std::system_error(errno, std::generic_category(),
                              "create " + (uploadsDir_ / token).string());
    }
  }
}

UploadInfo JobOrchestrator::SaveUpload(std::string_view fileName, std::istream& content,
                                       int64_t limitBytes, std::stop_token stop) {
  auto writer = BeginUpload(fileName, limitBytes);
  std::vector<char> buffer(kUploadBufferBytes);
  while (content) {
    if (stop.stop_requested()) throw JobCancelledError();
    content.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(content.gcount());
    if (got == 0) break;
    writer->Append(std::string_view(buffer.data(), got));
  }
  if (content.bad()) {
    throw std::system_error(EIO, std::generic_category(), "read upload " + std::string(fileName));
  }
  return writer->Commit();
}

size_t JobOrchestrator::RemoveStaleUploads() {
  // A link planted as the uploads folder leads elsewhere: nothing there is ours to remove.
  if (TypeOf(uploadsDir_) != stdfs::file_type::directory) return 0;
  std::set<std::string> used;
  {
    std::lock_guard lock(mu_);
    used = usedUploads_;
  }
  for (const auto& job : Jobs()) {
    for (const auto& attachment : job->Spec()->Attachments)
      if (auto token = UploadTokenOf(attachment, uploadsDir_); !token.empty()) used.insert(token);
  }
  const int64_t now = clock_.UtcNow().ToUnixMilliseconds() / 1000;
  size_t removed = 0;
  for (const auto& folder : fs::SortedListing(uploadsDir_)) {
    const std::string token = folder.filename().string();
    if (!IsUploadToken(token) || used.contains(token)) continue;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (now - st.st_mtim.tv_sec <= kStaleUploadSeconds) continue;
    std::error_code error;
    stdfs::remove_all(folder, error);
    if (error) {
      AddLoadProblem(folder.string() + ": cannot remove stale upload: " + error.message());
    } else {
      ++removed;
    }
  }
  return removed;
}

void JobOrchestrator::JoinAllTasks() {
  std::vector<std::pair<Completion<void>, std::jthread>> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& [done, thread] : tasks) {
    if (thread.joinable()) thread.join();
  }
}

void JobOrchestrator::Dispose() {
  if (disposed_.exchange(true)) return;
  services_.Approvals->CancelAll();
  for (const auto& job : Jobs()) {
    if (!job->Running()) continue;
    job->Cancel();
    if (auto run = job->CurrentRun()) run->Cancel();
  }
  JoinAllTasks();
  // Every log is closed, even when one of them fails to write its last text; the first failure is
  // reported once all are closed.
  std::exception_ptr first;
  for (const auto& job : Jobs()) {
    try {
      job->Log().Dispose();
    } catch (const std::exception&) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace wf
