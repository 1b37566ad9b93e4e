#pragma once

// An orchestrator on a pretend machine: the styles and preflight of JobFixture, a jobs root in the
// temporary folder, runners whose probes a test sets, a fake runner, and a runner whose turns wait
// at a gate until the test lets them go.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/fake_runner.h"
#include "jobs/engine/approval_service.h"
#include "jobs/engine/job_fixture.h"
#include "jobs/engine/job_orchestrator.h"

namespace wf::testing {

// A runner whose installation a test decides; its turns are the fake runner's canned ones.
class ProbedRunner final : public IAgentRunner {
 public:
  ProbedRunner(std::string name, std::string layout, bool installed)
      : name_(std::move(name)), layout_(std::move(layout)), installed_(installed) {}
  std::string_view Name() const override { return name_; }
  std::string_view DisplayName() const override { return name_; }
  SkillInstallLayout SkillLayout() const override { return {.SkillsDir = layout_}; }
  RunnerProbe Probe(std::stop_token) const override {
    ++Probes;
    return {.Installed = installed_, .Version = "1.0"};
  }
  std::unique_ptr<IAgentRun> Start(const AgentRunSpec& spec, std::stop_token stop) const override {
    return FakeRunner().Start(spec, stop);
  }

  mutable std::atomic<int> Probes{0};

 private:
  std::string name_;
  std::string layout_;
  bool installed_;
};

// The "fake" runner for limits and cancellation: every turn waits at the gate until Release lets
// one through (or the run is cancelled), then plays the canned script.
class GatedRunner final : public IAgentRunner {
 public:
  std::string_view Name() const override { return "fake"; }
  std::string_view DisplayName() const override { return "Gated"; }
  SkillInstallLayout SkillLayout() const override { return {.SkillsDir = ".agents/skills"}; }
  RunnerProbe Probe(std::stop_token) const override { return {.Installed = true}; }
  std::unique_ptr<IAgentRun> Start(const AgentRunSpec& spec, std::stop_token) const override {
    {
      std::lock_guard lock(mu_);
      ++started_;
    }
    cv_.notify_all();
    return std::make_unique<FakeRun>(
        [this, spec](std::stop_token stop) {
          std::unique_lock lock(mu_);
          if (!cv_.wait(lock, stop, [&] { return permits_ > 0; })) throw RunCancelledException();
          --permits_;
          lock.unlock();
          return FakeRunner::Canned(spec);
        },
        TimeSpan{}, SystemClock::Instance());
  }

  void Release(int turns = 1) {
    {
      std::lock_guard lock(mu_);
      permits_ += turns;
    }
    cv_.notify_all();
  }
  // Waits until at least `count` turns have started; false after five seconds.
  bool WaitStarted(int count) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return started_ >= count; });
  }
  int Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable int started_ = 0;  // guarded by mu_
  mutable int permits_ = 0;  // guarded by mu_
};

class OrchestratorFixture : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    config_.JobsRoot = (dir_ / "jobs-root").string();
    config_.DefaultRunner = "fake";
    config_.RetryBaseMs = 1;
    approvals_ = std::make_unique<ApprovalService>(TimeSpan::FromSeconds(30));
    runners_ = {agy_, claude_, codex_, std::make_shared<FakeRunner>()};
    // A PATH with nothing on it keeps ffprobe out of the fake runner's placeholder clip.
    Checks();
    validatorResolver_ = std::make_unique<ExecutableResolver>(Environment());
  }
  void TearDown() override { orchestrator_.reset(); }

  JobOrchestrator& Make() {
    orchestrator_.reset();
    orchestrator_ = std::make_unique<JobOrchestrator>(
        config_, JobOrchestratorServices{.Support = Support(),
                                         .Runners = runners_,
                                         .Approvals = approvals_.get(),
                                         .Jitter = [] { return 0.5; },
                                         .Resolver = validatorResolver_.get()});
    return *orchestrator_;
  }

  // A style folder with the given SKILL.md body and dependencies.
  void Skill(const std::string& slug, const std::string& category, const std::string& body,
             const std::string& dependencies = "[]", const std::string& frontmatter = "") {
    auto folder = dir_ / "skills" / category / slug;
    WriteText(folder / "SKILL.md", "---\nname: " + slug + "\ndescription: The " + slug +
                                       " style.\ncategory: " + category + "\n" + frontmatter +
                                       "---\n# " + slug + " title\n" + body + "\n");
    WriteText(folder / "wrenfold.override.json", "{\"dependencies\": " + dependencies + "}");
  }

  // Waits for the job's task to end (its last step included).
  static void AwaitTask(const JobState& job) {
    auto task = job.Task();
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->WaitFor(std::chrono::seconds(20))) << "job " << job.Id() << " did not end";
  }

  std::shared_ptr<JobState> Submit(JobRequest request) {
    auto view = orchestrator_->Submit(request, {}, AttachmentPaths::LocalFiles);
    auto job = orchestrator_->Find(view.Id);
    EXPECT_TRUE(job);
    return job;
  }

  static std::vector<std::string> Kinds(const JobState& job) {
    std::vector<std::string> kinds;
    for (const auto& event : job.Log().Snapshot())
      kinds.emplace_back(event->Kind());
    return kinds;
  }

  AppConfig config_;
  std::unique_ptr<ApprovalService> approvals_;
  std::shared_ptr<ProbedRunner> agy_ =
      std::make_shared<ProbedRunner>("agy", ".agents/skills", false);
  std::shared_ptr<ProbedRunner> claude_ =
      std::make_shared<ProbedRunner>("claude-code", ".claude/skills", false);
  std::shared_ptr<ProbedRunner> codex_ =
      std::make_shared<ProbedRunner>("codex", ".agents/skills", true);
  std::unique_ptr<ExecutableResolver> validatorResolver_;
  std::unique_ptr<JobOrchestrator> orchestrator_;
};

}  // namespace wf::testing
