#pragma once

// SkillSync mirrors a remote skills feed (feed_format.h) into a local folder, the last skills root
// of the program.
//
// A pass (Sync) asks for index.json (conditionally, with the stored entity tag, when the local
// copy is complete), fetches the catalog the index names and checks it against the index's
// revision, then downloads the eager files that are missing or changed, with boot bundles when a
// first sync needs many files, and deletes what the feed no longer lists. Every stored byte is
// checked by SHA-256 and size while streaming into a temporary file beside its target; a file
// whose check fails never replaces a good one. Transient HTTP failures (429, 5xx, connection
// errors) are retried with back-off. Lazy files (media left remote by the media mode) are fetched
// on demand by EnsureFile.
//
// Every download has a size cap: the size the feed lists, or a generous fixed cap where it lists
// none; index and catalog are read under caps too, and a download whose server goes quiet ends
// through a low-speed limit. The index address is https, or http to a loopback host; catalog,
// bundle and redirect addresses may use plain http (to a loopback host) only when the index
// address does. A revision other than 16 lower-case hexadecimal digits is an index error.
//
// Threads: every public member may be called from any thread. Passes run one at a time behind a
// gate; EnsureFile runs outside the gate, and concurrent calls for the same file share one
// download. The in-memory state is swapped whole under a lock, so Healthy, LastChecked, Revision
// and EnsureFile always read a consistent state (the one last saved). The HTTP client must
// outlive the SkillSync, and no pass may run while it is destroyed; the destructor stops and joins
// on-demand downloads still running.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/async/completion.h"
#include "base/async/snapshot.h"
#include "base/http/http_client.h"
#include "base/time/date_time.h"
#include "skills/feed_format.h"
#include "skills/lazy_files.h"
#include "skills/sync_state.h"

namespace wf {

// A sync pass or an on-demand wait ended because its stop token was requested.
class SyncCancelledError : public std::runtime_error {
 public:
  SyncCancelledError() : std::runtime_error("skills sync cancelled") {}
};

struct SkillSyncLimits {
  int64_t MaxIndexBytes = 4LL << 20;
  int64_t MaxCatalogBytes = 64LL << 20;
  // A file whose size the feed does not give (an on-demand fetch without a recorded size).
  int64_t MaxUnlistedFileBytes = 2LL << 30;
  // Entries walked per boot bundle; past that the rest of the bundle is ignored.
  int64_t MaxBundleEntries = 100'000;
  // Ends every download whose server goes quiet (by default: no byte for 30 s).
  http::LowSpeedLimit LowSpeed;
  bool operator==(const SkillSyncLimits&) const = default;
};

struct SkillSyncOptions {
  std::string IndexUrl;              // the feed's index.json
  std::filesystem::path LocalRoot;   // created when missing
  http::HttpClient* Http = nullptr;  // shared, not owned; required
  std::string AppVersion;            // compared with the feed's MinAppVersion
  MediaMode Media = MediaMode::LazyVideo;
  int Parallelism = 8;  // clamped to 1..16
  // From this many eager files to fetch on, boot bundles are used (when the index lists any).
  int BundleThreshold = 150;
  SkillSyncLimits Limits;
  // Seams for tests. Backoff: the delay before retrying after attempt n (1-based); default
  // min(1000 * 2^(n-1), 16000) ms plus 0..249 ms at random. Wait: sleeps, returning false when the
  // token was stopped first; default an interruptible sleep. Clock: UTC now; default the system's.
  std::function<std::chrono::milliseconds(int attempt)> Backoff;
  std::function<bool(std::chrono::milliseconds, std::stop_token)> Wait;
  const IClock* Clock = nullptr;
};

class SkillSync {
 public:
  static constexpr int kMaxAttempts = 5;
  static constexpr std::chrono::seconds kMaxRetryDelay{30};

  // Throws std::invalid_argument "skills feed URL must be https (or loopback for testing)" (the
  // argument at fault is the index address) when the index address is missing, not absolute, or
  // neither https nor http to a loopback host. Creates
  // the local root and loads the state; a state of another feed address keeps its skill records
  // but forgets revision, entity tag and check time.
  explicit SkillSync(SkillSyncOptions options);
  ~SkillSync();
  SkillSync(const SkillSync&) = delete;
  SkillSync& operator=(const SkillSync&) = delete;

  // Runs one pass (after the running one, if any). Failures of the feed (HTTP, malformed index or
  // catalog, schema or version gate) and failed files are reported in the result. Throws
  // SyncCancelledError on cancellation, FeedDataError for a catalog listing a slug twice, and
  // passes on any other error (an I/O error writing the state, extracting a bundle entry or
  // deleting a lazy file); the state file is not written then.
  SyncResult Sync(bool force, std::stop_token stop = {});

  // The local path of a synced style's file, fetching it when it is missing or of the wrong size.
  // Nothing when the state does not list the style or file, the path is not safe, or the download
  // fails. The caller's token ends only its own wait (SyncCancelledError); the shared download
  // goes on for other callers.
  std::optional<std::filesystem::path> EnsureFile(std::string_view slug, std::string_view path,
                                                  std::stop_token stop = {});

  const std::filesystem::path& LocalRoot() const { return store_.LocalRoot(); }
  const std::string& FeedUrl() const { return indexUrl_; }
  // The state's revision: empty until a pass stored every file of a feed revision.
  std::string Revision() const;
  std::optional<DateTimeOffset> LastChecked() const;
  // A revision is recorded and the local copy is complete.
  bool Healthy() const;
  // A pass holds the gate.
  bool Running() const { return running_.load(); }
  // The status record with `last` as the last result.
  SyncStatus Status(std::optional<SyncResult> last) const;
  // The status of a program without a sync client.
  static SyncStatus DisabledStatus() { return SyncStatus{}; }

  // True when version a is lower than version b. Each is trimmed, stripped of leading 'v's and of
  // everything from the first '-', then read as two to four dot-separated numbers; false when
  // either cannot be read.
  static bool IsNewer(std::string_view a, std::string_view b);
  // The default back-off before retrying after the given attempt.
  static std::chrono::milliseconds DefaultBackoff(int attempt);
  // The scheme rule of the index address: absolute, and https or http to a loopback host.
  static bool IsAllowedFeedUrl(std::string_view url);
  // The rule of the addresses an index names (catalog, bundles): allowed by the rule above, and
  // plain http only when the index address itself is http. Redirects follow the same rule.
  static bool IsAllowedFeedUrl(std::string_view url, std::string_view indexUrl);

 private:
  struct WorkItem {
    const FeedSkill* Skill;
    const FeedFile* File;
  };
  struct BundleOutcome {
    int64_t Bytes = 0;
    int32_t Files = 0;
  };
  struct SharedDownload {
    Completion<std::optional<std::filesystem::path>> Result;
  };

  struct FetchedIndex {
    FeedIndex Index;
    std::optional<std::string> ETag;
  };
  struct SelectedSkills {
    std::vector<const FeedSkill*> Skills;  // the catalog's styles whose names are safe
    std::unordered_set<std::string> Slugs;
  };
  struct FetchOutcome {
    std::set<std::string> Done;              // DoneKey of every file stored by this pass
    std::unordered_set<std::string> Failed;  // DoneKey of every file that could not be
    std::vector<std::string> Errors;         // "<key>: <reason>", in work order
    int32_t Files = 0;
    int64_t Bytes = 0;
  };

  // One pass, the gate held. Each step below that can end the pass early throws a failure that
  // SyncCore turns into the failed result; cancellation and malformed catalogs go on to the
  // caller.
  SyncResult SyncCore(bool force, std::stop_token stop);
  // The index; nullopt when the server answers that it has not changed.
  std::optional<FetchedIndex> FetchIndex(const SyncState& state, bool force, std::stop_token stop);
  SyncResult RecordNotModified(SyncState state);
  // The schema and the lowest program version the feed needs.
  void CheckGates(const FeedIndex& index) const;
  // The revision we hold is the index's and every file is in place.
  SyncResult RecordUnchanged(SyncState state, const FetchedIndex& fetched);
  // The catalog the index names, its digest matching the index's revision.
  FeedCatalog FetchCatalog(const FeedIndex& index, std::stop_token stop);
  // Throws FeedDataError when a slug is listed twice.
  static SelectedSkills SelectSkills(const FeedCatalog& catalog);
  // Compares the styles with the records: which files to fetch; drops the records of styles that
  // moved category and the lazy files whose content changed, and counts added and updated styles.
  std::vector<WorkItem> PlanFetches(const std::vector<const FeedSkill*>& selected, SyncState& state,
                                    SyncResult& result);
  FetchOutcome FetchFiles(const std::vector<FeedBundle>& bundles, const std::vector<WorkItem>& work,
                          std::stop_token stop);
  // Writes the markers and records of every selected style that has a folder; a file that failed
  // keeps its old record, so the next pass fetches it again.
  void RecordSkills(const std::vector<const FeedSkill*>& selected, const FetchOutcome& outcome,
                    SyncState& state);
  // Deletes the styles the feed no longer lists.
  void DropUnlisted(const std::unordered_set<std::string>& listedSlugs, SyncState& state,
                    SyncResult& result);
  // Sends through the retry rules. Answers 429 and 5xx are retried up to kMaxAttempts; the last
  // answer is returned whatever its status. The body of a 2xx answer goes to onData, and fails
  // with HttpError TooLarge past maxBodyBytes; other bodies are skipped.
  http::HttpResponse Send(const std::function<http::HttpRequest()>& factory, int64_t maxBodyBytes,
                          const std::function<void(std::string_view)>& onData,
                          std::stop_token stop);
  int64_t Download(const FeedSkill& skill, const FeedFile& file, std::stop_token stop);
  BundleOutcome FromBundles(const std::vector<FeedBundle>& bundles,
                            const std::vector<WorkItem>& work, std::set<std::string>& done,
                            std::stop_token stop);
  // Writes `produce`'s bytes to a new temporary file beside target and moves it over target only
  // when size and digest match the file's listing. Returns the byte count.
  int64_t StoreVerified(
      const FeedSkill& skill, const FeedFile& file,
      const std::function<void(const std::function<void(std::string_view)>&)>& produce);
  std::shared_ptr<const SyncState> State() const;
  void Publish(SyncState state);
  void SaveAndPublish(SyncState state);
  DateTimeOffset Now() const;
  std::string NowText() const;
  void WaitOrThrow(std::chrono::milliseconds delay, std::stop_token stop) const;

  const std::string indexUrl_;
  const bool loopbackHttp_;  // the index address is http (to a loopback host)
  std::string baseUrl_;
  http::HttpClient& http_;
  const std::string appVersion_;
  const int parallelism_;
  const int bundleThreshold_;
  const SkillSyncLimits limits_;
  std::function<std::chrono::milliseconds(int)> backoff_;
  std::function<bool(std::chrono::milliseconds, std::stop_token)> wait_;
  const IClock& clock_;
  SyncStore store_;

  Snapshot<SyncState> state_;

  std::mutex gateMu_;
  std::condition_variable_any gateCv_;
  bool gateTaken_ = false;  // guarded by gateMu_
  std::atomic<bool> running_{false};

  std::mutex inflightMu_;
  std::map<std::string, std::shared_ptr<SharedDownload>> inflight_;  // guarded by inflightMu_
  // On-demand fetch threads with their downloads; joined once settled.
  std::vector<std::pair<std::shared_ptr<SharedDownload>, std::jthread>> fetchers_;  // guarded by
                                                                                    // inflightMu_
  std::stop_source shutdown_;
};

}  // namespace wf
