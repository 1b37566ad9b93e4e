/*
 * Carries a release from listing to staged folder: Check lets one caller through the gate, Run
 * fetches and compares the listing, and Stage downloads, verifies and unpacks the archive. The
 * in-memory state under mu_ is what Status shows, while ready.json on disk decides whether an
 * update counts as staged, so it is read again at each final state and before an apply. Every
 * state change goes through SetState, apart from the constructor's and Check's own first step.
 * ApplyAndRestart replaces no files itself; it starts the program again, and the fresh process
 * does the swap.
 */
#include "jobs/installers/updater.h"

#include <sys/stat.h>

#include <exception>
#include <system_error>

#include "base/archive/unpacker.h"
#include "base/fs/fs.h"
#include "base/http/url.h"
#include "base/text/text.h"

namespace wf {

namespace stdfs = std::filesystem;

namespace {

constexpr int64_t kListingCap = 1024 * 1024;
constexpr int64_t kDigestCap = 4096;
constexpr int64_t kProgressStep = 2'000'000;

// Makes a path independent of later changes of the working directory. An empty path stays empty
// instead of being resolved.
stdfs::path Full(const stdfs::path& p) {
  return p.empty() ? p : stdfs::absolute(p).lexically_normal();
}

// lstat does not follow links, so a symbolic link under the program's name does not count as a
// regular file.
bool IsRegularFile(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

AppUpdater::AppUpdater(UpdaterOptions options)
    : options_(std::move(options)),
      clock_(options_.Clock != nullptr ? *options_.Clock : SystemClock::Instance()) {
  // The parameter has been moved from by now, so only options_ may be read here and in the clock_
  // initialiser, which relies on options_ being declared first.
  options_.Paths.BaseFolder = Full(options_.Paths.BaseFolder);
  options_.Paths.UpdatesRoot = Full(options_.Paths.UpdatesRoot);
  if (options_.FeedUrl == "off") {
    feed_.clear();
  } else if (text::IsNullOrWhiteSpace(options_.FeedUrl)) {
    feed_ = std::string(kDefaultUpdateFeed);
  } else {
    feed_ = std::string(text::Trim(options_.FeedUrl));
  }
  // Enabled() looks at feed_, so this test has to follow the choice of feed. With updates off, a
  // null client is accepted.
  if (Enabled() && options_.Http == nullptr)
    throw std::invalid_argument("the updater needs an HTTP client");
  if (auto staged = UsableStaged()) {
    state_ = "ready";
    latest_ = staged->Version;
    notes_ = staged->Notes;
    url_ = staged->Url;
  }
}

// Without a latest version the answer is false. For example, current "1.2.0" against "v1.3.0"
// compares 1.2.0 with 1.3.0 and gives true.
bool AppUpdater::IsNewer(std::string_view current, const std::optional<std::string>& latest) {
  return latest && UpdateChecker::IsNewer(current, VersionFromTag(*latest));
}

// Dereferences the client, so it may only be called with updates enabled; Check returns before Run
// otherwise.
http::HttpRequest AppUpdater::SmallRequest(const std::string& url, int64_t cap) const {
  http::HttpRequest request{
      .Url = url,
      .MaxBodyBytes = cap,
      // A server that goes quiet must not hold the check gate for ever, even
      // on a client whose time limit ends with the headers.
      .LowSpeed = options_.Http->Options().LowSpeed.value_or(http::LowSpeedLimit{}),
      .AllowLoopbackHttp = options_.AllowLoopbackHttp};
  request.Headers.Set("User-Agent", "Wrenfold/" + options_.CurrentVersion);
  return request;
}

// Asks the disk on each call. Once 1.3.0 is running, a leftover ready.json for 1.3.0 is no longer
// newer and is ignored.
std::optional<UpdateReady> AppUpdater::UsableStaged() const {
  auto ready = ReadyFile::Read(options_.Paths.UpdatesRoot);
  if (!ready || !IsNewer(options_.CurrentVersion, ready->Version) ||
      !IsRegularFile(stdfs::path(ready->Dir) / kProgramFileName)) {
    return std::nullopt;
  }
  return ready;
}

UpdateStatus AppUpdater::Status() const {
  UpdateStatus status;
  {
    std::lock_guard lock(mu_);
    status = {.Current = options_.CurrentVersion,
              .Latest = latest_,
              .State = state_,
              .Notes = notes_,
              .Url = url_,
              .Error = error_,
              .CheckedAt = checkedAt_};
  }
  // The counters are read outside the lock, so they can be slightly ahead of the copied state.
  status.Received = received_.load();
  status.Total = total_.load();
  status.Ready = status.State == "ready";
  status.Blocker = Blocker();
  // A note about an undone 1.3.0 is shown while 1.2.0 runs and disappears once 1.3.0 or later
  // does.
  if (auto undone = ReadUndone(options_.Paths.UpdatesRoot);
      undone && IsNewer(options_.CurrentVersion, undone->Version)) {
    status.Undone = undone->Version + ": " + undone->Reason;
  }
  return status;
}

std::optional<std::string> AppUpdater::Blocker() const {
  return UpdateBlocker(options_.Paths.BaseFolder, options_.Host);
}

void AppUpdater::SetState(const std::string& state, Outcome outcome) {
  std::optional<UpdateReady> staged;
  // The disk is read before mu_ is taken, so Status is not held up by it. "ready" needs no lookup,
  // because Run and Stage pass it only with the staged version already in latest_.
  if (outcome == Outcome::Final && state != "ready") staged = UsableStaged();
  {
    std::lock_guard lock(mu_);
    if (staged) {
      state_ = "ready";
      latest_ = staged->Version;
      notes_ = staged->Notes;
      url_ = staged->Url;
    } else {
      state_ = state;
    }
  }
  // Raised after the lock is released: a handler that calls Status takes mu_ itself and would
  // deadlock otherwise.
  changed_.Raise();
}

// The message is stored before the state changes, so handlers see both together. It stays in the
// status even when SetState turns "error" into "ready".
void AppUpdater::Fail(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    error_ = message;
  }
  SetState("error", Outcome::Final);
}

UpdateStatus AppUpdater::Check(bool download, std::stop_token stop) {
  if (!Enabled()) return Status();
  // A true result means another check owns the flag, so the Gate that clears it is created only
  // after this return.
  if (checking_.test_and_set()) return Status();
  struct Gate {
    std::atomic_flag& Flag;
    ~Gate() { Flag.clear(); }
  } gate{checking_};
  {
    std::lock_guard lock(mu_);
    error_.reset();
    if (state_ != "ready") state_ = "checking";
  }
  changed_.Raise();
  bool cancelled = false;
  try {
    Run(download, stop);
  } catch (const archive::UnpackCancelled&) {
    cancelled = true;
  } catch (const http::HttpError& e) {
    // A stop can surface as another kind of HTTP error, so the token is asked too; a cancelled
    // check then leaves no error text.
    cancelled = e.Kind() == http::HttpErrorKind::Cancelled || stop.stop_requested();
    if (!cancelled) Fail(e.what());
  } catch (const std::exception& e) {
    cancelled = stop.stop_requested();
    if (!cancelled) Fail(e.what());
  }
  if (cancelled) {
    SetState("idle", Outcome::Final);
    throw UpdateCancelled();
  }
  return Status();
}

void AppUpdater::Run(bool download, std::stop_token stop) {
  if (!http::IsPermittedUrl(feed_, options_.AllowLoopbackHttp))
    throw ReleaseError("release check: the feed address is not https");
  http::HttpRequest request = SmallRequest(feed_, kListingCap);
  request.Headers.Set("Accept", "application/vnd.github+json");
  const http::HttpResponse response = options_.Http->Send(request, stop);
  {
    std::lock_guard lock(mu_);
    // Set for any HTTP answer, including an error status. A request that throws leaves the
    // previous time in place.
    checkedAt_ = Format(clock_.UtcNow().ToUtc(), "yyyy-MM-dd'T'HH:mm:ss.fffffff'Z'");
  }
  if (!http::IsSuccessStatus(response.Status))
    throw ReleaseError("release check: HTTP " + std::to_string(response.Status));
  const ReleaseListing listing = ParseReleaseListing(response.Body);
  const std::string latest = VersionFromTag(listing.Tag);
  {
    std::lock_guard lock(mu_);
    latest_ = latest;
    notes_ = listing.Body.value_or("");
    url_ = listing.HtmlUrl;
  }
  if (!IsNewer(options_.CurrentVersion, latest)) return SetState("current", Outcome::Final);
  // Comes before the download test, so a version already staged is not fetched twice. With 1.3.0
  // staged and 1.4.0 listed but no download asked for, "available" below gives way to "ready" and
  // latest_ goes back to 1.3.0.
  if (auto staged = UsableStaged(); staged && staged->Version == latest)
    return SetState("ready", Outcome::Final);
  if (!download) return SetState("available", Outcome::Final);
  // A release that was installed and undone is not fetched again on its own.
  if (auto undone = ReadUndone(options_.Paths.UpdatesRoot); undone && undone->Version == latest)
    return SetState("available", Outcome::Final);
  Stage(listing, latest, stop);
}

void AppUpdater::Stage(const ReleaseListing& listing, const std::string& latest,
                       std::stop_token stop) {
  // Nothing is written before the release has shown it can be staged and verified.
  if (!IsSafeVersionFolder(latest))
    throw ReleaseError("release " + listing.Tag + " has a version that cannot name a folder");
  const std::string name = ReleaseArchiveName(latest);
  const ReleaseAsset* archive = listing.Find(name);
  if (archive == nullptr) throw ReleaseError("release " + listing.Tag + " has no " + name);
  const ReleaseAsset* digestFile = listing.Find(name + ".sha256");
  if (digestFile == nullptr) {
    throw ReleaseError("release " + listing.Tag + " has no " + name +
                       ".sha256; not installing an unverified download");
  }
  if (!http::IsPermittedUrl(archive->Url, options_.AllowLoopbackHttp) ||
      !http::IsPermittedUrl(digestFile->Url, options_.AllowLoopbackHttp)) {
    throw ReleaseError("download URL is not https");
  }
  const http::HttpResponse digestAnswer =
      options_.Http->Send(SmallRequest(digestFile->Url, kDigestCap), stop);
  http::EnsureSuccess(digestAnswer);
  const auto expected = ParseDigestFile(digestAnswer.Body);
  if (!expected) throw ReleaseError("the .sha256 file is not a SHA-256 hash");

  const stdfs::path& root = options_.Paths.UpdatesRoot;
  const stdfs::path staging = root / latest;
  // Leftovers of an interrupted attempt at this version would otherwise mix with the new files.
  stdfs::remove_all(staging);
  stdfs::create_directories(staging);
  const stdfs::path archiveFile = staging / name;

  // The listing's size stands in until the download reports a positive total.
  total_ = archive->Size;
  received_ = 0;
  lastReport_ = 0;
  SetState("downloading", Outcome::Transient);
  const tools::DownloadResult result = tools::Download(
      *options_.Http, archive->Url, archiveFile, {.ParallelThreshold = options_.ParallelThreshold},
      {.OnTotal =
           [this](int64_t total) {
             if (total > 0) total_ = total;
           },
       .OnRestart =
           [this] {
             received_ = 0;
             // Must be reset with received_: if it stayed at 50,000,000, no progress would be
             // raised until the restarted download had passed 52,000,000.
             lastReport_ = 0;
           },
       .OnBytes = [this](int64_t bytes) { OnBytes(bytes); }},
      stop);
  SetState("verifying", Outcome::Transient);
  // The digest is compared before anything is unpacked, so the contents of a mismatched archive
  // are never extracted.
  if (result.Sha256 != *expected) {
    stdfs::remove_all(staging);
    throw ReleaseError("SHA-256 mismatch (got " + result.Sha256.substr(0, 12) +
                       "\u2026, release says " + expected->substr(0, 12) +
                       "\u2026); download discarded");
  }
  const stdfs::path files = staging / "files";
  ExtractRelease(archiveFile, files, stop);
  stdfs::remove(archiveFile);
  const stdfs::path program = files / kProgramFileName;
  if (!IsRegularFile(program)) {
    stdfs::remove_all(staging);
    throw ReleaseError("the release zip has no " + std::string(kProgramFileName));
  }
  // A zip made elsewhere may not carry the execute bits.
  stdfs::permissions(
      program, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
      stdfs::perm_options::add);
  {
    std::lock_guard lock(stagingMu_);
    for (const stdfs::path& entry : fs::SortedListing(root)) {
      std::error_code ec;
      // Plain files such as ready.json are kept, and so are links to folders, because
      // symlink_status does not follow them.
      if (entry == staging || !stdfs::is_directory(stdfs::symlink_status(entry, ec))) continue;
      stdfs::remove_all(entry, ec);  // a folder in use is left for the next staging
    }
    // Written last, once the program file is in place. If the work stops before this, an older
    // ready.json may name a deleted folder, which UsableStaged rejects.
    ReadyFile::Write(root, {.Version = latest,
                            .Notes = listing.Body.value_or(""),
                            .Url = listing.HtmlUrl.value_or(""),
                            .Dir = files.string()});
  }
  SetState("ready", Outcome::Final);
}

// Download workers may call this at the same time; the exchange lets only one of those that saw
// the same last report raise Changed. From 0, exactly 2,000,000 bytes raise nothing, while
// 2,000,001 do and become the new mark.
void AppUpdater::OnBytes(int64_t bytes) {
  const int64_t received = received_ += bytes;
  int64_t last = lastReport_.load();
  if (received - last > kProgressStep && lastReport_.compare_exchange_strong(last, received))
    changed_.Raise();
}

// Repeats the tests of UsableStaged one by one so that each failure gets its own reason. The lock
// is held until the new process has been started.
std::optional<std::string> AppUpdater::ApplyAndRestart(const std::vector<std::string>& arguments) {
  if (auto blocker = Blocker()) return blocker;
  std::lock_guard lock(stagingMu_);
  const auto ready = ReadyFile::Read(options_.Paths.UpdatesRoot);
  if (!ready || !IsNewer(options_.CurrentVersion, ready->Version)) return "no downloaded update";
  if (!IsRegularFile(stdfs::path(ready->Dir) / kProgramFileName))
    return "staged update is incomplete";
  return RestartProgram(options_.Paths.BaseFolder, arguments);
}

// Works from the trial record on disk, not from state_, so it also applies when the feed is off.
StartConfirmation AppUpdater::ConfirmStarted() const {
  return ConfirmUpdateStarted(options_.Paths, options_.CurrentVersion);
}

}  // namespace wf
