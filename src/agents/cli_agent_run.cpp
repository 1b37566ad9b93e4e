/*
 * Runs one CLI turn on a pump thread that reads the process's lines, parses standard output into
 * events, and writes them numbered and time-stamped to the event channel. On the way, oversized
 * tool results go to workspace files and repeated tool calls are counted, which can stop the
 * process. When the lines end, the exit, the parser's findings and the collected stderr are
 * weighed into a single TurnEnd. That end is emitted, then settles the completion, and only
 * afterwards are limits and resource released and the channel completed.
 */
#include "agents/cli_agent_run.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agents/error_classifier.h"
#include "base/fs/fs.h"
#include "base/text/text.h"

namespace wf {

namespace {

constexpr std::string_view kSpillFolder = "logs";
constexpr std::string_view kSpillPrefix = "spill-";
constexpr std::string_view kSpillSuffix = ".txt";
// Attempts to find a free spill name when other runs of the job write at the same time.
constexpr int kSpillAttempts = 1000;

// A negative span becomes zero, so a stop never gets a negative grace period.
std::chrono::milliseconds ToMilliseconds(TimeSpan span) {
  auto ms = span.ToChronoMilliseconds();
  return ms.count() < 0 ? std::chrono::milliseconds(0) : ms;
}

// The number n of a file named spill-<n>.txt, else nothing.
std::optional<int64_t> SpillNumberOf(std::string_view name) {
  if (!name.starts_with(kSpillPrefix) || !name.ends_with(kSpillSuffix)) return std::nullopt;
  name.remove_prefix(kSpillPrefix.size());
  name.remove_suffix(kSpillSuffix.size());
  // Requiring a leading digit turns away signed forms: "spill-12.txt" gives 12, while "spill-.txt"
  // and "spill--3.txt" give nothing.
  if (name.empty() || !text::IsAsciiDigit(name.front())) return std::nullopt;
  auto n = text::ParseInt64(name);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// The highest spill number already present in the workspace's logs folder (0 when none), read
// without following a link planted in place of the folder.
int64_t HighestSpillNumber(const std::string& workspace) {
  fs::UniqueFd dir =
      fs::OpenDirectoryNoFollow(workspace, std::string(kSpillFolder), fs::MissingFolders::Create);
  // closedir closes the descriptor given to fdopendir, and `dir` closes its own; the duplicate
  // keeps one descriptor from being closed twice.
  int fd = dup(dir.Get());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    close(fd);
    throw std::system_error(error, std::generic_category(), "fdopendir");
  }
  int64_t highest = 0;
  while (dirent* entry = readdir(listing)) {
    if (auto n = SpillNumberOf(entry->d_name); n && *n > highest) highest = *n;
  }
  closedir(listing);
  return highest;
}

}  // namespace

CliAgentRun::CliAgentRun(std::shared_ptr<ProcessRun> process, std::unique_ptr<ILineParser> parser,
                         AgentRunSpec spec, RunnerOptions options,
                         std::shared_ptr<IRunResource> resource, const IClock& clock)
    : process_(std::move(process)),
      parser_(std::move(parser)),
      spec_(std::move(spec)),
      options_(options),
      resource_(std::move(resource)),
      clock_(clock) {
  auto grace = ToMilliseconds(options_.StopGrace);
  // The stop callback holds the process itself rather than `this`, so it depends on no member of
  // the run.
  limits_ = std::make_unique<RunLimits>(
      process_, spec_.Timeout, spec_.IdleTimeout,
      [process = process_, grace](StopRequest request) { process->Stop(request, grace); });
  // Started last, because Pump uses the members set up above as soon as it runs.
  pump_ = std::jthread([this] { Pump(); });
}

CliAgentRun::~CliAgentRun() {
  Dispose();
}

void CliAgentRun::Cancel() {
  process_->Stop(StopRequest::Cancel, ToMilliseconds(options_.StopGrace));
}

void CliAgentRun::Dispose() {
  std::call_once(disposeOnce_, [this] {
    // Zero grace: disposal does not give the tool its usual time to finish. Must not run on the
    // pump thread, which would then wait for itself.
    process_->Stop(StopRequest::Cancel, std::chrono::milliseconds(0)).Wait();
    completion_.Wait();
    // The completion settles before Pump has released the limits and the resource, so waiting for
    // it is not enough; the join covers the rest.
    if (pump_.joinable()) pump_.join();
    process_->Dispose();
  });
}

void CliAgentRun::Emit(SessionEvent event) {
  // fetch_add returns the value before the addition, hence the + 1 for this event's own number.
  int64_t seq = seq_.fetch_add(1) + 1;
  events_.TryWrite(std::move(event).Stamped(seq, clock_.UtcNow().ToUtc()));
}

void CliAgentRun::Pump() {
  try {
    auto lines = process_->Lines();
    while (auto line = lines.Read()) {
      if (line->IsStderr) {
        OnStderr(line->Text);
        continue;
      }
      // Spill acts only on tool results and Guard only on tool calls; other events pass through
      // both unchanged. Guard may emit the call itself and return a GuardTriggered, which then
      // follows the call in the stream.
      for (auto& event : parser_->Parse(line->Text))
        Emit(Guard(Spill(std::move(event))));
      // The exchange makes this stop happen once, and the flag later tells BuildEnd why the
      // process was cancelled. Reading goes on until the lines run out.
      if (parser_->Doomed() && !doomedStopped_.exchange(true))
        process_->Stop(StopRequest::Cancel, ToMilliseconds(options_.StopGrace));
    }
    ProcessExit exit = process_->Exited().Get();
    TurnEnd end = BuildEnd(exit);
    // Emitted before the completion settles, so whoever wakes on the completion does not get ahead
    // of the end event.
    Emit(end);
    completion_.TrySet(std::move(end));
  } catch (const std::exception& failure) {
    // The child may still run when reading failed; it has nobody left to listen to.
    process_->Stop(StopRequest::Cancel, std::chrono::milliseconds(0));
    TurnEnd end{.Stop = StopReason::Error,
                .Error = ErrorKind::Unknown,
                .Message = std::string("internal: ") + failure.what(),
                .ExitCode = std::nullopt,
                .TimedOut = false,
                .SessionId = parser_->SessionId(),
                .ResultText = std::nullopt};
    // A completion that is already settled has its end; a second one must not follow it.
    if (!completion_.IsSettled()) {
      Emit(end);
      completion_.TrySet(std::move(end));
    }
  }
  // Reached after a normal end and after a caught failure alike.
  limits_->Release();
  if (resource_) {
    try {
      resource_->Dispose();
    } catch (...) {
      // A resource that fails to release changes nothing about the turn.
    }
    resource_.reset();
  }
  // Comes last: a reader that sees the channel complete knows the resource's release has already
  // been attempted.
  events_.Complete();
}

void CliAgentRun::OnStderr(const std::string& line) {
  if (auto text = tail_.Add(line)) Emit(RunnerNotice{.Level = "stderr", .Text = std::move(*text)});
}

SessionEvent CliAgentRun::Spill(SessionEvent event) {
  const ToolResult* result = event.As<ToolResult>();
  if (result == nullptr || !result->Truncated || !result->FullText) return event;
  ToolResult copy = *result;
  // The full text leaves the event whether or not the file can be written; on success SpillPath
  // points to it instead.
  copy.FullText.reset();
  try {
    // Earlier runs of the job wrote into the same folder and their events name those files, so
    // the numbering goes on after the highest one there, and a name in use is never replaced.
    if (!spillNumber_) spillNumber_ = HighestSpillNumber(spec_.WorkspaceDir);
    for (int attempt = 0; attempt < kSpillAttempts; ++attempt) {
      // The counter advances on failed attempts too. With 7 as the highest number found,
      // spill-8.txt is tried first, then 9 if another run has just taken 8, and the next result
      // continues from there.
      int64_t n = ++*spillNumber_;
      std::string relative = std::string(kSpillFolder) + "/" + std::string(kSpillPrefix) +
                             std::to_string(n) + std::string(kSpillSuffix);
      try {
        fs::WriteFileNoFollow(spec_.WorkspaceDir, relative, *result->FullText,
                              fs::OpenMode::CreateNew);
        copy.SpillPath = relative;
        break;
      } catch (const std::system_error& error) {
        // Only a taken name is worth another number; other errors go to the outer handler and end
        // the attempts.
        if (error.code() != std::errc::file_exists) throw;
      }
    }
  } catch (const std::system_error&) {
    // The full text is lost; the preview stays.
  }
  return SessionEvent(std::move(copy), event.Turn);
}

SessionEvent CliAgentRun::Guard(SessionEvent event) {
  const ToolCall* call = event.As<ToolCall>();
  if (call == nullptr) return event;
  const std::string name = call->Name.value_or("");
  std::string key = name;
  // The zero byte separates name and input, so "ab" with "c" and "a" with "bc" give different
  // keys.
  key += '\0';
  key += call->Input.value_or("");
  // Only tool calls reach this point, so text or results between two identical calls do not break
  // the streak; a different call restarts it at 1.
  if (lastKey_ == key)
    ++streak_;
  else
    streak_ = 1;
  lastKey_ = std::move(key);

  // Tested before the warning, so the abort wins when both limits are equal. Zero or less turns it
  // off.
  if (options_.RepeatAbortAt > 0 && streak_ >= options_.RepeatAbortAt) {
    std::string detail = name + " called " + std::to_string(streak_) +
                         " times in a row with identical input; run stopped";
    Emit(std::move(event));
    guardStopped_ = true;
    process_->Stop(StopRequest::Cancel, ToMilliseconds(options_.StopGrace));
    return GuardTriggered{.Guard = "repeat-tool", .Detail = std::move(detail), .Aborted = true};
  }
  // Equality warns once per streak. With a warning at 3 and an abort at 5, the third call warns,
  // the fourth passes and the fifth stops the run.
  if (streak_ == options_.RepeatWarnAt) {
    std::string detail =
        name + " called " + std::to_string(streak_) + " times in a row with identical input";
    Emit(std::move(event));
    return GuardTriggered{.Guard = "repeat-tool", .Detail = std::move(detail), .Aborted = false};
  }
  return event;
}

// The order of the checks decides the outcome: a requested stop outranks the tool's result, and a
// successful result outranks the exit code.
TurnEnd CliAgentRun::BuildEnd(const ProcessExit& exit) const {
  const auto& session = parser_->SessionId();
  const auto& result = parser_->Result();
  TurnEnd end{.ExitCode = exit.ExitCode, .SessionId = session};

  // A turn the tool's own report doomed ends with that report, not as cancelled.
  if (exit.Requested == StopRequest::Cancel && !(doomedStopped_ && !guardStopped_)) {
    end.Stop = guardStopped_ ? StopReason::Error : StopReason::Aborted;
    end.Message = guardStopped_ ? "stopped by repeat-tool guard" : "cancelled";
    return end;
  }
  if (exit.Requested == StopRequest::IdleTimeout || exit.Requested == StopRequest::Timeout) {
    end.Stop = StopReason::Timeout;
    end.TimedOut = true;
    end.Message = exit.Requested == StopRequest::IdleTimeout
                      ? "no output for " + FormatConstant(spec_.IdleTimeout)
                      : "exceeded " + FormatConstant(spec_.Timeout);
    // An answer that arrived before the time limit struck is kept, though the turn still counts as
    // timed out.
    if (result) end.ResultText = result->Text;
    return end;
  }
  if (result && !result->IsError) {
    end.Stop = StopReason::Completed;
    end.ResultText = result->Text;
    return end;
  }

  std::string tail = tail_.Text();
  std::optional<std::string> message;
  // The most specific source wins: the result's own message, then the parser's last error, then
  // the stderr tail.
  if (result && result->ErrorMessage)
    message = result->ErrorMessage;
  else if (parser_->LastError())
    message = parser_->LastError();
  else if (!tail.empty())
    message = tail;
  // The tail is classified along with the message, since stderr may name a cause the message
  // leaves out.
  auto kind = ErrorClassifier::Classify(message.value_or("") + "\n" + tail);

  end.Stop = StopReason::Error;
  if (auto advice = parser_->Advice(message.value_or("") + "\n" + tail))
    message = message ? *message + "\n" + *advice : *advice;
  end.Message = message;
  if (result) {
    // The kind the parser set outranks the classifier's, and ReportedError is used when neither
    // has one.
    end.Error = result->Error ? *result->Error : kind.value_or(ErrorKind::ReportedError);
    end.ResultText = result->Text;
    end.RetriesSpent = result->RetriesSpent;
  } else if (exit.ExitCode && *exit.ExitCode != 0) {
    end.Error = kind.value_or(ErrorKind::ProcessExit);
    if (!end.Message) end.Message = "exit code " + std::to_string(*exit.ExitCode);
  } else {
    // Reached with no result and an exit code that is zero or absent.
    end.Error = kind.value_or(ErrorKind::MissingResult);
    if (!end.Message) end.Message = "CLI exited without a result event";
  }
  return end;
}

}  // namespace wf
