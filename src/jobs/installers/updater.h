#pragma once

// AppUpdater: the one long-lived service that finds a newer release of the program, downloads and
// verifies it, stages it as ready (ready.json in the updates folder), and applies it by swapping
// the program's files and starting the new copy (updater_apply.h).
//
// A check reads the release listing (https only, 1 MiB at most), and when asked to download and a
// newer release exists, fetches its published SHA-256 (4 KiB at most), downloads the archive while
// hashing it (tool_download.h), unpacks it into "<updates>/<version>/files" and writes ready.json.
// Failures end as the status's Error, never as an exception; only a cancellation reaches the
// caller, as UpdateCancelled. While a usable staged update exists the state stays "ready" with that
// update's version, notes and address, whatever a later check found or failed at.
//
// The composition root builds one: {.CurrentVersion = the program's version, .FeedUrl = the
// UpdateFeedUrl setting, .Paths = InstallPaths::ForProcess(), .Http = the download client}.
//
// Threads: every member is safe from any thread. At most one check runs at a time; a check asked
// for while another runs returns the current status at once. Changed handlers run on the thread
// that changed the state (a checking thread, or a download worker for progress), must not block,
// and an exception from one is ignored.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "base/async/change_handlers.h"
#include "base/http/http_client.h"
#include "base/time/date_time.h"
#include "jobs/config/update_records.h"
#include "jobs/installers/tool_download.h"
#include "jobs/installers/updater_apply.h"
#include "jobs/installers/updater_release.h"

namespace wf {

// The release listing used when the setting is blank.
inline constexpr std::string_view kDefaultUpdateFeed =
    "https://api.github.com/repos/wrenfold/wrenfold/releases/latest";

// A check ended by the caller's stop token.
class UpdateCancelled : public std::runtime_error {
 public:
  UpdateCancelled() : std::runtime_error("update check cancelled") {}
};

struct UpdaterOptions {
  std::string CurrentVersion;
  // The UpdateFeedUrl setting: blank means kDefaultUpdateFeed, exactly "off" means no updates.
  std::string FeedUrl;
  InstallPaths Paths;
  http::HttpClient* Http = nullptr;  // the download client; must outlive the updater
  // Lets the listing, digest and archive come over plain http from a loopback host (tests).
  bool AllowLoopbackHttp = false;
  UpdateHostInfo Host;
  const IClock* Clock = nullptr;  // null: the system clock
  int64_t ParallelThreshold = tools::kDefaultParallelThreshold;
};

class AppUpdater {
 public:
  // Restores a staged update newer than the current version: the state starts "ready".
  explicit AppUpdater(UpdaterOptions options);
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // False when the feed is "off".
  bool Enabled() const { return !feed_.empty(); }
  const std::string& FeedUrl() const { return feed_; }
  const InstallPaths& Paths() const { return options_.Paths; }

  // A snapshot of the state; Blocker is asked afresh. Never blocks on a check.
  UpdateStatus Status() const;
  // Why this installation cannot update itself, or nullopt.
  std::optional<std::string> Blocker() const;

  // Changed: raised on every state change and about every 2,000,000 bytes of download progress.
  int Subscribe(std::function<void()> handler) { return changed_.Subscribe(std::move(handler)); }
  void Unsubscribe(int handle) { changed_.Unsubscribe(handle); }

  // Reads the listing and, when `download` is set and a newer release exists, downloads, verifies
  // and stages it. Returns the status at the end. Throws UpdateCancelled when `stop` ended it (the
  // state is then "idle", or "ready" while a staged update exists).
  UpdateStatus Check(bool download, std::stop_token stop = {});

  // Applies the staged update: starts this program again with `arguments` (the program's own,
  // without the program path) and --after-update, and the fresh start's hook swaps the files and
  // watches the new copy (updater_apply.h), so a new copy that cannot run is undone by a program
  // that can. Nullopt on success, after which the caller ends this process; else the reason: a
  // blocker, "no downloaded update", "staged update is incomplete" or the restart's failure.
  // Changes no state.
  std::optional<std::string> ApplyAndRestart(const std::vector<std::string>& arguments);

  // Called once the server is up: keeps an update on trial (see ConfirmUpdateStarted). Undone
  // means the old program is being put back and this process must end.
  StartConfirmation ConfirmStarted() const;

  // True when `latest` (leading "v" letters removed) is a newer version than `current`.
  static bool IsNewer(std::string_view current, const std::optional<std::string>& latest);

 private:
  // Transient states (checking, downloading, verifying) are shown as they are; a final one is
  // where a check ends.
  enum class Outcome { Transient, Final };

  // ready.json when it names a version newer than this one whose executable is in place.
  std::optional<UpdateReady> UsableStaged() const;
  // A GET of a small document (listing, digest) capped at `cap` bytes.
  http::HttpRequest SmallRequest(const std::string& url, int64_t cap) const;
  void Run(bool download, std::stop_token stop);
  void Stage(const ReleaseListing& listing, const std::string& latest, std::stop_token stop);
  void Fail(const std::string& message);
  // Sets the state and raises Changed. A final state gives way to "ready" (with the staged
  // update's version, notes and address) while a usable staged update exists.
  void SetState(const std::string& state, Outcome outcome);
  void OnBytes(int64_t bytes);

  UpdaterOptions options_;
  std::string feed_;
  const IClock& clock_;

  std::atomic_flag checking_;  // the check gate
  // Held by an apply, and by a check while it deletes staging folders and writes ready.json, so a
  // check never removes the files an apply is copying.
  std::mutex stagingMu_;

  mutable std::mutex mu_;
  std::string state_ = "idle";            // guarded by mu_
  std::optional<std::string> latest_;     // guarded by mu_
  std::optional<std::string> notes_;      // guarded by mu_
  std::optional<std::string> url_;        // guarded by mu_
  std::optional<std::string> error_;      // guarded by mu_
  std::optional<std::string> checkedAt_;  // guarded by mu_
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> lastReport_{0};

  ChangeHandlers changed_;
};

}  // namespace wf
