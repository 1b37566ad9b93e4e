#pragma once

// JobLog: one job's append-only event log, "session.jsonl" in the job's folder.
//
// The log owns the file for one job: it reads it back at start-up (Open), appends events, hands
// out the job's events and feeds live subscribers. Every appended event is a stamped copy (Seq =
// last + 1, Ts = now in UTC); Seq continues from the largest seq any line of the file holds (also
// a line of a kind this version cannot read), so a number is never handed out twice. When the
// largest 64-bit value is reached, appends are refused. Each event is one line ("kind" first,
// CR LF).
//
// Held and idle: a job that runs holds its log (Hold): the file stays open under an exclusive
// flock and every event is kept in memory. A job that does not run leaves it idle (Open gives an
// idle log, Release returns to idle): no open file and no events, only the job's projection and
// the last seq; Snapshot and Subscribe read the events from the file. Every append to an idle log
// opens the file, takes its writer lock, first folds in and delivers to the subscribers what
// another process appended since, writes, and closes the file again. A lock held elsewhere (a
// second program on the same jobs folder, or a second JobLog on the file) refuses Hold and the
// append with JobLogIoException (EWOULDBLOCK), whose text ends with
// " (is another Wrenfold running on this jobs folder?)". Readers of the file never take the lock.
//
// The file lies in the job's folder, which the agent can write: it is opened without following a
// symbolic link and only when it is a regular file; anything else is a JobLogIoException.
//
// Durability: every event except a streamed text fragment (AssistantText with Delta) of a held
// log is written to the operating system before Append returns, so a second process reading the
// file sees it at once; fragments wait in memory until the next other append (or until 4 KiB of
// them gather, or Release/Dispose). Lines are written whole: after a failed write the file is cut
// back to its last good length and the event is withdrawn (its Seq is not spent); if even the cut
// fails the log refuses every later append, so a torn line is never followed by more. An event
// that cannot be written at all (a non-finite cost) is refused before anything reaches the buffer
// or the file.
//
// Subscribers: Subscribe(afterSeq) delivers the held events whose Seq is greater than afterSeq,
// then every later event the moment it is appended, each exactly once and in Seq order (events
// are offered to the subscribers inside the append lock; the queues never block). After Dispose,
// open subscriptions end once they have delivered what they hold, and a new one ends after its
// backlog.
//
// The log also keeps the job's projection (JobProjection) up to date with every append, so a view
// of the job never folds the whole log again.
//
// Threads: every member may be called from any thread; one lock serialises appends, snapshots,
// Dispose and the registration of subscribers. A subscription is read by one thread at a time.
// Lifetime: the log and its subscriptions may be destroyed in any order; destroying the log
// disposes it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "base/async/channel.h"
#include "base/fs/fs.h"
#include "base/time/date_time.h"
#include "core/events.h"
#include "jobs/engine/job_projector.h"

namespace wf {

using EventPtr = std::shared_ptr<const SessionEvent>;

// Append after Dispose. ObjectName is "JobLog".
class JobLogClosedException : public std::logic_error {
 public:
  JobLogClosedException() : std::logic_error("job log is closed (app shutting down)") {}
  std::string ObjectName = "JobLog";
};

// The file could not be opened, is held by another writer, or could not be written. Error is the
// errno value behind it (EWOULDBLOCK when another writer holds the file).
class JobLogIoException : public std::runtime_error {
 public:
  JobLogIoException(int error, const std::string& message)
      : std::runtime_error(message), Error(error) {}
  int Error;
};

class JobLog;
namespace detail {
struct JobLogCore;
}

// A live view of a log from a given sequence number on. Read it from one thread.
class JobLogSubscription {
 public:
  JobLogSubscription(const JobLogSubscription&) = delete;
  JobLogSubscription& operator=(const JobLogSubscription&) = delete;
  ~JobLogSubscription();

  // The next event: the backlog first, then live events. Waits for one; nullopt once the log was
  // disposed and everything was delivered (Ended()) or when the subscription's token is stopped
  // (Cancelled()).
  std::optional<EventPtr> Next();
  // Like Next, waiting at most `timeout`; TimedOut tells the caller to come back later.
  ChannelReadResult<EventPtr> NextFor(std::chrono::steady_clock::duration timeout);

  // For readers on an event loop: `waker` runs (on the appending thread, inside the log's lock, so
  // it must only schedule work) whenever a live event or the end arrives; read then with
  // NextFor(zero) until it times out. The backlog is ready at once.
  void SetWaker(std::function<void()> waker) { channel_.SetWaker(std::move(waker)); }
  // Live events appended since and not read yet (the backlog not counted): how far a reader is
  // behind the log.
  size_t LiveWaiting() const { return channel_.Count(); }

  bool Cancelled() const { return stop_.stop_requested(); }
  bool Ended() const { return ended_; }

 private:
  friend class JobLog;
  JobLogSubscription(std::weak_ptr<detail::JobLogCore> core, std::vector<EventPtr> backlog,
                     Channel<EventPtr> channel, int64_t afterSeq, std::stop_token stop);
  ChannelReadResult<EventPtr> Read(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::weak_ptr<detail::JobLogCore> core_;  // the log's shared state, to unregister from
  std::vector<EventPtr> backlog_;
  size_t backlogNext_ = 0;
  Channel<EventPtr> channel_;
  int64_t lastDelivered_;
  std::stop_token stop_;
  bool ended_ = false;
};

class JobLog {
 public:
  // Reads an existing log into an idle one (no open file, no events kept). Bad lines are skipped
  // and reported into `problems` as "<path>:<line>: <message>" (line numbers from 1, blank lines
  // counted); a line holding null or only white space is skipped silently. Throws
  // JobLogIoException when the file is missing or is not a regular file (a symbolic link
  // included). Another writer's lock does not stop reading; a file that cannot be written (read-
  // only file or file system) still opens, and its appends throw JobLogIoException.
  // `visit`, when given, sees every event read, in order, as it is read.
  static std::unique_ptr<JobLog> Open(const std::filesystem::path& file,
                                      std::vector<std::string>& problems,
                                      const IClock& clock = SystemClock::Instance(),
                                      const std::function<void(const SessionEvent&)>& visit = {});

  // Creates the file when missing, or extends it, and holds it (a new job runs at once).
  // `initial` events are held as if read from the file (new jobs pass none). Throws
  // JobLogIoException, also when another writer holds the file.
  explicit JobLog(std::filesystem::path file, std::vector<SessionEvent> initial = {},
                  const IClock& clock = SystemClock::Instance());
  ~JobLog();
  JobLog(const JobLog&) = delete;
  JobLog& operator=(const JobLog&) = delete;

  // Stamps a copy of the event (Seq, Ts in UTC; Turn is kept), stores and writes it, offers it to
  // every subscriber and returns it. The caller's event is never changed. Throws
  // JobLogClosedException after Dispose, JobLogIoException when the write fails (the event is
  // then not kept and not delivered).
  EventPtr Append(const SessionEvent& event);

  // Every event in order (read from the file while idle; then JobLogIoException when it cannot be
  // read); later appends do not show in a snapshot already taken.
  std::vector<EventPtr> Snapshot() const;

  // Opens the file under its writer lock, folds in what was appended since and keeps every event
  // in memory, for a job that is about to run. Nothing when already held. Throws
  // JobLogClosedException after Dispose, JobLogIoException (another writer, an unreadable file).
  void Hold();
  // Writes out buffered fragments, closes the file and drops the kept events; the projection,
  // the last seq and the subscriptions stay. Nothing when idle. A loss of fragments is reported
  // with JobLogIoException after the file is closed.
  void Release();
  bool IsHeld() const;
  // Whether another writer holds the file right now (a job running in another program on the same
  // jobs folder). An idle log first folds in the whole lines appended since, so its projection
  // shows what that program wrote. False while this log holds the file, after Dispose, and when
  // the file cannot be read. The check takes a shared lock for an instant, never blocking.
  bool HeldElsewhere();

  // Events with Seq greater than afterSeq, then live ones; see the header comment.
  std::unique_ptr<JobLogSubscription> Subscribe(int64_t afterSeq, std::stop_token stop = {});

  // Releases the file like Release and ends the subscriptions after what they hold; later appends
  // and Hold throw JobLogClosedException. Later calls do nothing; Snapshot still works. When the
  // buffered fragments cannot be written, the log is closed all the same and then the loss is
  // reported with JobLogIoException (the destructor, which cannot report, swallows it).
  void Dispose();

  // The Seq the next append follows: the largest seq seen in the file or appended, 0 when none.
  int64_t LastSeq() const;
  // A copy of the job's fold over every held event.
  JobProjection Projection() const;
  // The fold's view (JobProjection::View), made without copying the fold.
  JobView View(std::string id, bool running) const;
  // The same view written over `view`; a log this process holds counts as running. True when the
  // job reads as cut off (not running, not held here, without an end), so that the caller can
  // look for another program holding it. One look under the lock: a list makes many.
  bool ViewInto(JobView& view, std::string_view id, bool running) const;
  DateTimeOffset CreatedAt() const;
  bool IsDisposed() const;
  std::filesystem::path Path() const;

 private:
  friend struct JobLogTestAccess;
  // A held log on an open, locked file. spentSeq: the largest seq of lines that were not read as
  // events.
  JobLog(std::filesystem::path file, fs::UniqueFd fd, std::vector<SessionEvent> initial,
         const IClock& clock, int64_t spentSeq = 0);
  // An idle log with nothing read yet.
  JobLog(std::filesystem::path file, const IClock& clock);

  std::shared_ptr<detail::JobLogCore> core_;
};

// Dispose for a log whose owner is giving up on it: a loss it reports is dropped.
void DisposeQuietly(JobLog& log);

}  // namespace wf
