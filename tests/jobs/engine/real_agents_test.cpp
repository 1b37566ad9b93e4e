// A check by hand, off unless WF_REAL_AGENTS=1 is set (never in CI): one small prompt-only job
// with each real agent tool found on this machine (claude, codex, agy), printing how each ended.
// It uses the network, the tools' own sign-in and the user's real agent configuration; its jobs
// live in a temporary folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "agents/runner_registry.h"
#include "jobs/engine/approval_service.h"
#include "jobs/engine/credential_store.h"
#include "jobs/engine/job_orchestrator.h"
#include "jobs/engine/preflight.h"
#include "skills/skill_registry.h"
#include "support/test_files.h"

namespace wf {
namespace {

TEST(RealAgents, OneJobWithEachInstalledTool) {
  const char* wanted = std::getenv("WF_REAL_AGENTS");
  if (wanted == nullptr || std::string(wanted) != "1") GTEST_SKIP() << "set WF_REAL_AGENTS=1";
  testing::TempDir dir;
  SkillRegistry skills({dir / "skills"});
  skills.Refresh();
  Preflight checks;
  CredentialStore credentials(dir / "credentials.dat", EnvironmentSnapshot::Process());
  ApprovalService approvals(TimeSpan::FromSeconds(30));
  approvals.SetHasUi(false);  // nobody answers: a question is refused at once
  AppConfig config;
  config.JobsRoot = (dir / "jobs").string();
  config.MaxAutoFixRounds = 1;
  JobOrchestrator jobs(
      config, JobOrchestratorServices{
                  .Support = {.Skills = &skills, .Checks = &checks, .Credentials = &credentials},
                  .Runners = RunnerRegistry::CreateAll({}, {}, {}),
                  .Approvals = &approvals});
  for (std::string name : {"claude-code", "codex", "agy"}) {
    auto runner = jobs.RunnerByName(name);
    auto probe = jobs.ProbeCached(*runner, {});
    if (!probe.Installed) {
      std::cout << name << ": not installed (" << probe.Detail.value_or("") << ")\n";
      continue;
    }
    auto view = jobs.Submit(
        JobRequest{.Prompt =
                       "Write output/index.html: a page with the heading Hello. Then write "
                       "output/manifest.json as {\"files\":[\"index.html\"],\"notes\":\"hello "
                       "page\"}.",
                   .Runner = name,
                   .Preset = "standard"},
        {});
    auto job = jobs.Find(view.Id);
    ASSERT_TRUE(job->Task()->WaitFor(std::chrono::minutes(20))) << name << " did not end";
    auto done = job->View();
    std::cout << name << " " << probe.Version.value_or("?") << ": "
              << json::EnumToString(done.Status) << " - " << done.Message.value_or("") << " ("
              << done.Turns << " turn(s), " << done.Versions << " version(s))\n";
  }
}

}  // namespace
}  // namespace wf
