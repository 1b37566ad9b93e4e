#include "app/job_commands.h"

#include <ostream>

#include "app/command_table.h"
#include "app/console_text.h"
#include "app/event_printer.h"
#include "app/interrupt_watcher.h"
#include "base/text/text.h"

namespace wf {
namespace {

// The event as one compact JSON line without the log's CR LF.
std::string JsonLine(const SessionEvent& event) {
  std::string line = WriteEventLine(event);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return line;
}

void PrintSummary(const JobView& view, std::ostream& err) {
  err << "[wrenfold] " << json::EnumToString(view.Status) << ": " << view.Message.value_or("")
      << "\n";
  err << "[wrenfold] versions=" << view.Versions
      << " files: " << (view.Files.empty() ? std::string("(none)") : text::Join(view.Files, ", "))
      << "\n";
  err << "[wrenfold] tokens in=" << view.InputTokens << " (cached " << view.CacheReadTokens
      << ") out=" << view.OutputTokens << " tools=" << view.ToolCalls;
  if (view.CostUsd > 0) err << " cost=$" << FixedDecimals(view.CostUsd, 4);
  err << " session=" << view.SessionId.value_or("-") << "\n";
}

int Refine(const CliOptions& options, IJobService& jobs, std::ostream& out, std::ostream& err) {
  if (options.Rest.size() < 2) {
    err << "refine <jobId> <message>\n";
    return ExitUsage;
  }
  const std::string& jobId = options.Rest[0];
  auto before = jobs.Get(jobId);
  int64_t afterSeq = before ? before->LastSeq : 0;
  std::vector<std::string> words(options.Rest.begin() + 1, options.Rest.end());
  FollowupRequest request{.Message = text::Join(words, " "),
                          .ConfirmFullAccess = options.Has("yes-full-access")};
  JobView view = jobs.Followup(jobId, request);
  return FollowJob(jobs, view.Id, afterSeq, options.Has("json"), out, err);
}

int Fork(const CliOptions& options, IJobService& jobs, std::ostream& out, std::ostream& err) {
  if (options.Rest.empty()) {
    err << "fork <jobId> [version]\n";
    return ExitUsage;
  }
  std::optional<int32_t> version;
  if (options.Rest.size() >= 2) version = ParseForkVersion(options.Rest[1]);
  JobView view = jobs.Fork(options.Rest[0], version);
  out << "forked -> " << view.Id << "\n" << view.Workspace << "\n";
  return ExitOk;
}

int Run(const CliOptions& options, IJobService& jobs, const std::filesystem::path& currentDir,
        std::ostream& out, std::ostream& err) {
  JobView view = jobs.Submit(BuildJobRequest(options, currentDir));
  err << "[wrenfold] job " << view.Id << " runner=" << view.Runner << " preset=" << view.Preset
      << "\n[wrenfold] workspace " << view.Workspace << "\n";
  if (view.Preset == "Full")
    err << "[wrenfold] WARNING: preset 'full' auto-approves everything without a sandbox.\n";
  return FollowJob(jobs, view.Id, 0, options.Has("json"), out, err);
}

}  // namespace

StringMap Pairs(const std::vector<std::string>& items) {
  StringMap map;
  for (const std::string& item : items) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0)
      throw JobRequestRefused("expected key=value, got '" + item + "'");
    map.Set(item.substr(0, eq), item.substr(eq + 1));
  }
  return map;
}

JobRequest BuildJobRequest(const CliOptions& options, const std::filesystem::path& currentDir) {
  JobRequest request;
  request.Skill = options.Flag("skill");
  request.Prompt = options.Flag("prompt");
  request.Runner = options.Flag("runner");
  request.Preset = options.Flag("preset");
  request.Model = options.Flag("model");
  request.Effort = options.Flag("effort");
  request.Inputs = Pairs(options.All("input"));
  request.Options = Pairs(options.All("option"));
  std::vector<std::string> attachments;
  for (const std::string& file : options.All("attach")) {
    std::filesystem::path p(file);
    if (p.is_relative()) p = currentDir / p;
    attachments.push_back(p.lexically_normal().string());
  }
  request.Attachments = std::move(attachments);
  request.ConfirmFullAccess = options.Has("yes-full-access");
  request.AcceptCost = options.Has("accept-cost");
  request.AutoFix = !options.Has("no-autofix");
  return request;
}

std::optional<int32_t> ParseForkVersion(std::string_view value) {
  std::string_view t = text::Trim(value);
  if (t.starts_with('+')) t.remove_prefix(1);
  return text::ParseInt32(t);
}

int FollowJob(IJobService& jobs, const std::string& jobId, int64_t afterSeq, bool json,
              std::ostream& out, std::ostream& err) {
  InterruptWatcher::SetFirstInterrupt([&jobs, jobId] { jobs.Cancel(jobId); });
  auto subscription = jobs.Subscribe(jobId, afterSeq);
  if (!subscription) {
    InterruptWatcher::ClearFirstInterrupt();
    err << "job not found\n";
    return ExitFailed;
  }
  std::optional<JobStatus> finished;
  PrintState state;
  while (auto event = subscription->Next()) {
    const SessionEvent& e = **event;
    if (json) {
      out << JsonLine(e) << "\n";
    } else {
      out << RenderEvent(e, state);
    }
    out.flush();
    if (const auto* done = e.As<JobFinished>()) {
      finished = done->Status;
      break;
    }
  }
  // From here on a Ctrl+C ends the program at once: the job has finished or its log closed.
  InterruptWatcher::ClearFirstInterrupt();
  out << FinishLine(state);
  out.flush();
  if (auto view = jobs.Get(jobId)) PrintSummary(*view, err);
  if (finished == JobStatus::Completed) return ExitOk;
  if (finished == JobStatus::Cancelled) return ExitCancelled;
  return ExitFailed;
}

int RunJobsListing(const CliOptions& options, IJobService& jobs, std::ostream& out,
                   std::ostream& err) {
  std::string sub = options.Rest.empty() ? "list" : options.Rest[0];
  if (sub == "list") {
    // One write for the whole list: thousands of jobs print at once.
    std::string lines;
    jobs.ForEachView([&lines](const JobView& view) {
      lines += PadRight(view.Id, 48);
      lines += ' ';
      lines += PadRight(json::EnumToString(view.Status), 10);
      lines += ' ';
      lines += PadRight(view.Runner, 11);
      lines += " v";
      lines += std::to_string(view.Versions);
      lines += ' ';
      lines += Ellipsize(view.Title.value_or(""), 40);
      lines += '\n';
    });
    out << lines;
    for (const std::string& problem : jobs.LoadProblems())
      err << "problem: " << problem << "\n";
    return ExitOk;
  }
  if (options.Rest.size() < 2) {
    err << "jobs show|log <id>\n";
    return ExitUsage;
  }
  const std::string& jobId = options.Rest[1];
  if (sub == "show") {
    if (auto view = jobs.Get(jobId)) {
      out << json::ToJson(*view) << "\n";
      return ExitOk;
    }
  } else if (sub == "log") {
    if (auto events = jobs.Events(jobId)) {
      PrintState state;
      for (const EventPtr& event : *events)
        out << RenderEvent(*event, state);
      out << FinishLine(state);
      return ExitOk;
    }
  }
  err << "job not found\n";
  return ExitFailed;
}

int RunJobCommands(const CliOptions& options, IJobService& jobs,
                   const std::filesystem::path& currentDir, std::ostream& out, std::ostream& err) {
  jobs.LoadExisting();
  int code = ExitFailed;
  try {
    if (options.Command == "jobs") {
      code = RunJobsListing(options, jobs, out, err);
    } else if (options.Command == "refine") {
      code = Refine(options, jobs, out, err);
    } else if (options.Command == "fork") {
      code = Fork(options, jobs, out, err);
    } else {
      code = Run(options, jobs, currentDir, out, err);
    }
  } catch (const JobRequestRefused& e) {
    err << "[wrenfold] " << e.what() << "\n";
    code = ExitUsage;
  } catch (...) {
    jobs.Dispose();
    throw;
  }
  jobs.Dispose();
  return code;
}

}  // namespace wf
