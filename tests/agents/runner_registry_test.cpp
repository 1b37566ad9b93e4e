#include "agents/runner_registry.h"

#include <gtest/gtest.h>

#include "agents/claude_code_runner.h"
#include "agents/codex_runner.h"
#include "agents/fake_runner.h"

namespace wf {
namespace {

TEST(RunnerRegistryTest, RunnersInTheirOrder) {
  auto runners = RunnerRegistry::CreateAll(std::nullopt, std::nullopt, std::nullopt);
  std::vector<std::string> names;
  for (const auto& runner : runners)
    names.emplace_back(runner->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"agy", "claude-code", "codex", "fake"}));

  const auto* claude = dynamic_cast<const ClaudeCodeRunner*>(runners[1].get());
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->Options(), RunnerOptions::Default());
  EXPECT_EQ(claude->Options().StopGrace, TimeSpan::FromSeconds(3));
  EXPECT_EQ(claude->Options().RepeatWarnAt, 4);
  EXPECT_EQ(claude->Options().RepeatAbortAt, 8);
  EXPECT_EQ(claude->ApprovalCommand(), std::nullopt);
  EXPECT_EQ(dynamic_cast<const CliRunnerBase&>(*runners[0]).Options(), RunnerOptions::Default());
  EXPECT_EQ(dynamic_cast<const CodexRunner&>(*runners[2]).Options(), RunnerOptions::Default());
  EXPECT_EQ(runners[3]->Probe({}).Detail, "canned script");
}

TEST(RunnerRegistryTest, ArgumentsReachTheirRunners) {
  RunnerOptions options{
      .StopGrace = TimeSpan::FromSeconds(1), .RepeatWarnAt = 2, .RepeatAbortAt = 0};
  auto runners = RunnerRegistry::CreateAll("/tmp/x.jsonl", options, "/usr/bin/wrenfold");
  EXPECT_EQ(dynamic_cast<const ClaudeCodeRunner&>(*runners[1]).ApprovalCommand(),
            "/usr/bin/wrenfold");
  EXPECT_EQ(dynamic_cast<const ClaudeCodeRunner&>(*runners[1]).Options(), options);
  EXPECT_EQ(dynamic_cast<const CliRunnerBase&>(*runners[0]).Options(), options);
  EXPECT_EQ(dynamic_cast<const CodexRunner&>(*runners[2]).Options(), options);
  EXPECT_EQ(runners[3]->Probe({}).Detail, "fixture /tmp/x.jsonl");
}

}  // namespace
}  // namespace wf
