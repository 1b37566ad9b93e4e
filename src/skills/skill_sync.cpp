#include "skills/skill_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/async/stop.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/http/http_date.h"
#include "base/http/url.h"
#include "base/text/text.h"
#include "skills/feed_zip.h"

namespace wf {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kUrlRuleMessage =
    "skills feed URL must be https (or loopback for testing)";
constexpr size_t kWriteBuffer = 81920;
constexpr int kMaxBundleDownloads = 6;

const std::string& CheckedIndexUrl(const std::string& url) {
  if (!SkillSync::IsAllowedFeedUrl(url)) {
    throw std::invalid_argument(std::string(kUrlRuleMessage));
  }
  return url;
}

// The form CatalogRevision gives: 16 lower-case hexadecimal digits.
bool IsRevision(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return text::IsAsciiDigit(c) || (c >= 'a' && c <= 'f');
         });
}

http::HttpClient& CheckedClient(http::HttpClient* client) {
  if (client == nullptr) throw std::invalid_argument("SkillSync needs an HTTP client");
  return *client;
}

// Percent-encodes everything outside the unreserved characters (letters, digits, "-._~").
std::string EscapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    if (text::IsAsciiLetter(c) || text::IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string DoneKey(const FeedSkill& skill, const FeedFile& file) {
  return skill.Slug + "/" + file.Path;
}

std::string EntryKey(const FeedSkill& skill, const FeedFile& file) {
  return skill.Category + "/" + skill.Slug + "/" + file.Path;
}

// A file counts as in place when it is a regular file of the given length.
bool InPlace(const stdfs::path& file, int64_t size) {
  std::error_code ec;
  if (!stdfs::is_regular_file(file, ec)) return false;
  const auto length = stdfs::file_size(file, ec);
  return !ec && static_cast<int64_t>(length) == size;
}

// Writes whole blocks to a descriptor through a buffer of kWriteBuffer bytes.
class BufferedFile {
 public:
  BufferedFile(int fd, const stdfs::path& name) : fd_(fd), name_(name) {
    buffer_.reserve(kWriteBuffer);
  }
  void Write(std::string_view data) {
    if (buffer_.size() + data.size() > kWriteBuffer) Flush();
    if (data.size() >= kWriteBuffer) {
      WriteAll(data);
    } else {
      buffer_.append(data);
    }
  }
  void Flush() {
    WriteAll(buffer_);
    buffer_.clear();
  }

 private:
  void WriteAll(std::string_view data) {
    if (!fs::WriteAll(fd_, data)) {
      throw std::system_error(errno, std::generic_category(), "write " + name_.string());
    }
  }
  int fd_;
  const stdfs::path& name_;
  std::string buffer_;
};

// Runs fn(i, token) for every i below count on at most `workers` threads. The first exception
// that escapes fn stops the other workers (through the token) and is rethrown after all ended.
template <class F>
void RunParallel(size_t count, int workers, std::stop_token stop, F&& fn) {
  if (count == 0) return;
  LinkedStopSource linked{stop};
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr fatal;
  {
    std::vector<std::jthread> threads;
    const size_t n = std::min(count, static_cast<size_t>(std::max(workers, 1)));
    for (size_t t = 0; t < n; ++t) {
      threads.emplace_back([&] {
        for (;;) {
          const size_t i = next.fetch_add(1);
          if (i >= count || linked.StopRequested()) return;
          try {
            fn(i, linked.Token());
          } catch (...) {
            std::lock_guard lock(mu);
            if (!fatal) fatal = std::current_exception();
            linked.RequestStop();
          }
        }
      });
    }
  }
  if (stop.stop_requested()) throw SyncCancelledError();
  if (fatal) std::rethrow_exception(fatal);
}

// A step's reason to end the pass; SyncCore turns it into the failed result.
struct PassFailed {
  std::string Message;
};

// A body sink that appends to `into`.
std::function<void(std::string_view)> AppendTo(std::string& into) {
  return [&into](std::string_view data) { into.append(data); };
}

// Runs a step that reads a feed document: a transfer, JSON or feed-data failure ends the pass as
// "<what>: <reason>".
template <class Step>
auto ReadingFeedDocument(std::string_view what, Step&& step) {
  const auto failed = [what](const std::exception& e) {
    return PassFailed{std::string(what) + ": " + e.what()};
  };
  try {
    return step();
  } catch (const SyncCancelledError&) {
    throw;
  } catch (const http::HttpError& e) {
    throw failed(e);
  } catch (const json::JsonException& e) {
    throw failed(e);
  } catch (const json::TypeException& e) {
    throw failed(e);
  } catch (const FeedDataError& e) {
    throw failed(e);
  }
}

// Removes a folder with everything in it when the scope ends; errors ignored.
struct RemoveTreeOnExit {
  stdfs::path Dir;
  ~RemoveTreeOnExit() {
    std::error_code ignored;
    stdfs::remove_all(Dir, ignored);
  }
};

}  // namespace

// ---- Construction and properties ---------------------------------------------------------------

SkillSync::SkillSync(SkillSyncOptions options)
    : indexUrl_(CheckedIndexUrl(options.IndexUrl)),
      loopbackHttp_(http::ParseUrl(indexUrl_)->Scheme == "http"),
      http_(CheckedClient(options.Http)),
      appVersion_(std::move(options.AppVersion)),
      parallelism_(std::clamp(options.Parallelism, 1, 16)),
      bundleThreshold_(options.BundleThreshold),
      limits_(options.Limits),
      backoff_(options.Backoff ? std::move(options.Backoff) : &SkillSync::DefaultBackoff),
      wait_(options.Wait ? std::move(options.Wait)
                         : [](std::chrono::milliseconds delay,
                              std::stop_token stop) { return SleepFor(delay, std::move(stop)); }),
      clock_(options.Clock != nullptr ? *options.Clock : SystemClock::Instance()),
      store_(options.LocalRoot, options.Media) {
  baseUrl_ = http::ResolveUrl(indexUrl_, "./").value_or(indexUrl_);
  stdfs::create_directories(store_.LocalRoot());
  SyncState state = store_.LoadState();
  if (state.FeedUrl != indexUrl_) {
    // Another feed: what is on disk is still described by the skill records, but nothing else of
    // the old feed applies.
    SyncState fresh;
    fresh.FeedUrl = indexUrl_;
    fresh.Skills = std::move(state.Skills);
    state = std::move(fresh);
  }
  state_.Set(std::move(state));
}

SkillSync::~SkillSync() {
  shutdown_.request_stop();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(inflightMu_);
    for (auto& [shared, thread] : fetchers_)
      threads.push_back(std::move(thread));
    fetchers_.clear();
  }
  threads.clear();  // joins; the fetchers need inflightMu_ to finish
}

std::shared_ptr<const SyncState> SkillSync::State() const {
  return state_.Get();
}

void SkillSync::Publish(SyncState state) {
  state_.Set(std::move(state));
}

void SkillSync::SaveAndPublish(SyncState state) {
  store_.SaveState(state);
  Publish(std::move(state));
}

std::string SkillSync::Revision() const {
  return State()->Revision;
}

std::optional<DateTimeOffset> SkillSync::LastChecked() const {
  auto state = State();
  if (!state->CheckedAt) return std::nullopt;
  return ParseIso(*state->CheckedAt);
}

bool SkillSync::Healthy() const {
  auto state = State();
  return !state->Revision.empty() && store_.LocalCopyComplete(*state);
}

SyncStatus SkillSync::Status(std::optional<SyncResult> last) const {
  SyncStatus status;
  status.Enabled = true;
  status.FeedUrl = indexUrl_;
  status.LocalRoot = LocalRoot().string();
  status.Revision = Revision();
  if (auto checked = LastChecked()) {
    status.LastChecked = Format(*checked, "yyyy-MM-dd'T'HH:mm:ss.fffffffzzz");
  }
  status.Running = Running();
  status.Last = std::move(last);
  return status;
}

DateTimeOffset SkillSync::Now() const {
  return clock_.UtcNow();
}

std::string SkillSync::NowText() const {
  return feed::FormatUtcRoundTrip(Now());
}

void SkillSync::WaitOrThrow(std::chrono::milliseconds delay, std::stop_token stop) const {
  if (stop.stop_requested() || !wait_(delay, stop) || stop.stop_requested()) {
    throw SyncCancelledError();
  }
}

// ---- Rules -------------------------------------------------------------------------------------

bool SkillSync::IsAllowedFeedUrl(std::string_view url) {
  auto parts = http::ParseUrl(url);
  if (!parts || parts->Host.empty()) return false;
  return parts->Scheme == "https" || (parts->Scheme == "http" && http::IsLoopbackHost(parts->Host));
}

bool SkillSync::IsAllowedFeedUrl(std::string_view url, std::string_view indexUrl) {
  if (!IsAllowedFeedUrl(url) || !IsAllowedFeedUrl(indexUrl)) return false;
  return http::ParseUrl(url)->Scheme == "https" || http::ParseUrl(indexUrl)->Scheme == "http";
}

bool SkillSync::IsNewer(std::string_view a, std::string_view b) {
  auto read = [](std::string_view v) {
    v = text::Trim(v);
    while (v.starts_with('v'))
      v.remove_prefix(1);
    v = v.substr(0, v.find('-'));
    return feed::ParseVersion(v);
  };
  auto x = read(a);
  auto y = read(b);
  return x && y && feed::CompareVersions(*x, *y) < 0;
}

std::chrono::milliseconds SkillSync::DefaultBackoff(int attempt) {
  thread_local std::mt19937 random{std::random_device{}()};
  const int shift = std::clamp(attempt - 1, 0, 5);
  const int64_t base = std::min<int64_t>(1000LL << shift, 16000);
  return std::chrono::milliseconds(base + std::uniform_int_distribution<int>(0, 249)(random));
}

// ---- Sending -----------------------------------------------------------------------------------

http::HttpResponse SkillSync::Send(const std::function<http::HttpRequest()>& factory,
                                   int64_t maxBodyBytes,
                                   const std::function<void(std::string_view)>& onData,
                                   std::stop_token stop) {
  // The cap applies to the body of a successful answer only; the client's own cap would also
  // refuse a long error page before its status could be retried or reported.
  auto tooLarge = [maxBodyBytes](int64_t size) {
    return http::HttpError(http::HttpErrorKind::TooLarge,
                           "response body of " + std::to_string(size) +
                               " bytes exceeds the limit of " + std::to_string(maxBodyBytes) +
                               " bytes");
  };
  for (int attempt = 1;; ++attempt) {
    http::HttpRequest request = factory();
    // Plain http (to loopback hosts only) for a test feed served that way; an https feed, and
    // every redirect from it, stays on https.
    request.AllowLoopbackHttp = loopbackHttp_;
    request.LowSpeed = limits_.LowSpeed;
    bool headSeen = false;
    bool retry = false;
    http::HttpStreamHandlers handlers;
    handlers.OnHead = [&](const http::HttpResponse& head) {
      headSeen = true;
      if ((head.Status == 429 || head.Status >= 500) && attempt < kMaxAttempts) {
        retry = true;
        return http::BodyAction::Skip;
      }
      if (!http::IsSuccessStatus(head.Status)) return http::BodyAction::Skip;
      if (head.ContentLength && *head.ContentLength > maxBodyBytes) {
        throw tooLarge(*head.ContentLength);
      }
      return http::BodyAction::Read;
    };
    int64_t received = 0;
    handlers.OnData = [&](std::string_view data) {
      received += static_cast<int64_t>(data.size());
      if (received > maxBodyBytes) throw tooLarge(received);
      onData(data);
    };
    http::HttpResponse response;
    try {
      response = http_.Stream(request, handlers, stop);
    } catch (const http::HttpError& e) {
      if (e.Kind() == http::HttpErrorKind::Cancelled || stop.stop_requested()) {
        throw SyncCancelledError();
      }
      // Only failures before an answer are retried here: once a body is being read, the caller
      // owns the failure (a half-read file is never resumed blindly).
      if (e.Kind() == http::HttpErrorKind::Connection && !headSeen && attempt < kMaxAttempts) {
        WaitOrThrow(backoff_(attempt), stop);
        continue;
      }
      throw;
    }
    if (!retry) return response;

    std::optional<std::chrono::milliseconds> delay;
    if (auto retryAfter = response.Headers.Get("Retry-After")) {
      delay = http::ParseRetryAfter(*retryAfter, Now());
    }
    std::chrono::milliseconds wait = delay ? *delay : backoff_(attempt);
    wait =
        std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0), kMaxRetryDelay);
    WaitOrThrow(wait, stop);
  }
}

// ---- Storing verified files --------------------------------------------------------------------

int64_t SkillSync::StoreVerified(
    const FeedSkill& skill, const FeedFile& file,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
  const stdfs::path target = store_.FilePath(skill, file.Path);
  stdfs::create_directories(target.parent_path());
  const stdfs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                                   crypto::RandomHex(8) + ".part");
  fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.Valid()) throw std::system_error(errno, std::generic_category(), "open " + temp.string());
  struct RemoveOnExit {
    const stdfs::path& Path;
    ~RemoveOnExit() { SyncStore::TryDelete(Path); }
  } cleanup{temp};

  crypto::Sha256 hash;
  int64_t count = 0;
  BufferedFile out(fd.Get(), temp);
  produce([&](std::string_view data) {
    hash.Update(data);
    out.Write(data);
    count += static_cast<int64_t>(data.size());
  });
  out.Flush();
  if (::close(fd.Release()) != 0) {
    throw std::system_error(errno, std::generic_category(), "close " + temp.string());
  }
  const std::string digest = hash.FinishHex();
  if (digest != file.Sha256) {
    throw FeedDataError("sha256 mismatch (got " + digest.substr(0, 12) + ", want " +
                        file.Sha256.substr(0, 12) + ")");
  }
  if (file.Size >= 0 && count != file.Size) {
    throw FeedDataError("size mismatch (got " + std::to_string(count) + ", want " +
                        std::to_string(file.Size) + ")");
  }
  stdfs::rename(temp, target);
  return count;
}

int64_t SkillSync::Download(const FeedSkill& skill, const FeedFile& file, std::stop_token stop) {
  std::string relative =
      "skills/" + EscapeSegment(skill.Category) + "/" + EscapeSegment(skill.Slug) + "/";
  bool first = true;
  for (std::string_view segment : text::Split(file.Path, '/')) {
    if (!first) relative += '/';
    relative += EscapeSegment(segment);
    first = false;
  }
  relative += "?v=" + file.Sha256.substr(0, 12);
  const std::string url = http::ResolveUrl(baseUrl_, relative).value_or(baseUrl_ + relative);
  const int64_t cap = file.Size >= 0 ? file.Size : limits_.MaxUnlistedFileBytes;

  return StoreVerified(skill, file, [&](const std::function<void(std::string_view)>& sink) {
    http::HttpResponse response = Send(
        [&] {
          http::HttpRequest request;
          request.Url = url;
          return request;
        },
        cap, sink, stop);
    http::EnsureSuccess(response);
  });
}

// ---- Boot bundles ------------------------------------------------------------------------------

SkillSync::BundleOutcome SkillSync::FromBundles(const std::vector<FeedBundle>& bundles,
                                                const std::vector<WorkItem>& work,
                                                std::set<std::string>& done, std::stop_token stop) {
  const stdfs::path bundleDir = store_.BundleDir();
  RemoveTreeOnExit cleanup{bundleDir};
  stdfs::create_directories(bundleDir);

  std::unordered_map<std::string, const WorkItem*> byEntry;
  for (const WorkItem& item : work)
    byEntry.emplace(EntryKey(*item.Skill, *item.File), &item);

  struct Candidate {
    const FeedBundle* Bundle;
    std::string Url;
    stdfs::path Destination;
  };
  std::vector<Candidate> candidates;
  std::unordered_set<std::string> names;
  for (const FeedBundle& bundle : bundles) {
    if (!feed::SafeBundleName(bundle.Name) || bundle.Sha256.size() != 64 || bundle.Size < 0) {
      continue;
    }
    // Two downloads into one file would spoil each other.
    if (!names.insert(bundle.Name).second) continue;
    auto url = http::ResolveUrl(baseUrl_, bundle.Name);
    if (!url || !IsAllowedFeedUrl(*url, indexUrl_)) continue;
    candidates.push_back({&bundle, *url, bundleDir / stdfs::path(bundle.Name).filename()});
  }

  BundleOutcome outcome;
  std::atomic<int64_t> bytes{0};
  std::vector<char> good(candidates.size(), 0);
  RunParallel(
      candidates.size(), std::min(parallelism_, kMaxBundleDownloads), stop,
      [&](size_t i, std::stop_token token) {
        const Candidate& c = candidates[i];
        try {
          fs::UniqueFd fd(::open(c.Destination.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
          if (!fd.Valid()) {
            throw std::system_error(errno, std::generic_category(),
                                    "open " + c.Destination.string());
          }
          crypto::Sha256 hash;
          int64_t length = 0;
          BufferedFile out(fd.Get(), c.Destination);
          http::HttpResponse response = Send(
              [&] {
                http::HttpRequest request;
                request.Url = c.Url;
                return request;
              },
              c.Bundle->Size,
              [&](std::string_view data) {
                hash.Update(data);
                out.Write(data);
                length += static_cast<int64_t>(data.size());
              },
              token);
          out.Flush();
          fd.Reset();
          if (http::IsSuccessStatus(response.Status) && length == c.Bundle->Size &&
              hash.FinishHex() == c.Bundle->Sha256) {
            bytes += c.Bundle->Size;
            good[i] = 1;
            return;
          }
        } catch (const SyncCancelledError&) {
          throw;
        } catch (const http::HttpError&) {
        } catch (const std::system_error&) {
        }
        // A bundle only speeds things up: whatever it would have held is fetched singly.
        SyncStore::TryDelete(c.Destination);
      });
  outcome.Bytes = bytes.load();

  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!good[i]) continue;
    std::optional<feed::FeedZipReader> reader;
    try {
      reader.emplace(candidates[i].Destination);
    } catch (const FeedDataError&) {
      continue;  // verified against the index yet unreadable: its files come singly
    }
    feed::ZipEntryInfo entry;
    int64_t walked = 0;
    for (;;) {
      if (stop.stop_requested()) throw SyncCancelledError();
      try {
        if (!reader->Next(entry)) break;
      } catch (const FeedDataError&) {
        break;
      }
      if (++walked > limits_.MaxBundleEntries) break;
      if (!entry.IsRegularFile || !entry.Size) continue;
      auto it = byEntry.find(entry.Name);
      if (it == byEntry.end()) continue;
      const WorkItem& item = *it->second;
      if (*entry.Size != item.File->Size) continue;
      const std::string key = DoneKey(*item.Skill, *item.File);
      if (done.contains(key)) continue;
      try {
        StoreVerified(*item.Skill, *item.File,
                      [&](const std::function<void(std::string_view)>& sink) {
                        reader->ReadData(sink, item.File->Size);
                      });
      } catch (const FeedDataError&) {
        continue;  // stays in the work list for a single download
      }
      done.insert(key);
      ++outcome.Files;
    }
  }
  return outcome;
}

// ---- The pass ----------------------------------------------------------------------------------

SyncResult SkillSync::Sync(bool force, std::stop_token stop) {
  {
    std::unique_lock lock(gateMu_);
    if (!gateCv_.wait(lock, stop, [&] { return !gateTaken_; })) throw SyncCancelledError();
    gateTaken_ = true;
    running_ = true;
  }
  struct Release {
    SkillSync& Self;
    ~Release() {
      {
        std::lock_guard lock(Self.gateMu_);
        Self.gateTaken_ = false;
        Self.running_ = false;
      }
      Self.gateCv_.notify_all();
    }
  } release{*this};
  return SyncCore(force, stop);
}

SyncResult SkillSync::SyncCore(bool force, std::stop_token stop) {
  // The pass works on a copy; the copy replaces the shared state only once it is saved, so
  // readers never see a half-done pass and a failed pass leaves memory and disk alike.
  SyncState state = *State();
  const std::string oldRevision = state.Revision;
  try {
    std::optional<FetchedIndex> fetched = FetchIndex(state, force, stop);
    if (!fetched) return RecordNotModified(std::move(state));
    const FeedIndex& index = fetched->Index;
    CheckGates(index);
    if (!force && index.Revision == state.Revision && store_.LocalCopyComplete(state)) {
      return RecordUnchanged(std::move(state), *fetched);
    }
    // The catalog is checked against the index's revision before anything local changes.
    const FeedCatalog catalog = FetchCatalog(index, stop);

    const SelectedSkills selected = SelectSkills(catalog);
    SyncResult result;
    result.Revision = index.Revision;
    const std::vector<WorkItem> work = PlanFetches(selected.Skills, state, result);
    const FetchOutcome outcome = FetchFiles(index.Bundles, work, stop);
    RecordSkills(selected.Skills, outcome, state);
    DropUnlisted(selected.Slugs, state, result);

    // The feed revision counts as stored only when every file is.
    if (outcome.Errors.empty()) {
      state.Revision = index.Revision;
      state.ETag = fetched->ETag;
    }
    state.CheckedAt = NowText();
    SaveAndPublish(std::move(state));

    result.FilesDownloaded = outcome.Files;
    result.BytesDownloaded = outcome.Bytes;
    result.Changed = result.FilesDownloaded > 0 || result.Removed > 0 || result.Added > 0;
    if (!outcome.Errors.empty()) {
      std::vector<std::string> shown;
      for (size_t i = 0; i < outcome.Errors.size() && i < 3; ++i)
        shown.push_back(outcome.Errors[i]);
      result.Error =
          std::to_string(outcome.Errors.size()) + " file(s) failed: " + text::Join(shown, "; ");
    }
    return result;
  } catch (const PassFailed& failed) {
    return SyncResult::Fail(oldRevision, failed.Message);
  }
}

std::optional<SkillSync::FetchedIndex> SkillSync::FetchIndex(const SyncState& state, bool force,
                                                             std::stop_token stop) {
  // Asked conditionally only when what we have is whole.
  const bool conditional =
      !force && state.ETag && !state.Revision.empty() && store_.LocalCopyComplete(state);
  return ReadingFeedDocument("index.json", [&]() -> std::optional<FetchedIndex> {
    std::string bytes;
    http::HttpResponse response = Send(
        [&] {
          http::HttpRequest request;
          request.Url = indexUrl_;
          request.Headers.Set("Cache-Control", "no-cache");
          if (conditional) request.IfNoneMatch = *state.ETag;
          return request;
        },
        limits_.MaxIndexBytes, AppendTo(bytes), stop);
    if (response.Status == 304) return std::nullopt;
    if (!http::IsSuccessStatus(response.Status)) {
      throw PassFailed{"index.json: HTTP " + std::to_string(response.Status)};
    }
    FetchedIndex fetched;
    fetched.ETag = response.Headers.Get("ETag");
    auto parsed = feed::FromJson<FeedIndex>(bytes);
    if (!parsed) throw FeedDataError("empty index");
    fetched.Index = std::move(*parsed);
    // Anything else would compare equal to an empty stored revision, or let every catalog pass.
    if (!IsRevision(fetched.Index.Revision)) {
      throw FeedDataError("revision is not 16 lower-case hexadecimal digits");
    }
    return fetched;
  });
}

SyncResult SkillSync::RecordNotModified(SyncState state) {
  state.CheckedAt = NowText();
  SaveAndPublish(state);
  SyncResult result;
  result.NotModified = true;
  result.Revision = state.Revision;
  return result;
}

void SkillSync::CheckGates(const FeedIndex& index) const {
  if (index.Schema != feed::kSchema) {
    throw PassFailed{"unsupported feed schema " + std::to_string(index.Schema)};
  }
  if (index.MinAppVersion && IsNewer(appVersion_, *index.MinAppVersion)) {
    throw PassFailed{"feed needs app " + *index.MinAppVersion + "+; update Wrenfold"};
  }
}

SyncResult SkillSync::RecordUnchanged(SyncState state, const FetchedIndex& fetched) {
  state.ETag = fetched.ETag;
  state.CheckedAt = NowText();
  SaveAndPublish(state);
  SyncResult result;
  result.Revision = fetched.Index.Revision;
  return result;
}

FeedCatalog SkillSync::FetchCatalog(const FeedIndex& index, std::stop_token stop) {
  return ReadingFeedDocument("catalog", [&] {
    auto url = http::ResolveUrl(baseUrl_, index.Catalog);
    if (!url || !IsAllowedFeedUrl(*url, indexUrl_)) {
      throw PassFailed{"catalog: " + std::string(kUrlRuleMessage)};
    }
    std::string bytes;
    http::HttpResponse response = Send(
        [&] {
          http::HttpRequest request;
          request.Url = *url;
          return request;
        },
        limits_.MaxCatalogBytes, AppendTo(bytes), stop);
    if (!http::IsSuccessStatus(response.Status)) {
      throw PassFailed{"catalog: HTTP " + std::to_string(response.Status)};
    }
    if (!crypto::Sha256Hex(bytes).starts_with(index.Revision)) {
      throw PassFailed{"catalog hash does not match index revision"};
    }
    auto parsed = feed::FromJson<FeedCatalog>(bytes);
    if (!parsed) throw FeedDataError("empty catalog");
    return std::move(*parsed);
  });
}

SkillSync::SelectedSkills SkillSync::SelectSkills(const FeedCatalog& catalog) {
  SelectedSkills selected;
  for (const FeedSkill& skill : catalog.Skills) {
    if (!feed::SafeSkillLocation(skill.Category, skill.Slug)) continue;
    if (!selected.Slugs.insert(skill.Slug).second) {
      throw FeedDataError("catalog lists the skill '" + skill.Slug + "' twice");
    }
    selected.Skills.push_back(&skill);
  }
  return selected;
}

std::vector<SkillSync::WorkItem> SkillSync::PlanFetches(
    const std::vector<const FeedSkill*>& selected, SyncState& state, SyncResult& result) {
  std::vector<WorkItem> work;
  for (const FeedSkill* skill : selected) {
    const SyncedSkill* record = state.Skills.Find(skill->Slug);
    if (record == nullptr) {
      ++result.Added;
    } else if (record->Category != skill->Category) {
      store_.DeleteSkillDir(record->Category, skill->Slug);
      state.Skills.Erase(skill->Slug);
      record = nullptr;
      ++result.Added;
    } else if (record->Rev != skill->Rev) {
      ++result.Updated;
    }
    for (const FeedFile& file : skill->Files) {
      if (!feed::SafeSkillFile(file.Path)) continue;
      const stdfs::path local = store_.FilePath(*skill, file.Path);
      const bool inPlace = InPlace(local, file.Size);
      const std::string* recorded = record != nullptr ? record->Files.Find(file.Path) : nullptr;
      if (inPlace && recorded != nullptr && *recorded == file.Sha256) continue;
      if (store_.WantsEager(file.Kind)) {
        work.push_back({skill, &file});
      } else if (inPlace) {
        // A lazy file whose content changed: drop it, the marker lists it for an on-demand fetch.
        stdfs::remove(local);
      }
    }
  }
  return work;
}

SkillSync::FetchOutcome SkillSync::FetchFiles(const std::vector<FeedBundle>& bundles,
                                              const std::vector<WorkItem>& work,
                                              std::stop_token stop) {
  // Boot bundles first for a large first sync, then single downloads.
  FetchOutcome outcome;
  std::atomic<int32_t> files{0};
  std::atomic<int64_t> bytes{0};
  if (static_cast<int64_t>(work.size()) >= bundleThreshold_ && !bundles.empty()) {
    BundleOutcome fromBundles = FromBundles(bundles, work, outcome.Done, stop);
    files += fromBundles.Files;
    bytes += fromBundles.Bytes;
  }
  std::vector<WorkItem> remaining;
  for (const WorkItem& item : work) {
    if (!outcome.Done.contains(DoneKey(*item.Skill, *item.File))) remaining.push_back(item);
  }
  std::mutex doneMu;
  std::vector<std::pair<size_t, std::string>> errors;  // guarded by doneMu
  RunParallel(remaining.size(), parallelism_, stop, [&](size_t i, std::stop_token token) {
    const WorkItem& item = remaining[i];
    const std::string key = DoneKey(*item.Skill, *item.File);
    std::string message;
    try {
      const int64_t n = Download(*item.Skill, *item.File, token);
      files += 1;
      bytes += n;
      std::lock_guard lock(doneMu);
      outcome.Done.insert(key);
      return;
    } catch (const SyncCancelledError&) {
      throw;
    } catch (const http::HttpError& e) {
      message = e.what();
    } catch (const FeedDataError& e) {
      message = e.what();
    } catch (const std::system_error& e) {
      message = e.what();
    }
    std::lock_guard lock(doneMu);
    errors.emplace_back(i, key + ": " + message);
  });
  std::sort(errors.begin(), errors.end());
  for (auto& [i, message] : errors)
    outcome.Errors.push_back(std::move(message));
  for (const WorkItem& item : remaining) {
    std::string key = DoneKey(*item.Skill, *item.File);
    if (!outcome.Done.contains(key)) outcome.Failed.insert(std::move(key));
  }
  outcome.Files = files.load();
  outcome.Bytes = bytes.load();
  return outcome;
}

void SkillSync::RecordSkills(const std::vector<const FeedSkill*>& selected,
                             const FetchOutcome& outcome, SyncState& state) {
  // Every style that has a folder gets a record.
  for (const FeedSkill* skill : selected) {
    bool pending = false;
    for (const FeedFile& file : skill->Files) {
      if (!store_.WantsEager(file.Kind)) continue;
      if (!feed::SafeSkillFile(file.Path)) {
        pending = true;
        break;
      }
      if (outcome.Done.contains(DoneKey(*skill, file))) continue;
      if (!InPlace(store_.FilePath(*skill, file.Path), file.Size)) {
        pending = true;
        break;
      }
    }
    std::error_code ec;
    if (!stdfs::is_directory(store_.SkillDir(skill->Category, skill->Slug), ec)) continue;

    const SyncedSkill* old = state.Skills.Find(skill->Slug);
    std::unordered_set<std::string_view> listed;
    for (const FeedFile& file : skill->Files)
      listed.insert(file.Path);
    if (old != nullptr) {
      for (const auto& [path, digest] : old->Files) {
        if (!listed.contains(path) && feed::SafeSkillFile(path)) {
          SyncStore::TryDelete(store_.FilePath(*skill, path));
        }
      }
    }
    store_.WriteMarker(*skill);

    SyncedSkill record;
    record.Category = skill->Category;
    record.Rev = pending ? std::string() : skill->Rev;
    for (const FeedFile& file : skill->Files) {
      if (outcome.Failed.contains(DoneKey(*skill, file))) {
        // Keep what was recorded before (or nothing), so the next pass fetches it again.
        const std::string* oldDigest = old != nullptr ? old->Files.Find(file.Path) : nullptr;
        const int64_t* oldSize = old != nullptr ? old->Sizes.Find(file.Path) : nullptr;
        if (oldDigest != nullptr) record.Files.Set(file.Path, *oldDigest);
        if (oldSize != nullptr) record.Sizes.Set(file.Path, *oldSize);
        continue;
      }
      record.Files.Set(file.Path, file.Sha256);
      record.Sizes.Set(file.Path, file.Size);
    }
    state.Skills.Set(skill->Slug, std::move(record));
  }
}

void SkillSync::DropUnlisted(const std::unordered_set<std::string>& listedSlugs, SyncState& state,
                             SyncResult& result) {
  // Styles the feed no longer lists, or lists under unsafe names.
  std::vector<std::string> gone;
  for (const auto& [slug, record] : state.Skills) {
    if (!listedSlugs.contains(slug)) gone.push_back(slug);
  }
  for (const std::string& slug : gone) {
    store_.DeleteSkillDir(state.Skills.Find(slug)->Category, slug);
    state.Skills.Erase(slug);
    ++result.Removed;
  }
}

// ---- On demand ---------------------------------------------------------------------------------

std::optional<stdfs::path> SkillSync::EnsureFile(std::string_view slug, std::string_view path,
                                                 std::stop_token stop) {
  auto state = State();
  const SyncedSkill* record = state->Skills.Find(slug);
  if (record == nullptr) return std::nullopt;
  const std::string* digest = record->Files.Find(path);
  if (digest == nullptr || !feed::SafeSkillFile(path) ||
      !feed::SafeSkillLocation(record->Category, slug)) {
    return std::nullopt;
  }
  const int64_t* size = record->Sizes.Find(path);
  FeedSkill skill{.Slug = std::string(slug), .Category = record->Category};
  FeedFile file{.Path = std::string(path),
                .Sha256 = *digest,
                .Size = size != nullptr ? *size : -1,
                .Kind = feed::KindOf(path)};
  const stdfs::path local = store_.FilePath(skill, file.Path);
  std::error_code ec;
  if (stdfs::is_regular_file(local, ec) && (file.Size < 0 || InPlace(local, file.Size))) {
    return local;
  }

  const std::string key = DoneKey(skill, file);
  std::shared_ptr<SharedDownload> shared;
  {
    std::lock_guard lock(inflightMu_);
    // Fetchers that finished have left the map; join them now so threads do not pile up.
    std::erase_if(fetchers_, [](auto& entry) { return entry.first->Result.IsSettled(); });
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      shared = it->second;
    } else {
      shared = std::make_shared<SharedDownload>();
      inflight_.emplace(key, shared);
      fetchers_.emplace_back(shared, std::jthread([this, shared, skill, file, key, local] {
                               std::optional<stdfs::path> fetched;
                               try {
                                 Download(skill, file, shutdown_.get_token());
                                 fetched = local;
                               } catch (...) {
                                 // A failed fetch answers nothing; the next caller tries again.
                               }
                               {
                                 std::lock_guard inner(inflightMu_);
                                 inflight_.erase(key);
                               }
                               shared->Result.TrySet(fetched);
                             }));
    }
  }
  if (!shared->Result.Wait(stop)) throw SyncCancelledError();
  return shared->Result.Get();
}

}  // namespace wf
