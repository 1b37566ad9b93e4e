#include "support/jobs_folder.h"

#include <fstream>

#include "core/events.h"
#include "support/sample_events.h"

namespace wf::bench {
namespace {

std::string Line(const SessionEvent& event, int64_t seq, int32_t turn) {
  std::string line;
  AppendEventLine(line, SessionEvent(event).WithTurn(turn).Stamped(
                            seq, DateTimeOffset::FromUnixSeconds(1'767'225'600 + seq)));
  return line;
}

// Every line of a finished job after its "job/created" (seq 2 on), the same for every job.
std::string JobBody(int eventsPerJob) {
  std::string body;
  int64_t seq = 1;
  body += Line(WorkspaceReady{.Path = "/jobs/x"}, ++seq, 0);
  body += Line(PromptAssembled{.Text = "Make a page about a bakery. " + std::string(2000, 'p')},
               ++seq, 1);
  body += Line(TurnStart{.Runner = "fake", .SessionId = "s-1"}, ++seq, 1);
  const int turnEvents = eventsPerJob - 7;
  for (int i = 0; i < turnEvents; ++i)
    body += Line(TurnMixEvent(i), ++seq, 1);
  body += Line(TurnEnd{.Stop = StopReason::Completed, .SessionId = "s-1"}, ++seq, 1);
  body += Line(
      VersionSaved{
          .Version = 1, .Path = "versions/v1", .Files = VersionSaved::FileNames{"index.html"}},
      ++seq, 1);
  body += Line(JobFinished{.Status = JobStatus::Completed, .Message = "done"}, ++seq, 0);
  return body;
}

}  // namespace

void WriteJobsFolder(const std::filesystem::path& root, int jobs, int eventsPerJob) {
  const std::string body = JobBody(eventsPerJob);
  for (int i = 0; i < jobs; ++i) {
    const std::string id = "20260101-000000-prompt-" + std::to_string(100000 + i);
    const std::filesystem::path folder = root / "jobs" / id;
    std::filesystem::create_directories(folder);
    JobSpec spec{.JobId = id, .Prompt = "a bakery", .Runner = "fake", .Workspace = folder.string()};
    std::ofstream out(folder / "session.jsonl", std::ios::binary);
    out << Line(JobCreated{.Spec = spec, .Title = "Bakery " + std::to_string(i)}, 1, 0) << body;
  }
  std::filesystem::create_directories(root / "jobs");
  std::filesystem::create_directories(root / "skills");
}

JobsFolder::JobsFolder(int jobs, int eventsPerJob) {
  WriteJobsFolder(Root(), jobs, eventsPerJob);
}

}  // namespace wf::bench
