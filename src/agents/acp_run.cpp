#include "agents/acp_run.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "agents/error_classifier.h"
#include "agents/json_rpc.h"
#include "agents/line_parser.h"
#include "base/text/text.h"

namespace wf {

namespace {

// A message of the wrong shape (read loop: ends the turn) or answer (session sequence: ends the
// sequence without an outcome).
class AcpMalformed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request ended by the run's cancellation.
struct AcpCancelled {};

std::chrono::milliseconds ToMilliseconds(TimeSpan span) {
  auto ms = span.ToChronoMilliseconds();
  return ms.count() < 0 ? std::chrono::milliseconds(0) : ms;
}

// The string member: its value when `value` is an object whose member is a string; else absent.
std::optional<std::string> StringMember(const json::Value& value, std::string_view name) {
  if (!value.IsObject()) return std::nullopt;
  const json::Value* member = value.Find(name);
  if (!member || !member->IsString()) return std::nullopt;
  return member->Str();
}

// The text of a member: `value` must be an object; a missing member or null is absent; a string is
// its value; any other kind is malformed.
std::optional<std::string> TextMember(const json::Value& value, std::string_view name) {
  if (!value.IsObject())
    throw AcpMalformed("cannot read \"" + std::string(name) +
                       "\" of a value that is not an object");
  const json::Value* member = value.Find(name);
  if (!member || member->IsNull()) return std::nullopt;
  if (!member->IsString()) throw AcpMalformed("\"" + std::string(name) + "\" is not a string");
  return member->Str();
}

// A member of a value that must be an object; null when missing.
const json::Value* MemberOf(const json::Value& value, std::string_view name) {
  if (!value.IsObject())
    throw AcpMalformed("cannot read \"" + std::string(name) +
                       "\" of a value that is not an object");
  return value.Find(name);
}

void SessionIdMember(json::Writer& w, const std::optional<std::string>& sessionId) {
  w.Name("sessionId");
  if (sessionId)
    w.String(*sessionId);
  else
    w.Null();
}

}  // namespace

void AcpRun::Shared::FailAll(std::string_view suffix, std::optional<std::string> whole) {
  std::map<int64_t, Pending> calls;
  {
    std::lock_guard lock(Mu);
    Closed = true;
    calls.swap(Calls);
  }
  for (auto& [id, pending] : calls) {
    std::string message = whole ? *whole : pending.Method + ": " + std::string(suffix);
    pending.Done.TrySet(Answer{.Error = std::move(message), .Exited = true});
  }
}

AcpRun::AcpRun(std::string name, std::shared_ptr<ProcessRun> process, AgentRunSpec spec,
               RunnerOptions options, std::optional<std::string> modeId,
               std::optional<std::string> modelId, const IClock& clock)
    : name_(std::move(name)),
      process_(std::move(process)),
      spec_(std::move(spec)),
      options_(options),
      modeId_(std::move(modeId)),
      modelId_(std::move(modelId)),
      clock_(clock),
      shared_(std::make_shared<Shared>()) {
  auto grace = ToMilliseconds(options_.StopGrace);
  limits_ = std::make_unique<RunLimits>(
      process_, spec_.Timeout, spec_.IdleTimeout,
      [process = process_, shared = shared_, grace](StopRequest request) {
        process->Stop(request, grace);
        shared->ApprovalStop.request_stop();
      });
  // Nobody can act on the answer to a question still open once the tool has gone. Waiting
  // requests fail in the read loop, after every line already read has been handled: an answer
  // the tool wrote just before it exited still counts.
  process_->Exited().OnSettled([shared = shared_] { shared->ApprovalStop.request_stop(); });
  readLoop_ = std::jthread([this] { ReadLoop(); });
  sequence_ = std::jthread([this] { SessionSequence(); });
}

AcpRun::~AcpRun() {
  Dispose();
}

void AcpRun::Emit(SessionEvent event) {
  int64_t seq = seq_.fetch_add(1) + 1;
  events_.TryWrite(std::move(event).Stamped(seq, clock_.UtcNow().ToUtc()));
}

std::optional<std::string> AcpRun::SessionId() const {
  std::lock_guard lock(stateMu_);
  return sessionId_;
}

// ---- Requests -------------------------------------------------------------------------------

AcpRun::Answer AcpRun::Call(const std::string& method, const std::string& paramsJson) {
  int64_t id = nextRequestId_.fetch_add(1) + 1;
  wf::Completion<Answer> done;
  {
    std::lock_guard lock(shared_->Mu);
    if (shared_->Closed) throw AcpExited(method + ": agent exited before replying");
    shared_->Calls.emplace(id, Pending{method, done});
  }
  auto forget = [&] {
    std::lock_guard lock(shared_->Mu);
    shared_->Calls.erase(id);
  };
  if (!process_->WriteLine(jsonrpc::Request(id, method, paramsJson), cancelSource_.get_token())) {
    forget();
    if (cancelSource_.stop_requested()) throw AcpCancelled{};
    throw AcpError(method + ": agent process is not accepting input");
  }
  if (!done.Wait(cancelSource_.get_token())) {
    forget();
    throw AcpCancelled{};
  }
  Answer answer = done.Get();
  if (answer.Error) {
    if (answer.Exited) throw AcpExited(*answer.Error);
    throw AcpError(*answer.Error);
  }
  return answer;
}

// ---- Session sequence -----------------------------------------------------------------------

void AcpRun::SessionSequence() {
  try {
    const std::string cwd =
        std::filesystem::absolute(spec_.WorkspaceDir).lexically_normal().string();
    if (Initialize() && spec_.ResumeSessionId) {
      LoadSession(cwd);
    } else {
      NewSession(cwd);
    }
    const std::optional<std::string> session = SessionId();
    ApplySessionOptions(session);
    Emit(TurnStart{.Runner = name_,
                   .SessionId = session,
                   .Model = modelId_ ? modelId_ : spec_.Model,
                   .CliVersion = std::nullopt});
    Prompt(session);
    // The turn is over: its end does not wait for the tool, which ignores the end of its input
    // and would sit out the whole grace. The stop goes on while the run is disposed.
    process_->Stop(StopRequest::None, ToMilliseconds(options_.StopGrace));
    finishSource_.request_stop();
    sequenceDone_.TrySet();
    return;
  } catch (const AcpExited& error) {
    // Whichever side notices the exit first, the turn ends the same way: a process exit.
    std::lock_guard lock(stateMu_);
    lastError_ = error.what();
  } catch (const AcpError& error) {
    {
      std::lock_guard lock(stateMu_);
      outcome_ = StopReason::Error;
      stopMessage_ = error.what();
      lastError_ = error.what();
    }
    // The agent answered with an error: its turn is over as surely as a finished one, and like
    // it the end does not sit out the grace of a tool that ignores the end of its input.
    AwaitOpenQuestion();
    process_->Stop(StopRequest::None, ToMilliseconds(options_.StopGrace));
    finishSource_.request_stop();
    sequenceDone_.TrySet();
    return;
  } catch (const AcpCancelled&) {
    std::lock_guard lock(stateMu_);
    if (!outcome_) outcome_ = StopReason::Aborted;
  } catch (const std::exception&) {
    // A malformed answer: no outcome is recorded; the end tells from the exit.
  }
  // Claims no reason, so a cancellation or time-out during the grace still records its own.
  AwaitOpenQuestion();
  process_->Stop(StopRequest::None, ToMilliseconds(options_.StopGrace)).Wait();
  sequenceDone_.TrySet();
}

bool AcpRun::Initialize() {
  Answer init = Call(
      "initialize",
      R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}})");
  if (!init.Result) throw AcpMalformed("initialize: no result");
  const json::Value* capabilities = MemberOf(*init.Result, "agentCapabilities");
  if (!capabilities) return false;
  const json::Value* load = MemberOf(*capabilities, "loadSession");
  return load && load->GetKind() == json::Value::Kind::True;
}

std::string AcpRun::SessionParams(const std::string& cwd,
                                  const std::optional<std::string>& loadId) {
  json::Writer w;
  w.StartObject();
  if (loadId) SessionIdMember(w, loadId);
  w.Name("cwd");
  w.String(cwd);
  w.Name("mcpServers");
  w.StartArray();
  w.EndArray();
  w.EndObject();
  return w.Take();
}

void AcpRun::LoadSession(const std::string& cwd) {
  // The agent replays the earlier conversation while the load is pending: history, not this turn.
  loading_ = true;
  try {
    Call("session/load", SessionParams(cwd, spec_.ResumeSessionId));
  } catch (...) {
    loading_ = false;
    throw;
  }
  loading_ = false;
  std::lock_guard lock(stateMu_);
  sessionId_ = spec_.ResumeSessionId;
}

void AcpRun::NewSession(const std::string& cwd) {
  Answer opened = Call("session/new", SessionParams(cwd, std::nullopt));
  if (!opened.Result) throw AcpMalformed("session/new: no result");
  auto id = TextMember(*opened.Result, "sessionId");
  std::lock_guard lock(stateMu_);
  sessionId_ = std::move(id);
}

void AcpRun::ApplySessionOptions(const std::optional<std::string>& session) {
  // Sets one option of the session; the agent's refusal comes back as its message.
  auto setOption = [&](const char* method, const char* key,
                       const std::string& value) -> std::optional<std::string> {
    json::Writer w;
    w.StartObject();
    SessionIdMember(w, session);
    w.Name(key);
    w.String(value);
    w.EndObject();
    try {
      Call(method, w.Take());
      return std::nullopt;
    } catch (const AcpError& error) {
      return error.what();
    }
  };
  if (modeId_) {
    if (auto refused = setOption("session/set_mode", "modeId", *modeId_))
      Emit(RunnerNotice{.Level = "warn", .Text = "could not switch mode: " + *refused});
  }
  if (modelId_) {
    if (auto refused = setOption("session/set_model", "modelId", *modelId_))
      Emit(RunnerNotice{.Level = "warn",
                        .Text = "could not select model " + *modelId_ + ": " + *refused +
                                "; using the agent's default"});
  }
}

void AcpRun::Prompt(const std::optional<std::string>& session) {
  json::Writer w;
  w.StartObject();
  SessionIdMember(w, session);
  w.Name("prompt");
  w.StartArray();
  w.StartObject();
  w.Name("type");
  w.String("text");
  w.Name("text");
  w.String(spec_.Prompt);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  Answer prompted = Call("session/prompt", w.Take());

  static const json::Value kUndefined;
  const json::Value& result = prompted.Result ? *prompted.Result : kUndefined;
  if (const json::Value* usage = result.IsObject() ? result.Find("usage") : nullptr;
      usage && usage->IsObject()) {
    int64_t input = LineParserBase::Long(*usage, "inputTokens");
    int64_t cached = LineParserBase::Long(*usage, "cachedReadTokens");
    int64_t output = LineParserBase::Long(*usage, "outputTokens");
    Emit(Usage{.InputTokens = Usage::AddTokens(input, cached),
               .OutputTokens = output,
               .CostUsd = std::nullopt,
               .CacheReadTokens = cached,
               .CacheWriteTokens = 0});
  }
  auto stopReason = TextMember(result, "stopReason");
  std::lock_guard lock(stateMu_);
  if (stopReason == "end_turn") {
    outcome_ = StopReason::Completed;
  } else if (stopReason == "cancelled") {
    outcome_ = StopReason::Aborted;
    stopMessage_ = "cancelled";
  } else {
    outcome_ = StopReason::Error;
    stopMessage_ = "agent stopped: " + stopReason.value_or("");
  }
}

// ---- Read loop ------------------------------------------------------------------------------

void AcpRun::ReadLoop() {
  try {
    auto lines = process_->Lines();
    while (auto line = lines.Read(finishSource_.get_token())) {
      if (line->IsStderr) {
        OnStderr(line->Text);
        continue;
      }
      if (text::IsNullOrWhiteSpace(line->Text)) continue;
      std::shared_ptr<const json::Document> doc;
      auto salvaged = LineParserBase::SalvageCutLine(line->Text);
      try {
        doc = std::make_shared<const json::Document>(
            json::Document::Parse(salvaged ? *salvaged : line->Text));
      } catch (const json::JsonException&) {
        Emit(RunnerNotice{.Level = "unparsed",
                          .Text = std::string(text::CutUtf16(line->Text, UnparsedLineUnits))});
        continue;
      }
      HandleMessage(doc);
    }
    AnnounceHeldCalls();
    // The sequence records how the prompt ended before the end is built from it; with the tool
    // gone every request it still makes fails at once, so this wait is short.
    shared_->FailAll("agent exited before replying", std::nullopt);
    sequenceDone_.Wait();
    // A prompt that was answered ends the turn without waiting for the tool's exit (its code is
    // then unknown), whichever came first.
    ProcessExit exit =
        finishSource_.stop_requested()
            ? ProcessExit{.ExitCode = std::nullopt, .Requested = process_->Requested()}
            : process_->Exited().Get();
    TurnEnd end = BuildEnd(exit);
    Emit(end);
    completion_.TrySet(std::move(end));
  } catch (const std::exception& failure) {
    TurnEnd end{.Stop = StopReason::Error,
                .Error = ErrorKind::Unknown,
                .Message = std::string("internal: ") + failure.what(),
                .ExitCode = std::nullopt,
                .TimedOut = false,
                .SessionId = std::nullopt,
                .ResultText = std::nullopt};
    if (!completion_.IsSettled()) {
      Emit(end);
      completion_.TrySet(std::move(end));
    }
  }
  // Waiting requests end, and with them the session sequence, which stops the tool.
  shared_->FailAll("", "agent exited");
  limits_->Release();
  events_.Complete();
}

void AcpRun::OnStderr(const std::string& line) {
  // Cut as the command-line runs cut theirs: a notice is one line of the event log.
  if (auto text = stderrTail_.Add(line))
    Emit(RunnerNotice{.Level = "stderr", .Text = std::move(*text)});
}

void AcpRun::HandleMessage(const std::shared_ptr<const json::Document>& doc) {
  const json::Value& root = doc->Root();
  if (!root.IsObject()) throw AcpMalformed("message is not a JSON object");
  const json::Value* id = root.Find("id");
  std::optional<std::string> method = TextMember(root, "method");

  if (id && !method) {
    if (!id->IsNumber()) throw AcpMalformed("the id of an answer is not a number");
    std::optional<Pending> pending;
    if (auto number = id->AsInt64()) {
      std::lock_guard lock(shared_->Mu);
      if (auto it = shared_->Calls.find(*number); it != shared_->Calls.end()) {
        pending = std::move(it->second);
        shared_->Calls.erase(it);
      }
    }
    // An answer to nothing the run asked is dropped: answering it could loop between the sides.
    if (!pending) return;
    const json::Value* error = root.Find("error");
    if (error && !error->IsNull()) {
      const json::Value* message = MemberOf(*error, "message");
      std::string text;
      if (!message)
        text = std::string(error->Raw());
      else if (message->IsNull())
        text = "error";
      else if (message->IsString())
        text = message->Str();
      else
        throw AcpMalformed("\"message\" is not a string");
      pending->Done.TrySet(Answer{.Error = std::move(text)});
    } else {
      pending->Done.TrySet(Answer{.Doc = doc, .Result = root.Find("result")});
    }
    return;
  }

  if (method == "session/update") {
    const json::Value* params = root.Find("params");
    if (params && params->IsObject()) {
      if (const json::Value* update = params->Find("update")) {
        if (!loading_) HandleUpdate(*update);
        return;
      }
    }
  } else if (method == "session/request_permission" && id) {
    AnswerPermission(*id, root.Find("params"));
    return;
  }
  if (id) WriteRefusal(*id, method);
}

void AcpRun::HandleUpdate(const json::Value& update) {
  auto kind = TextMember(update, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    const json::Value* content = MemberOf(update, "content");
    if (!content) return;
    auto text = TextMember(*content, "text");
    if (!text) return;
    responseText_ += *text;
    Emit(AssistantText{.Text = std::move(*text), .Delta = true});
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    std::string callId = StringMember(update, "toolCallId").value_or("");
    ToolCallState& call = toolCalls_[callId];
    if (!call.Announced) {
      // The agent announces a call first with an empty input and names it again once the input
      // is known; the call is announced once, with the fullest input seen.
      auto title = StringMember(update, "title");
      auto toolKind = StringMember(update, "kind");
      if (toolKind) call.Kind = *toolKind;
      if (title)
        call.Name = *title;
      else if (toolKind && call.Name.empty())
        call.Name = *toolKind;
      const json::Value* raw = update.Find("rawInput");
      bool hasInput = raw && !raw->IsNull() &&
                      !((raw->IsObject() && raw->Members().empty()) ||
                        (raw->IsArray() && raw->Items().empty()));
      if (hasInput) call.Input = std::string(raw->Raw());
      auto status = StringMember(update, "status");
      if (hasInput || (status && status != "pending")) AnnounceCall(callId);
    }
    ToolEnded(update, callId);
  }
}

void AcpRun::AnnounceCall(const std::string& callId) {
  ToolCallState& call = toolCalls_[callId];
  if (call.Announced) return;
  call.Announced = true;
  Emit(ToolCall{.Id = callId,
                .Name = call.Name.empty() ? "tool" : call.Name,
                .Input = call.Input.empty() ? "{}" : call.Input,
                .Kind = call.Kind.empty() ? std::nullopt : std::optional<std::string>(call.Kind)});
}

void AcpRun::AnnounceHeldCalls() {
  for (auto& [callId, call] : toolCalls_)
    if (!call.Announced) AnnounceCall(callId);
}

void AcpRun::ToolEnded(const json::Value& update, const std::string& callId) {
  auto status = StringMember(update, "status");
  if (status != "completed" && status != "failed") return;
  ToolCallState& call = toolCalls_[callId];
  if (call.Ended) return;
  call.Ended = true;
  AnnounceCall(callId);

  std::string output;
  const json::Value* content = update.Find("content");
  if (content && content->IsArray()) {
    for (const json::Value& item : content->Items()) {
      const json::Value* inner = MemberOf(item, "content");
      if (inner && MemberOf(*inner, "text")) {
        output += TextMember(*inner, "text").value_or("");
        output += "\r\n";
      } else if (StringMember(item, "type") == "diff") {
        output += "diff ";
        output += StringMember(item, "path").value_or("");
        output += "\r\n";
      }
    }
  }
  // Some agents leave the content empty and put the tool's answer in rawOutput.
  if (output.empty()) {
    if (const json::Value* raw = update.Find("rawOutput"); raw && !raw->IsNull())
      output = LineParserBase::TextOf(*raw);
  }
  ToolResult result =
      ToolResult::FromOutput(callId, status == "failed", std::string(text::TrimEnd(output)));
  result.FullText.reset();  // the protocol's output is never spilled
  Emit(std::move(result));
}

void AcpRun::AnswerPermission(const json::Value& id, const json::Value* params) {
  std::string title = "action";
  std::string detail;
  std::optional<std::string> allowOption;
  std::optional<std::string> rejectOption;
  if (params) {
    if (const json::Value* toolCall = MemberOf(*params, "toolCall")) {
      auto named = StringMember(*toolCall, "title");
      title = named ? *named : StringMember(*toolCall, "kind").value_or("action");
      if (const json::Value* raw = MemberOf(*toolCall, "rawInput"))
        detail = std::string(raw->Raw());
      // The question is about a call: it is shown before the answer.
      if (auto callId = StringMember(*toolCall, "toolCallId")) {
        ToolCallState& call = toolCalls_[*callId];
        if (!call.Announced && call.Input.empty() && !detail.empty() && detail != "{}")
          call.Input = detail;
        if (named && call.Name.empty()) call.Name = *named;
        if (auto toolKind = StringMember(*toolCall, "kind"); toolKind && call.Kind.empty())
          call.Kind = *toolKind;
        AnnounceCall(*callId);
      }
    }
    const json::Value* options = params->Find("options");
    if (options && options->IsArray()) {
      // Only the one-time choices are ever made; "always" variants stay the user's own.
      for (const json::Value& option : options->Items()) {
        auto kind = StringMember(option, "kind");
        auto optionId = StringMember(option, "optionId");
        if (!optionId) continue;
        if (kind == "allow_once" && !allowOption) allowOption = optionId;
        if (kind == "reject_once" && !rejectOption) rejectOption = optionId;
      }
    }
  }

  {
    std::lock_guard lock(questionMu_);
    questionOpen_ = true;
  }
  bool allowed = false;
  if (spec_.Preset != PermissionPreset::Safe) {
    allowed = true;
  } else if (spec_.Approve) {
    try {
      allowed = spec_.Approve(title, detail, shared_->ApprovalStop.get_token());
    } catch (...) {
      allowed = false;  // the callback never fails the run
    }
    // An answer that comes after the run began to stop is not acted upon.
    if (shared_->ApprovalStop.stop_requested()) allowed = false;
  }
  // A question open when the turn is cancelled gets the protocol's own "cancelled" outcome.
  bool cancelled = cancelSource_.stop_requested();
  const std::optional<std::string> chosen =
      cancelled ? std::nullopt : (allowed ? allowOption : rejectOption);
  bool answeredAllow = allowed && chosen.has_value();
  std::string verdict = cancelled ? "cancelled" : answeredAllow ? "allowed" : "rejected";
  Emit(RunnerNotice{.Level = "approval", .Text = verdict + ": " + title});

  process_->WriteLine(jsonrpc::Result(&id, [&](json::Writer& w) {
    w.Name("outcome");
    w.StartObject();
    w.Name("outcome");
    if (chosen) {
      w.String("selected");
      w.Name("optionId");
      w.String(*chosen);
    } else {
      w.String("cancelled");
    }
    w.EndObject();
  }));
  {
    std::lock_guard lock(questionMu_);
    questionOpen_ = false;
  }
  questionCv_.notify_all();
}

void AcpRun::WriteRefusal(const json::Value& id, const std::optional<std::string>& method) {
  process_->WriteLine(jsonrpc::Error(&id, jsonrpc::kMethodNotFound,
                                     "method not supported: " + method.value_or("")));
}

// ---- The end --------------------------------------------------------------------------------

TurnEnd AcpRun::BuildEnd(const ProcessExit& exit) {
  std::optional<StopReason> outcome;
  std::optional<std::string> stopMessage, lastError, session;
  {
    std::lock_guard lock(stateMu_);
    outcome = outcome_;
    stopMessage = stopMessage_;
    lastError = lastError_;
    session = sessionId_;
  }
  TurnEnd end{.ExitCode = exit.ExitCode, .SessionId = session};
  switch (exit.Requested) {
    case StopRequest::Cancel:
      end.Stop = StopReason::Aborted;
      end.Message = "cancelled";
      return end;
    case StopRequest::Timeout:
    case StopRequest::IdleTimeout:
      end.Stop = StopReason::Timeout;
      end.TimedOut = true;
      end.Message = exit.Requested == StopRequest::Timeout
                        ? "exceeded " + FormatConstant(spec_.Timeout)
                        : "no output for " + FormatConstant(spec_.IdleTimeout);
      end.ResultText = responseText_;
      return end;
    case StopRequest::None:
      break;
  }
  end.ResultText = responseText_;
  if (outcome == StopReason::Completed) {
    end.Stop = StopReason::Completed;
    return end;
  }
  std::string tail = stderrTail_.Text();
  std::string message = stopMessage     ? *stopMessage
                        : lastError     ? *lastError
                        : !tail.empty() ? tail
                                        : "agent exited without finishing the prompt";
  end.Message = message;
  if (outcome == StopReason::Aborted) {
    end.Stop = StopReason::Aborted;
    return end;
  }
  end.Stop = StopReason::Error;
  end.Error = ErrorClassifier::Classify(message + "\n" + tail)
                  .value_or(outcome ? ErrorKind::ReportedError : ErrorKind::ProcessExit);
  return end;
}

// ---- Cancel and dispose ---------------------------------------------------------------------

void AcpRun::DoCancel() {
  if (auto session = SessionId()) {
    json::Writer params;
    params.StartObject();
    params.Name("sessionId");
    params.String(*session);
    params.EndObject();
    // A failed write changes nothing.
    process_->WriteLine(jsonrpc::Notification("session/cancel", params.Take()),
                        disposeSource_.get_token());
  }
  cancelSource_.request_stop();
  shared_->ApprovalStop.request_stop();
  AwaitOpenQuestion();
  process_->Stop(StopRequest::Cancel, ToMilliseconds(options_.StopGrace));
}

void AcpRun::AwaitOpenQuestion() {
  // An open question is answered before the input closes, or the agent never hears the answer.
  std::unique_lock lock(questionMu_);
  questionCv_.wait_for(lock, ToMilliseconds(options_.StopGrace), [this] { return !questionOpen_; });
}

void AcpRun::Cancel() {
  std::call_once(cancelOnce_, [this] { canceller_ = std::jthread([this] { DoCancel(); }); });
}

void AcpRun::Dispose() {
  std::call_once(disposeOnce_, [this] {
    disposeSource_.request_stop();
    cancelSource_.request_stop();
    shared_->ApprovalStop.request_stop();
    process_->Stop(StopRequest::Cancel, std::chrono::milliseconds(0)).Wait();
    completion_.Wait();
    std::call_once(cancelOnce_, [] {});  // no cancel thread starts any more
    if (canceller_.joinable()) canceller_.join();
    if (readLoop_.joinable()) readLoop_.join();
    if (sequence_.joinable()) sequence_.join();
    process_->Dispose();
  });
}

}  // namespace wf
