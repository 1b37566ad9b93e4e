// `doctor`'s agent section from the built program, with stand-ins of the agent tools first on
// PATH: what each tool is (missing, broken, signed in or out), from the agent manager, and the
// note under Claude Code when the program runs as root.

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/program_runner.h"
#include "jobs/installers/agent_catalog.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;

void FakeTool(const testing::ProgramSandbox& box, const std::string& name,
              const std::string& rules) {
  const stdfs::path bin = box.Dir() / "bin";
  stdfs::create_symlink(std::string(WF_TEST_TOOLS_DIR) + "/fake_cli", bin / name);
  box.Dir().Write("bin/" + name + ".rules", rules);
}

std::string AgentSection(const std::string& report) {
  const auto end = report.find("Tools\n");
  return end == std::string::npos ? report : report.substr(0, end);
}

TEST(DoctorAgents, EachToolSaysWhetherItRunsAndIsSignedIn) {
  testing::ProgramSandbox box;
  FakeTool(box, "agy", "when --version\nerr broken install\nexit 3\n");
  FakeTool(box, "claude",
           "when --version\nout 2.0.14 (Claude Code)\n"
           "when auth status\nout Logged in as dev@example.com\n");
  FakeTool(box, "codex",
           "when --version\nout codex-cli 0.46.0\n"
           "when login status\nerr Not logged in\nexit 1\n");

  auto r = box.Run({"doctor"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const std::string agy = (box.Dir() / "bin/agy").string();
  std::string expected =
      "Agent CLIs\n"
      "  -- agy                                       found at " +
      agy +
      ", but --version failed\n"
      "  OK claude-code  2.0.14 (Claude Code)         signed in: Logged in as dev@example.com\n";
  // Claude Code refuses its bypass mode as root, so the note shows only there.
  if (::geteuid() == 0) expected += "     note: " + std::string(kClaudeRootNote) + "\n";
  expected +=
      "  OK codex        codex-cli 0.46.0             not signed in\n"
      "  OK fake         builtin                      canned script\n";
  EXPECT_EQ(AgentSection(r.Out), expected);
}

// Claude Code's "auth status" prints JSON: the line says signed in or not and names the account
// and the way of signing in, never the brace the JSON starts with.
TEST(DoctorAgents, ClaudeJsonStatusReadsAsWords) {
  struct Case {
    const char* Status;
    const char* Line;
  } cases[] = {
      {"out {\nout   \"loggedIn\": true,\nout   \"authMethod\": \"claude.ai\",\n"
       "out   \"email\": \"dev@example.com\"\nout }\n",
       "  OK claude-code  2.1.351 (Claude Code)        signed in: dev@example.com (claude.ai)\n"},
      {"out {\"loggedIn\": false, \"authMethod\": \"none\"}\nexit 1\n",
       "  OK claude-code  2.1.351 (Claude Code)        not signed in\n"},
  };
  for (const auto& c : cases) {
    testing::ProgramSandbox box;
    FakeTool(
        box, "claude",
        std::string("when --version\nout 2.1.351 (Claude Code)\nwhen auth status\n") + c.Status);
    auto r = box.Run({"doctor"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    std::string section = AgentSection(r.Out);
    EXPECT_NE(section.find(c.Line), std::string::npos) << section;
  }
}

}  // namespace
}  // namespace wf
