#pragma once
// The session events: everything that happens in a job, one event per line of its event log
// (session.jsonl). An event is the three base members Seq, Ts and Turn plus one of 20 kinds.
//
// Events are immutable values: stamping (a run's Seq and Ts, the job's Turn, the log's final Seq
// and Ts) makes copies with WithSeq/WithTs/WithTurn/Stamped, never changes an event someone else
// holds. Share them between threads freely.
//
// The event-log line: "kind" first, then the kind's own members in declaration order, then "seq",
// "ts" and "turn", compact and pure ASCII, ended by CR LF. Reading takes "kind" first (a
// json::TypeException otherwise), then the other members in any order under the strict profile;
// an unknown kind is a json::JsonException. The literal null reads as no event.
//
//   SessionEvent ev = TurnStart{.Runner = "codex", .SessionId = "s-1"};
//   std::string line = WriteEventLine(ev.Stamped(42, clock.UtcNow()));
//   if (auto back = ReadEventLine(line); back && back->Is<TurnStart>()) ...

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/binding.h"
#include "base/time/date_time.h"
#include "core/check_results.h"
#include "core/enums.h"
#include "core/job_records.h"

namespace wf {

// ---- Turn events: made by the runners ---------------------------------------------------------
//
// Every text and list member is optional: the program always sets those that its kind says are
// never null, but a line read back holds what the file held, and an absent or null member reads as
// no value and is written back as null.

// The agent tool started or resumed its session.
struct TurnStart {
  static constexpr std::string_view KindName = "turn/start";
  std::optional<std::string> Runner;
  std::optional<std::string> SessionId;
  std::optional<std::string> Model;
  std::optional<std::string> CliVersion;  // no runner fills it
  bool operator==(const TurnStart&) const = default;
};

// Text the agent addressed to the user; Delta: one streamed fragment of a growing message.
struct AssistantText {
  static constexpr std::string_view KindName = "assistant/text";
  std::optional<std::string> Text;
  bool Delta = false;
  bool operator==(const AssistantText&) const = default;
};

// The agent called a tool. Input is JSON text ("{}" when there is none), written as a JSON string.
struct ToolCall {
  static constexpr std::string_view KindName = "tool/call";
  std::optional<std::string> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Input;
  // The agent's own kind of tool where its protocol names one ("execute", "read", "edit",
  // "search", "fetch", ...): it says more than a title that holds a whole command.
  std::optional<std::string> Kind;
  bool operator==(const ToolCall&) const = default;
};

// A tool call finished. FullText is kept in memory only (never written nor read); runners spill it
// to SpillPath before the event leaves the run.
struct ToolResult {
  static constexpr std::string_view KindName = "tool/result";
  static constexpr size_t PreviewUnits = 2000;  // UTF-16 code units
  std::optional<std::string> Id;
  bool IsError = false;
  std::optional<std::string> Preview;
  bool Truncated = false;
  std::optional<std::string> FullText;
  std::optional<std::string> SpillPath;

  // The result for a tool's whole output: the output itself when it has at most 2,000 UTF-16
  // units; otherwise its first 2,000 (never splitting a surrogate pair) and "…", Truncated true
  // and FullText the whole output.
  static ToolResult FromOutput(std::string id, bool isError, std::string output);
  bool operator==(const ToolResult&) const = default;
};

// What the turn used, as the agent tool reports it. Some tools report the running totals of the
// whole session instead (they grow across resumed turns); SessionTotal marks those, so a sum over
// the turns counts each part of the session once.
struct Usage {
  static constexpr std::string_view KindName = "usage";
  int64_t InputTokens = 0;  // cache reads and writes included
  int64_t OutputTokens = 0;
  std::optional<double> CostUsd;  // finite when set
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  bool SessionTotal = false;
  bool operator==(const Usage& o) const {
    return InputTokens == o.InputTokens && OutputTokens == o.OutputTokens &&
           SameDouble(CostUsd, o.CostUsd) && CacheReadTokens == o.CacheReadTokens &&
           CacheWriteTokens == o.CacheWriteTokens && SessionTotal == o.SessionTotal;
  }

  // a + b, held at the largest 64-bit value instead of overflowing; a negative figure counts 0.
  static int64_t AddTokens(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(std::max<int64_t>(a, 0), std::max<int64_t>(b, 0), &sum))
      return std::numeric_limits<int64_t>::max();
    return sum;
  }
};

// A remark: Level "info", "warn", "stderr", "unparsed", "approval" or "error".
struct RunnerNotice {
  static constexpr std::string_view KindName = "runner/notice";
  std::optional<std::string> Level;
  std::optional<std::string> Text;
  bool operator==(const RunnerNotice&) const = default;
};

// The turn ended; the last event of every run and the run's result.
struct TurnEnd {
  static constexpr std::string_view KindName = "turn/end";
  StopReason Stop = StopReason::Completed;
  std::optional<ErrorKind> Error;
  std::optional<std::string> Message;
  std::optional<int32_t> ExitCode;
  bool TimedOut = false;
  std::optional<std::string> SessionId;
  std::optional<std::string> ResultText;
  // The tool itself retried a rate limit or an overload until its own retries ran out; the
  // engine does not rerun such a turn. Written only when set.
  bool RetriesSpent = false;
  bool operator==(const TurnEnd&) const = default;
};

// ---- Job set-up events: made by the job engine ------------------------------------------------

// A job was submitted or forked; the first line of every log. Spec is always set by the program;
// a line whose "spec" is null or missing reads with no Spec.
struct JobCreated {
  static constexpr std::string_view KindName = "job/created";
  std::optional<JobSpec> Spec;
  std::optional<std::string> Title;
  std::optional<SkillCategory> Category;
  bool operator==(const JobCreated&) const = default;
};

// The job's brief after an edit (Uploads already resolved into Attachments, so empty).
struct BriefChanged {
  static constexpr std::string_view KindName = "job/brief";
  std::optional<JobBrief> Brief;
  bool operator==(const BriefChanged&) const = default;
};

// The job's complete model and effort after a change; Runner only when the runner was switched.
struct JobSettingsChanged {
  static constexpr std::string_view KindName = "job/settings";
  std::optional<std::string> Model;
  std::optional<std::string> Effort;
  std::optional<std::string> Runner;
  bool operator==(const JobSettingsChanged&) const = default;
};

// The workspace was prepared for a first run.
struct WorkspaceReady {
  static constexpr std::string_view KindName = "workspace/ready";
  std::optional<std::string> Path;
  std::optional<std::string> SkillDir;  // relative, "/" separators; null without a style
  bool operator==(const WorkspaceReady&) const = default;
};

// The exact text handed to the agent for the turn it opens (Turn > 0), or a fork's copy (Turn 0).
struct PromptAssembled {
  static constexpr std::string_view KindName = "prompt/assembled";
  std::optional<std::string> Text;
  bool IsFollowup = false;
  bool operator==(const PromptAssembled&) const = default;
};

// The style's requirements as tested before a turn.
struct PreflightChecked {
  static constexpr std::string_view KindName = "preflight/checked";
  std::optional<std::vector<DependencyStatus>> Dependencies;
  bool Ok = false;
  bool operator==(const PreflightChecked&) const = default;
};

// ---- Job control and outcome events ------------------------------------------------------------

// A permission request; Id is "ap-" and 11 lower-case hexadecimal digits.
struct ApprovalAsked {
  static constexpr std::string_view KindName = "approval/asked";
  std::optional<std::string> Id;
  std::optional<std::string> Action;
  std::optional<std::string> Detail;
  bool operator==(const ApprovalAsked&) const = default;
};

// The decision on one ApprovalAsked; By is "request", "job-allow", "no-ui", "user" or "timeout".
struct ApprovalDecided {
  static constexpr std::string_view KindName = "approval/decided";
  std::optional<std::string> Id;
  ApprovalOutcome Outcome = ApprovalOutcome::AllowedOnce;
  std::optional<std::string> By;
  bool operator==(const ApprovalDecided&) const = default;
};

// The repeat-tool guard warned (Aborted false) or stopped the run.
struct GuardTriggered {
  static constexpr std::string_view KindName = "guard/triggered";
  std::optional<std::string> Guard;  // "repeat-tool"
  std::optional<std::string> Detail;
  bool Aborted = false;
  bool operator==(const GuardTriggered&) const = default;
};

// A failed turn will run again after DelayMs.
struct RetryScheduled {
  static constexpr std::string_view KindName = "retry/scheduled";
  static constexpr size_t ReasonMessageUnits = 200;  // UTF-16 code units of the turn's message
  int32_t Attempt = 0;
  int32_t DelayMs = 0;
  std::optional<std::string> Reason;

  // "<ErrorKind member name>: <message>", the message cut to 200 UTF-16 units with "…" appended
  // when it was longer; empty when the turn has none.
  static std::string ReasonFor(ErrorKind kind, const std::optional<std::string>& message);
  bool operator==(const RetryScheduled&) const = default;
};

// The validation of the output; Ok is stored, not computed from Artifacts.
struct ArtifactValidated {
  static constexpr std::string_view KindName = "artifact/validated";
  std::optional<std::vector<ArtifactFacts>> Artifacts;
  bool Ok = false;
  std::optional<std::string> ManifestNotes;
  bool operator==(const ArtifactValidated&) const = default;
};

// output/ was copied to "versions/v<Version>".
struct VersionSaved {
  static constexpr std::string_view KindName = "version/saved";
  int32_t Version = 0;
  std::optional<std::string> Path;
  // Relative to the version folder, ordinal order; a line read back may hold null names.
  using FileNames = std::vector<std::optional<std::string>>;
  std::optional<FileNames> Files;
  bool operator==(const VersionSaved&) const = default;
};

// A run of the job ended (Completed, Failed or Cancelled; always Turn 0).
struct JobFinished {
  static constexpr std::string_view KindName = "job/finished";
  JobStatus Status = JobStatus::Queued;
  std::optional<std::string> Message;
  bool operator==(const JobFinished&) const = default;
};

// ---- The event
// -----------------------------------------------------------------------------------

// The 20 kinds, in the order of their declaration (which is also the index of the variant).
using SessionEventData =
    std::variant<TurnStart, AssistantText, ToolCall, ToolResult, Usage, RunnerNotice, TurnEnd,
                 JobCreated, BriefChanged, JobSettingsChanged, WorkspaceReady, PromptAssembled,
                 PreflightChecked, ApprovalAsked, ApprovalDecided, GuardTriggered, RetryScheduled,
                 ArtifactValidated, VersionSaved, JobFinished>;

inline constexpr size_t SessionEventKindCount = std::variant_size_v<SessionEventData>;

namespace detail {
template <class K, class V>
struct IsAlternative : std::false_type {};
template <class K, class... Ts>
struct IsAlternative<K, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<K, Ts> || ...)> {
};
template <size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> KindNames(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, SessionEventData>::KindName...};
}
}  // namespace detail

template <class K>
concept EventKind = detail::IsAlternative<K, SessionEventData>::value;

// The "kind" strings by variant index: "turn/start", "assistant/text", ... "job/finished".
inline constexpr std::array<std::string_view, SessionEventKindCount> SessionEventKinds =
    detail::KindNames(std::make_index_sequence<SessionEventKindCount>{});

// The variant index of a kind string (exact, case-sensitive); empty for any other text.
std::optional<size_t> FindEventKind(std::string_view kind);

struct SessionEvent {
  int64_t Seq = 0;    // in a log: its position from 1; within a run: the run's own count
  DateTimeOffset Ts;  // UTC; when appended (before that: when the run emitted it)
  int32_t Turn = 0;   // the job's turn the event belongs to
  SessionEventData Data;

  SessionEvent() = default;
  // Any kind record converts to an event with the base members at their defaults.
  template <EventKind K>
  SessionEvent(K data, int32_t turn = 0) : Turn(turn), Data(std::move(data)) {}  // NOLINT

  std::string_view Kind() const { return SessionEventKinds[Data.index()]; }
  template <EventKind K>
  bool Is() const {
    return std::holds_alternative<K>(Data);
  }
  // The kind record when the event is of that kind, else null.
  template <EventKind K>
  const K* As() const {
    return std::get_if<K>(&Data);
  }
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return std::visit(std::forward<F>(f), Data);
  }

  // Copies with one base member replaced; the kind and its members stay.
  SessionEvent WithSeq(int64_t seq) const& { return SessionEvent(*this).WithSeq(seq); }
  SessionEvent WithSeq(int64_t seq) && {
    Seq = seq;
    return std::move(*this);
  }
  SessionEvent WithTs(DateTimeOffset ts) const& { return SessionEvent(*this).WithTs(ts); }
  SessionEvent WithTs(DateTimeOffset ts) && {
    Ts = ts;
    return std::move(*this);
  }
  SessionEvent WithTurn(int32_t turn) const& { return SessionEvent(*this).WithTurn(turn); }
  SessionEvent WithTurn(int32_t turn) && {
    Turn = turn;
    return std::move(*this);
  }
  // Seq and Ts at once: how a run and the job log stamp an event.
  SessionEvent Stamped(int64_t seq, DateTimeOffset ts) const& {
    return SessionEvent(*this).Stamped(seq, ts);
  }
  SessionEvent Stamped(int64_t seq, DateTimeOffset ts) && {
    Seq = seq;
    Ts = ts;
    return std::move(*this);
  }

  // Equal only when of the same kind with equal members; Ts compares by instant.
  bool operator==(const SessionEvent&) const = default;
};

// ---- The event-log line
// ----------------------------------------------------------------------------

// The event as one line: compact JSON, "kind" first, ended by CR LF.
std::string WriteEventLine(const SessionEvent& event);
// Appends the line to out (reusing its capacity). When the event cannot be written (a non-finite
// number throws std::invalid_argument) out is left exactly as it was.
void AppendEventLine(std::string& out, const SessionEvent& event);

// True for a line that is empty or holds only white space; such lines are skipped.
bool IsBlankLine(std::string_view line);
// Reads one line (its line end may still be attached). Empty for a blank line and for the literal
// null; callers that treat null differently check IsBlankLine first. Throws json::JsonException
// (malformed, a value that does not fit, an unknown kind) or json::TypeException (the first
// member is not "kind").
std::optional<SessionEvent> ReadEventLine(std::string_view line);
// Splits a file's text into lines: each CR LF, LF or CR ends one; a last line without an end is
// kept. Blank lines are kept, so indexes give line numbers (from 0).
std::vector<std::string_view> SplitLines(std::string_view text);
// The same lines handed one at a time to onLine. With `final` false the text is a part of a longer
// one: only lines whose end is in it are handed on (a CR as its last byte waits, an LF may follow).
// Returns where the unhanded rest starts.
template <class OnLine>
size_t ForEachLine(std::string_view text, bool final, OnLine&& onLine);

template <class OnLine>
size_t ForEachLine(std::string_view text, bool final, OnLine&& onLine) {
  const char* const data = text.data();
  const size_t n = text.size();
  size_t start = 0;
  while (start < n) {
    // The next LF, then a CR before it (the CR of a CR LF, or a line ended by CR alone): two
    // library scans instead of a look at every byte.
    const void* lf = std::memchr(data + start, '\n', n - start);
    const size_t lfAt = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : n;
    const void* cr = std::memchr(data + start, '\r', lfAt - start);
    if (cr != nullptr) {
      const auto crAt = static_cast<size_t>(static_cast<const char*>(cr) - data);
      if (crAt + 1 == n && !final) break;
      onLine(std::string_view(data + start, crAt - start));
      start = crAt + 1 == lfAt ? lfAt + 1 : crAt + 1;
    } else if (lf != nullptr) {
      onLine(std::string_view(data + start, lfAt - start));
      start = lfAt + 1;
    } else {
      if (final) {
        onLine(std::string_view(data + start, n - start));
        start = n;
      }
      break;
    }
  }
  return start;
}

// Text cut to at most maxUnits UTF-16 code units, followed by "…" when it was longer; a surrogate
// pair is never split. Used for previews, titles and retry reasons.
std::string Ellipsize(std::string_view text, size_t maxUnits);

}  // namespace wf

// ---- JSON forms
// --------------------------------------------------------------------------------------

namespace wf::json {

template <>
struct Binding<TurnStart> {
  static constexpr std::string_view TypeName = "TurnStart";
  static constexpr auto Members = std::make_tuple(
      Field("runner", &TurnStart::Runner), Field("sessionId", &TurnStart::SessionId),
      Field("model", &TurnStart::Model), Field("cliVersion", &TurnStart::CliVersion));
};

template <>
struct Binding<AssistantText> {
  static constexpr std::string_view TypeName = "AssistantText";
  static constexpr auto Members =
      std::make_tuple(Field("text", &AssistantText::Text), Field("delta", &AssistantText::Delta));
};

template <>
struct Binding<ToolCall> {
  static constexpr std::string_view TypeName = "ToolCall";
  static constexpr auto Members = std::make_tuple(
      Field("id", &ToolCall::Id), Field("name", &ToolCall::Name), Field("input", &ToolCall::Input),
      Field("toolKind", &ToolCall::Kind, json::kOmitDefault));
};

template <>
struct Binding<ToolResult> {
  static constexpr std::string_view TypeName = "ToolResult";
  static constexpr auto Members = std::make_tuple(
      Field("id", &ToolResult::Id), Field("isError", &ToolResult::IsError),
      Field("preview", &ToolResult::Preview), Field("truncated", &ToolResult::Truncated),
      Field("fullText", &ToolResult::FullText, kNotWritten),
      Field("spillPath", &ToolResult::SpillPath));
};

template <>
struct Binding<Usage> {
  static constexpr std::string_view TypeName = "Usage";
  static constexpr auto Members = std::make_tuple(
      Field("inputTokens", &Usage::InputTokens), Field("outputTokens", &Usage::OutputTokens),
      Field("costUsd", &Usage::CostUsd), Field("cacheReadTokens", &Usage::CacheReadTokens),
      Field("cacheWriteTokens", &Usage::CacheWriteTokens),
      Field("sessionTotal", &Usage::SessionTotal, json::kOmitDefault));
};

template <>
struct Binding<RunnerNotice> {
  static constexpr std::string_view TypeName = "RunnerNotice";
  static constexpr auto Members =
      std::make_tuple(Field("level", &RunnerNotice::Level), Field("text", &RunnerNotice::Text));
};

template <>
struct Binding<TurnEnd> {
  static constexpr std::string_view TypeName = "TurnEnd";
  static constexpr auto Members = std::make_tuple(
      Field("stop", &TurnEnd::Stop), Field("error", &TurnEnd::Error),
      Field("message", &TurnEnd::Message), Field("exitCode", &TurnEnd::ExitCode),
      Field("timedOut", &TurnEnd::TimedOut), Field("sessionId", &TurnEnd::SessionId),
      Field("resultText", &TurnEnd::ResultText),
      Field("retriesSpent", &TurnEnd::RetriesSpent, json::kOmitDefault));
};

template <>
struct Binding<JobCreated> {
  static constexpr std::string_view TypeName = "JobCreated";
  static constexpr auto Members =
      std::make_tuple(Field("spec", &JobCreated::Spec), Field("title", &JobCreated::Title),
                      Field("category", &JobCreated::Category));
};

template <>
struct Binding<BriefChanged> {
  static constexpr std::string_view TypeName = "BriefChanged";
  static constexpr auto Members = std::make_tuple(Field("brief", &BriefChanged::Brief));
};

template <>
struct Binding<JobSettingsChanged> {
  static constexpr std::string_view TypeName = "JobSettingsChanged";
  static constexpr auto Members = std::make_tuple(Field("model", &JobSettingsChanged::Model),
                                                  Field("effort", &JobSettingsChanged::Effort),
                                                  Field("runner", &JobSettingsChanged::Runner));
};

template <>
struct Binding<WorkspaceReady> {
  static constexpr std::string_view TypeName = "WorkspaceReady";
  static constexpr auto Members = std::make_tuple(Field("path", &WorkspaceReady::Path),
                                                  Field("skillDir", &WorkspaceReady::SkillDir));
};

template <>
struct Binding<PromptAssembled> {
  static constexpr std::string_view TypeName = "PromptAssembled";
  static constexpr auto Members = std::make_tuple(
      Field("text", &PromptAssembled::Text), Field("isFollowup", &PromptAssembled::IsFollowup));
};

template <>
struct Binding<PreflightChecked> {
  static constexpr std::string_view TypeName = "PreflightChecked";
  static constexpr auto Members = std::make_tuple(
      Field("dependencies", &PreflightChecked::Dependencies), Field("ok", &PreflightChecked::Ok));
};

template <>
struct Binding<ApprovalAsked> {
  static constexpr std::string_view TypeName = "ApprovalAsked";
  static constexpr auto Members =
      std::make_tuple(Field("id", &ApprovalAsked::Id), Field("action", &ApprovalAsked::Action),
                      Field("detail", &ApprovalAsked::Detail));
};

template <>
struct Binding<ApprovalDecided> {
  static constexpr std::string_view TypeName = "ApprovalDecided";
  static constexpr auto Members = std::make_tuple(Field("id", &ApprovalDecided::Id),
                                                  Field("outcome", &ApprovalDecided::Outcome),
                                                  Field("by", &ApprovalDecided::By));
};

template <>
struct Binding<GuardTriggered> {
  static constexpr std::string_view TypeName = "GuardTriggered";
  static constexpr auto Members = std::make_tuple(Field("guard", &GuardTriggered::Guard),
                                                  Field("detail", &GuardTriggered::Detail),
                                                  Field("aborted", &GuardTriggered::Aborted));
};

template <>
struct Binding<RetryScheduled> {
  static constexpr std::string_view TypeName = "RetryScheduled";
  static constexpr auto Members = std::make_tuple(Field("attempt", &RetryScheduled::Attempt),
                                                  Field("delayMs", &RetryScheduled::DelayMs),
                                                  Field("reason", &RetryScheduled::Reason));
};

template <>
struct Binding<ArtifactValidated> {
  static constexpr std::string_view TypeName = "ArtifactValidated";
  static constexpr auto Members = std::make_tuple(
      Field("artifacts", &ArtifactValidated::Artifacts), Field("ok", &ArtifactValidated::Ok),
      Field("manifestNotes", &ArtifactValidated::ManifestNotes));
};

template <>
struct Binding<VersionSaved> {
  static constexpr std::string_view TypeName = "VersionSaved";
  static constexpr auto Members =
      std::make_tuple(Field("version", &VersionSaved::Version), Field("path", &VersionSaved::Path),
                      Field("files", &VersionSaved::Files));
};

template <>
struct Binding<JobFinished> {
  static constexpr std::string_view TypeName = "JobFinished";
  static constexpr auto Members = std::make_tuple(Field("status", &JobFinished::Status),
                                                  Field("message", &JobFinished::Message));
};

// An event is written and read only through this form, so it always carries "kind".
template <>
struct Binding<SessionEvent> {
  static constexpr std::string_view TypeName = "SessionEvent";
  static void Write(Writer& w, const SessionEvent& event);
  static void Read(Reader& r, SessionEvent& event);
};

// "TurnStart { Seq = 5, Ts = ..., Turn = 2, Runner = codex, ... }": base members first.
template <>
std::string ToDisplayString<SessionEvent>(const SessionEvent& event);

}  // namespace wf::json
