#include "jobs/engine/job_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "base/json/json.h"
#include "base/scope_guard.h"

namespace wf {

namespace detail {

struct JobLogCore {
  // Text rather than a path: a path keeps a heap block per component, for each of many jobs.
  std::string Path;
  const IClock* Clock = nullptr;

  mutable std::mutex Mu;
  // Held: the file is open with its writer lock and Events holds every event (a running job).
  // Idle: no descriptor and no events; they are read from the file when asked for.
  bool Held = false;                           // guarded by Mu
  std::vector<EventPtr> Events;                // guarded by Mu: only while Held
  int64_t LastSeq = 0;                         // guarded by Mu
  JobProjection Projection;                    // guarded by Mu
  fs::UniqueFd Fd;                             // guarded by Mu: only while Held
  std::string Pending;                         // guarded by Mu: whole lines not yet written
  uint64_t GoodLength = 0;                     // guarded by Mu: file length read or written
  bool NeedsLineBreak = false;                 // guarded by Mu: the file ends inside a line
  std::vector<Channel<EventPtr>> Subscribers;  // guarded by Mu
  bool Disposed = false;                       // guarded by Mu
  std::string Broken;   // guarded by Mu: why appends are refused, if they are
  int BrokenError = 0;  // guarded by Mu: the errno behind Broken
};

}  // namespace detail

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kAnotherWrenfold = " (is another Wrenfold running on this jobs folder?)";

// Streamed fragments wait in memory up to this much before they are written anyway.
constexpr size_t kFragmentBufferBytes = 4096;

std::string Quoted(const stdfs::path& path) {
  return "'" + path.string() + "'";
}

// Opens a log file with `flags` added to the common ones. The file lies in a folder the agent can
// write, so a symbolic link or anything but a regular file there is refused: the log must never
// append to a file elsewhere, nor read a device or wait on a pipe.
fs::UniqueFd OpenRegularFile(const stdfs::path& path, int flags) {
  int fd = fs::OpenRetry(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      throw JobLogIoException(error, "Could not find file " + Quoted(path) + ".");
    }
    if (error == ELOOP) {
      throw JobLogIoException(error, "cannot open job log " + Quoted(path) +
                                         ": it is a symbolic link, not a regular file");
    }
    throw JobLogIoException(error,
                            "cannot open job log " + Quoted(path) + ": " + std::strerror(error));
  }
  fs::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.Get(), &st) != 0) {
    throw JobLogIoException(errno,
                            "cannot open job log " + Quoted(path) + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw JobLogIoException(EINVAL, "cannot open job log " + Quoted(path) + ": not a regular file");
  }
  return owned;
}

// Opens the log's own file and takes the single-writer lock.
fs::UniqueFd OpenLogFile(const stdfs::path& path, bool create) {
  fs::UniqueFd owned = OpenRegularFile(path, O_RDWR | O_APPEND | (create ? O_CREAT : 0));
  if (fs::RetryOnEintr([&] { return ::flock(owned.Get(), LOCK_EX | LOCK_NB); }) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      throw JobLogIoException(error, "The process cannot access the file " + Quoted(path) +
                                         " because it is being used by another process." +
                                         std::string(kAnotherWrenfold));
    }
    throw JobLogIoException(error,
                            "cannot lock job log " + Quoted(path) + ": " + std::strerror(error));
  }
  return owned;
}

// The "seq" of a line that is well-formed JSON but no event this program reads (a kind of a newer
// version): its number is spent all the same.
std::optional<int64_t> SeqOfUnreadLine(std::string_view line) {
  try {
    const json::Document doc = json::Document::Parse(std::string(line));
    if (const json::Value* seq = doc.Root().Find("seq")) return seq->AsInt64();
  } catch (const json::JsonException&) {
  }
  return std::nullopt;
}

// What a read of the file from an offset went through.
struct LinesRead {
  uint64_t Bytes = 0;  // bytes read, a byte-order mark included
  char LastByte = 0;   // the last of them, when there were any
};

// Reads the file from `offset` to its end (it may grow while read) a part at a time through one
// reused buffer that is never zero-filled, and hands each line to onLine while its part is still
// in the cache. A byte-order mark at the start of what is read is not part of the first line. With
// `wholeOnly` the lines after the last LF are not handed on (a torn line); otherwise the last line
// is handed on with or without its end. A line longer than the buffer makes the buffer grow.
template <class OnLine>
LinesRead ReadLines(int fd, const stdfs::path& path, uint64_t offset, bool wholeOnly,
                    OnLine&& onLine) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw JobLogIoException(errno,
                            "cannot read job log " + Quoted(path) + ": " + std::strerror(errno));
  }
  // A megabyte at most; a small file (or a short catch-up) gets a small buffer. The spare byte
  // lets the read that finds the end go without growing it.
  const auto fileSize = static_cast<uint64_t>(st.st_size);
  const uint64_t left = fileSize > offset ? fileSize - offset : 0;
  size_t capacity = static_cast<size_t>(std::clamp<uint64_t>(left + 1, 4096, uint64_t{1} << 20));
  std::unique_ptr<char[]> buffer(new char[capacity]);  // only bytes read are ever looked at
  size_t held = 0;                                     // bytes of lines not handed on yet
  LinesRead read;
  bool first = true;
  while (true) {
    if (held == capacity) {
      std::unique_ptr<char[]> grown(new char[capacity * 2]);
      std::memcpy(grown.get(), buffer.get(), held);
      buffer = std::move(grown);
      capacity *= 2;
    }
    const ssize_t n = fs::RetryOnEintr([&] {
      return ::pread(fd, buffer.get() + held, capacity - held,
                     static_cast<off_t>(offset + read.Bytes));
    });
    if (n < 0) {
      throw JobLogIoException(errno,
                              "cannot read job log " + Quoted(path) + ": " + std::strerror(errno));
    }
    const bool final = n == 0;
    size_t fresh = held;  // where the bytes of this read start
    size_t size = held + static_cast<size_t>(n);
    if (n > 0) {
      read.Bytes += static_cast<uint64_t>(n);
      read.LastByte = buffer[size - 1];
    }
    if (first && (size >= 3 || final)) {
      fresh = 0;  // nothing was looked at yet
      if (std::string_view(buffer.get(), size).starts_with("\xEF\xBB\xBF")) {
        std::memmove(buffer.get(), buffer.get() + 3, size - 3);
        size -= 3;
      }
      first = false;
    }
    if (first) {
      held = size;
      continue;
    }
    const std::string_view text(buffer.get(), size);
    size_t used = 0;
    if (wholeOnly) {
      // Only lines up to the last LF; what follows it waits for more, or is torn at the end.
      const void* lf = ::memrchr(buffer.get() + fresh, '\n', size - fresh);
      if (lf != nullptr) {
        used = static_cast<size_t>(static_cast<const char*>(lf) - buffer.get()) + 1;
        ForEachLine(text.substr(0, used), /*final=*/true, onLine);
      }
    } else {
      used = ForEachLine(text, final, onLine);
    }
    if (final) return read;
    held = size - used;
    std::memmove(buffer.get(), buffer.get() + used, held);
  }
}

// Opens the file for reading only, without its lock, under the same rules as OpenLogFile.
fs::UniqueFd OpenForReading(const stdfs::path& path) {
  return OpenRegularFile(path, O_RDONLY);
}

// Events read from a file share blocks of up to 1,024: each pointer shares its block's ownership,
// so reading allocates once per block instead of once per event, and no event moves when more
// come. Small reads get small blocks.
class EventBlocks {
 public:
  void Add(SessionEvent event) {
    if (!block_ || block_->size() == block_->capacity()) {
      block_ = std::make_shared<std::vector<SessionEvent>>();
      block_->reserve(next_);
      next_ = std::min<size_t>(next_ * 2, 1024);
    }
    block_->push_back(std::move(event));
    events_.emplace_back(block_, &block_->back());
  }
  std::vector<EventPtr>& Events() { return events_; }

 private:
  std::shared_ptr<std::vector<SessionEvent>> block_;
  size_t next_ = 16;
  std::vector<EventPtr> events_;
};

struct ParsedLines {
  LinesRead Read;
  int64_t SpentSeq = 0;  // the largest seq of lines that were not read as events
};

// Reads the event lines of the file from `offset` (see ReadLines) and hands each event to onEvent;
// bad lines go to `problems` (when given) as "<path>:<line>: <message>", numbered from 1.
template <class OnEvent>
ParsedLines ParseLines(int fd, const stdfs::path& path, uint64_t offset, bool wholeOnly,
                       std::vector<std::string>* problems, OnEvent&& onEvent) {
  ParsedLines parsed;
  size_t lineNumber = 0;
  parsed.Read = ReadLines(fd, path, offset, wholeOnly, [&](std::string_view line) {
    ++lineNumber;
    if (IsBlankLine(line)) return;
    std::string problem;
    try {
      if (auto event = ReadEventLine(line)) onEvent(std::move(*event));
      return;
    } catch (const json::TypeException& e) {
      problem = std::string("unknown event kind (") + e.what() + ")";
    } catch (const json::JsonException& e) {
      problem = e.what();
    }
    // The place is spelled out only for a line that fails.
    if (problems != nullptr) {
      problems->push_back(path.string() + ":" + std::to_string(lineNumber) + ": " + problem);
    }
    parsed.SpentSeq = std::max(parsed.SpentSeq, SeqOfUnreadLine(line).value_or(0));
  });
  return parsed;
}

// Every event of the file from its start.
std::vector<EventPtr> ReadAllEvents(int fd, const stdfs::path& path) {
  EventBlocks blocks;
  ParseLines(fd, path, 0, /*wholeOnly=*/false, nullptr,
             [&](SessionEvent event) { blocks.Add(std::move(event)); });
  return std::move(blocks.Events());
}

// Every event of the file, read without its lock.
std::vector<EventPtr> ReadEvents(const stdfs::path& path) {
  fs::UniqueFd fd = OpenForReading(path);
  return ReadAllEvents(fd.Get(), path);
}

// Writes everything; returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view data) {
  return fs::WriteAll(fd, data) ? 0 : errno;
}

bool IsFragment(const SessionEvent& event) {
  const auto* text = event.As<AssistantText>();
  return text != nullptr && text->Delta;
}

}  // namespace

// ---- JobLogSubscription -----------------------------------------------------------------------

JobLogSubscription::JobLogSubscription(std::weak_ptr<detail::JobLogCore> core,
                                       std::vector<EventPtr> backlog, Channel<EventPtr> channel,
                                       int64_t afterSeq, std::stop_token stop)
    : core_(std::move(core)),
      backlog_(std::move(backlog)),
      channel_(std::move(channel)),
      lastDelivered_(backlog_.empty() ? afterSeq : backlog_.back()->Seq),
      stop_(std::move(stop)) {}

JobLogSubscription::~JobLogSubscription() {
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->Mu);
    std::erase(core->Subscribers, channel_);
  }
}

ChannelReadResult<EventPtr> JobLogSubscription::Read(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (backlogNext_ < backlog_.size()) {
    return {ChannelReadStatus::Item, backlog_[backlogNext_++]};
  }
  while (true) {
    ChannelReadResult<EventPtr> result;
    if (deadline) {
      result = channel_.ReadUntil(*deadline, stop_);
    } else if (auto item = channel_.Read(stop_)) {
      result = {ChannelReadStatus::Item, std::move(item)};
    } else {
      result = {stop_.stop_requested() && !channel_.IsCompleted() ? ChannelReadStatus::Stopped
                                                                  : ChannelReadStatus::Closed,
                std::nullopt};
    }
    if (result.Status == ChannelReadStatus::Closed) ended_ = true;
    if (result.Status != ChannelReadStatus::Item) return result;
    // Never twice, never backwards.
    if ((*result.Value)->Seq <= lastDelivered_) continue;
    lastDelivered_ = (*result.Value)->Seq;
    return result;
  }
}

std::optional<EventPtr> JobLogSubscription::Next() {
  auto result = Read(std::nullopt);
  if (result.Status != ChannelReadStatus::Item) return std::nullopt;
  return std::move(result.Value);
}

ChannelReadResult<EventPtr> JobLogSubscription::NextFor(
    std::chrono::steady_clock::duration timeout) {
  return Read(std::chrono::steady_clock::now() + timeout);
}

// ---- JobLog -------------------------------------------------------------------------------------

namespace {

// Folds in what another writer appended since the log last read or wrote the file, and offers it
// to the subscribers. The caller holds c.Mu and the file's writer lock, so a trailing piece
// without a line end is a torn line, never one being written.
void CatchUp(detail::JobLogCore& c, int fd) {
  // Gathered first and folded in only once the read went through, so a failed read changes
  // nothing.
  EventBlocks blocks;
  const ParsedLines parsed = ParseLines(fd, c.Path, c.GoodLength, /*wholeOnly=*/true, nullptr,
                                        [&](SessionEvent event) { blocks.Add(std::move(event)); });
  if (parsed.Read.Bytes == 0) return;
  c.LastSeq = std::max(c.LastSeq, parsed.SpentSeq);
  for (auto& shared : blocks.Events()) {
    c.LastSeq = std::max(c.LastSeq, shared->Seq);
    c.Projection.Apply(*shared);
    if (c.Held) c.Events.push_back(shared);
    for (const auto& subscriber : c.Subscribers)
      subscriber.TryWrite(shared);
  }
  c.GoodLength += parsed.Read.Bytes;
  c.NeedsLineBreak = parsed.Read.LastByte != '\n';
}

// Writes out buffered fragments and closes the file; the loss, if any, as a message.
std::string CloseFile(detail::JobLogCore& c, int& lostError) {
  std::string lost;
  if (!c.Pending.empty()) {
    lostError = c.Broken.empty() ? WriteAll(c.Fd.Get(), c.Pending) : c.BrokenError;
    if (lostError == 0) {
      c.GoodLength += c.Pending.size();
    } else {
      if (c.Broken.empty() && ::ftruncate(c.Fd.Get(), static_cast<off_t>(c.GoodLength)) != 0) {
        // Nothing more can be done; the next reader starts a new line after the torn one.
      }
      lost = "cannot write the last streamed text to job log " + Quoted(c.Path) + ": " +
             std::strerror(lostError);
    }
  }
  c.Pending.clear();
  c.Fd.Reset();  // closing releases the writer lock
  c.Events.clear();
  c.Events.shrink_to_fit();
  c.Held = false;
  return lost;
}

}  // namespace

JobLog::JobLog(stdfs::path file, std::vector<SessionEvent> initial, const IClock& clock)
    : JobLog(file, OpenLogFile(file, /*create=*/true), std::move(initial), clock) {}

JobLog::JobLog(stdfs::path file, fs::UniqueFd fd, std::vector<SessionEvent> initial,
               const IClock& clock, int64_t spentSeq)
    : core_(std::make_shared<detail::JobLogCore>()) {
  core_->Path = std::move(file).native();
  core_->Clock = &clock;
  core_->Events.reserve(initial.size());
  // The largest seq any line holds, so a number is never handed out twice whatever the order of
  // the lines.
  int64_t lastSeq = std::max<int64_t>(spentSeq, 0);
  for (auto& event : initial) {
    lastSeq = std::max(lastSeq, event.Seq);
    core_->Projection.Apply(event);
    core_->Events.push_back(std::make_shared<const SessionEvent>(std::move(event)));
  }
  core_->LastSeq = lastSeq;

  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    throw JobLogIoException(
        errno, "cannot read job log " + Quoted(core_->Path) + ": " + std::strerror(errno));
  }
  core_->GoodLength = static_cast<uint64_t>(st.st_size);
  if (st.st_size > 0) {
    // A file cut off inside a line (a crash mid-write) gets a line end before the next line,
    // so the new event is never glued to the broken one.
    char last = '\n';
    const ssize_t n = fs::RetryOnEintr([&] { return ::pread(fd.Get(), &last, 1, st.st_size - 1); });
    core_->NeedsLineBreak = n == 1 && last != '\n' && last != '\r';
  }
  core_->Fd = std::move(fd);
  core_->Held = true;
}

std::unique_ptr<JobLog> JobLog::Open(const stdfs::path& file, std::vector<std::string>& problems,
                                     const IClock& clock,
                                     const std::function<void(const SessionEvent&)>& visit) {
  fs::UniqueFd fd = OpenForReading(file);
  auto log = std::unique_ptr<JobLog>(new JobLog(file, clock));
  detail::JobLogCore& c = *log->core_;
  // Folded as read and not kept: an idle job costs its projection only. The problems reach the
  // caller only once the whole file was read.
  std::vector<std::string> found;
  const ParsedLines parsed =
      ParseLines(fd.Get(), file, 0, /*wholeOnly=*/false, &found, [&](const SessionEvent& event) {
        if (visit) visit(event);
        c.LastSeq = std::max(c.LastSeq, event.Seq);
        c.Projection.Apply(event);
      });
  fd.Reset();
  problems.insert(problems.end(), std::make_move_iterator(found.begin()),
                  std::make_move_iterator(found.end()));
  c.LastSeq = std::max({c.LastSeq, parsed.SpentSeq, int64_t{0}});
  c.GoodLength = parsed.Read.Bytes;
  c.NeedsLineBreak =
      parsed.Read.Bytes > 0 && parsed.Read.LastByte != '\n' && parsed.Read.LastByte != '\r';
  return log;
}

JobLog::JobLog(stdfs::path file, const IClock& clock)
    : core_(std::make_shared<detail::JobLogCore>()) {
  core_->Path = std::move(file).native();
  core_->Clock = &clock;
}

stdfs::path JobLog::Path() const {
  return core_->Path;
}

JobLog::~JobLog() {
  try {
    Dispose();
  } catch (const JobLogIoException&) {
    // A destructor cannot report; callers that care dispose first.
  }
}

void JobLog::Hold() {
  detail::JobLogCore& c = *core_;
  std::lock_guard lock(c.Mu);
  if (c.Disposed) throw JobLogClosedException();
  if (c.Held) return;
  fs::UniqueFd fd = OpenLogFile(c.Path, /*create=*/false);
  CatchUp(c, fd.Get());
  c.Events = ReadAllEvents(fd.Get(), c.Path);
  c.Fd = std::move(fd);
  c.Held = true;
}

void JobLog::Release() {
  detail::JobLogCore& c = *core_;
  std::string lost;
  int lostError = 0;
  {
    std::lock_guard lock(c.Mu);
    if (!c.Held) return;
    lost = CloseFile(c, lostError);
  }
  if (!lost.empty()) throw JobLogIoException(lostError, lost);
}

bool JobLog::IsHeld() const {
  std::lock_guard lock(core_->Mu);
  return core_->Held;
}

bool JobLog::HeldElsewhere() {
  detail::JobLogCore& c = *core_;
  std::lock_guard lock(c.Mu);
  if (c.Held || c.Disposed) return false;
  try {
    fs::UniqueFd fd = OpenForReading(c.Path);
    const bool elsewhere =
        fs::RetryOnEintr([&] { return ::flock(fd.Get(), LOCK_SH | LOCK_NB); }) != 0 &&
        errno == EWOULDBLOCK;
    // Only whole lines: a line the other writer is in the middle of waits for the next look.
    CatchUp(c, fd.Get());
    return elsewhere;
  } catch (const JobLogIoException&) {
    return false;
  }
}

EventPtr JobLog::Append(const SessionEvent& event) {
  detail::JobLogCore& c = *core_;
  std::lock_guard lock(c.Mu);
  if (c.Disposed) throw JobLogClosedException();
  if (!c.Broken.empty()) throw JobLogIoException(c.BrokenError, c.Broken);

  // An idle log takes the writer lock for this one append and first reads what another process
  // appended since, so its numbers go on from there.
  fs::UniqueFd once;
  if (!c.Held) {
    once = OpenLogFile(c.Path, /*create=*/false);
    CatchUp(c, once.Get());
  }
  const int fd = c.Held ? c.Fd.Get() : once.Get();
  if (c.LastSeq == std::numeric_limits<int64_t>::max()) {
    throw JobLogIoException(EOVERFLOW, "cannot append to job log " + Quoted(c.Path) +
                                           ": its sequence numbers are used up");
  }

  auto stamped =
      std::make_shared<const SessionEvent>(event.Stamped(c.LastSeq + 1, c.Clock->UtcNow().ToUtc()));

  if (c.NeedsLineBreak && c.Pending.empty()) {
    c.Pending = "\r\n";
    c.NeedsLineBreak = false;
  }
  const size_t before = c.Pending.size();
  {
    UndoOnFailure dropPartialLine([&] { c.Pending.resize(before); });
    AppendEventLine(c.Pending, *stamped);
  }

  if (!c.Held || !IsFragment(*stamped) || c.Pending.size() >= kFragmentBufferBytes) {
    if (const int error = WriteAll(fd, c.Pending); error != 0) {
      // Cut the file back to its last whole line; earlier fragments stay owed to the file, this
      // event is withdrawn.
      c.Pending.resize(before);
      const int rc =
          fs::RetryOnEintr([&] { return ::ftruncate(fd, static_cast<off_t>(c.GoodLength)); });
      const std::string message =
          "cannot write job log " + Quoted(c.Path) + ": " + std::strerror(error);
      if (rc != 0) {
        c.Broken = message + "; the log refuses further events because a partial line may remain";
        c.BrokenError = error;
      }
      throw JobLogIoException(error, message);
    }
    c.GoodLength += c.Pending.size();
    c.Pending.clear();
  }

  c.LastSeq = stamped->Seq;
  if (c.Held) c.Events.push_back(stamped);
  c.Projection.Apply(*stamped);
  for (const auto& subscriber : c.Subscribers)
    subscriber.TryWrite(stamped);
  return stamped;
}

std::vector<EventPtr> JobLog::Snapshot() const {
  std::lock_guard lock(core_->Mu);
  if (core_->Held) return core_->Events;
  return ReadEvents(core_->Path);
}

std::unique_ptr<JobLogSubscription> JobLog::Subscribe(int64_t afterSeq, std::stop_token stop) {
  Channel<EventPtr> channel;
  std::vector<EventPtr> backlog;
  {
    std::lock_guard lock(core_->Mu);
    // Under the lock, so no append falls between the backlog and the live events.
    const std::vector<EventPtr> all = core_->Held ? core_->Events : ReadEvents(core_->Path);
    for (const auto& event : all)
      if (event->Seq > afterSeq) backlog.push_back(event);
    if (core_->Disposed) {
      channel.Complete();
    } else {
      core_->Subscribers.push_back(channel);
    }
  }
  return std::unique_ptr<JobLogSubscription>(new JobLogSubscription(
      core_, std::move(backlog), std::move(channel), afterSeq, std::move(stop)));
}

void JobLog::Dispose() {
  detail::JobLogCore& c = *core_;
  std::string lost;
  int lostError = 0;
  {
    std::lock_guard lock(c.Mu);
    if (c.Disposed) return;
    c.Disposed = true;
    if (c.Held) lost = CloseFile(c, lostError);
    for (const auto& subscriber : c.Subscribers)
      subscriber.Complete();
    c.Subscribers.clear();
  }
  if (!lost.empty()) throw JobLogIoException(lostError, lost);
}

int64_t JobLog::LastSeq() const {
  std::lock_guard lock(core_->Mu);
  return core_->LastSeq;
}

JobProjection JobLog::Projection() const {
  std::lock_guard lock(core_->Mu);
  return core_->Projection;
}

JobView JobLog::View(std::string id, bool running) const {
  std::lock_guard lock(core_->Mu);
  return core_->Projection.View(std::move(id), running);
}

bool JobLog::ViewInto(JobView& view, std::string_view id, bool running) const {
  std::lock_guard lock(core_->Mu);
  const bool live = running || core_->Held;
  core_->Projection.ViewInto(view, id, live);
  return !live && core_->Projection.Unfinished();
}

DateTimeOffset JobLog::CreatedAt() const {
  std::lock_guard lock(core_->Mu);
  return core_->Projection.CreatedAt();
}

bool JobLog::IsDisposed() const {
  std::lock_guard lock(core_->Mu);
  return core_->Disposed;
}

void DisposeQuietly(JobLog& log) {
  try {
    log.Dispose();
  } catch (const JobLogIoException&) {  // NOLINT(bugprone-empty-catch): nothing is kept of it
  }
}

}  // namespace wf
