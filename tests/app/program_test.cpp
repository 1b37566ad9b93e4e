// The built program, started as a user would start it, with its folders in a sandbox.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agents/approval_bridge.h"
#include "app/command_table.h"
#include "app/program_runner.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "support/http_test_server.h"

namespace wf {
namespace {

using testing::ProgramSandbox;
using namespace std::chrono_literals;

// The output is compared as a whole, so a new version number has to be changed here and in the
// banner check of the `serve` tests.
TEST(Program, VersionPrintsTheVersion) {
  ProgramSandbox box;
  auto r = box.Run({"version"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out, "wrenfold 0.4.3\n");
  EXPECT_EQ(r.Err, "");
  // It reads the settings and builds no service: the tools folder (and its lock) is not made.
  EXPECT_FALSE(std::filesystem::exists(box.Dir().Str() + "/data/Wrenfold/tools"));
}

// The usage error for an option the command does not know: its name, then the command's lines.
std::string UnknownOption(std::string_view command, std::string_view name) {
  std::string text = std::string(command) + ": unknown option --" + std::string(name) + "\n";
  // The result of FindCommand is dereferenced, so the command has to be in the table. Its usage
  // lines are read from the table itself, so rewording them there needs no change here. For
  // "skills" and "forse" the text begins "skills: unknown option --forse" and the usage lines
  // follow.
  for (std::string_view line : FindCommand(command)->UsageLines)
    text += std::string(line) + "\n";
  return text;
}

TEST(Program, UsageErrors) {
  struct Case {
    std::vector<std::string> Args;
    int Code;
    std::string Err;
  };
  // The two `run` cases show that the place of the unknown option does not matter. In the last
  // case the option has an empty name, so the expected text begins "jobs: unknown option --": "x"
  // is passed over and `jobs` is still found as the command.
  std::vector<Case> cases = {
      {{"frob"}, 2, UsageText()},
      {{"--config"}, 2, UsageText()},  // the lone value option is the command
      {{"Version"}, 2, UsageText()},   // commands compare exactly
      {{"skills", "frob"}, 2, "skills: list | check | dump <slug>\n"},
      {{"skills", "dump"}, 2, "skills: list | check | dump <slug>\n"},
      {{"skills", "pack", "a"}, 2, "skills pack <skillsDir> <outDir> [--bundles]\n"},
      // An option the command does not know is named, and takes no argument as its value.
      {{"run", "--no-auto-fix", "--prompt", "x"}, 2, UnknownOption("run", "no-auto-fix")},
      {{"run", "--prompt", "x", "--no-auto-fix"}, 2, UnknownOption("run", "no-auto-fix")},
      {{"refine", "J", "--model", "m", "make it red"}, 2, UnknownOption("refine", "model")},
      {{"serve", "--devtools"}, 2, UnknownOption("serve", "devtools")},
      {{"doctor", "--JSON", "x"}, 2, UnknownOption("doctor", "JSON")},
      {{"skills", "sync", "--forse"}, 2, UnknownOption("skills", "forse")},
      {{"version", "--download"}, 2, UnknownOption("version", "download")},
      {{"--", "x", "jobs"}, 2, UnknownOption("jobs", "")},
  };
  ProgramSandbox box;
  for (const Case& c : cases) {
    auto r = box.Run(c.Args);
    EXPECT_EQ(r.Code, c.Code) << c.Args[0];
    EXPECT_EQ(r.Err, c.Err) << c.Args[0];
    EXPECT_EQ(r.Out, "") << c.Args[0];
  }
}

TEST(Program, ConfigPrintsTheEffectiveConfiguration) {
  ProgramSandbox box;
  // A comment and a trailing comma are not strict JSON. The 3 read back below shows that the
  // settings file may hold both.
  box.Dir().Write("config/Wrenfold/config.json", R"({"Concurrency": 3, /* comment */ })");
  auto r = box.Run({"config", "--port", " +8080 ", "--jobs", "relative/jobs"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  auto doc = json::Document::Parse(r.Out);
  EXPECT_EQ(doc.Root()["Port"].AsInt64(), 8080);
  EXPECT_EQ(doc.Root()["Concurrency"].AsInt64(), 3);
  // Relative to the folder the program was started in (the test's own).
  EXPECT_EQ(doc.Root()["JobsRoot"].Str(),
            (std::filesystem::current_path() / "relative/jobs").lexically_normal().string());
  // Parsing hides the layout, so the raw text is checked too: two spaces of indentation, with
  // JobsRoot as the first member.
  EXPECT_TRUE(r.Out.starts_with("{\n  \"JobsRoot\""));
}

// Even `version`, which builds no service, must end with 2 and print nothing, so the configuration
// is checked before the command answers.
TEST(Program, BrokenConfigurationStopsEveryCommandWithTwo) {
  struct Case {
    std::string Name;
    std::string File;  // config.json; empty: none
    std::vector<std::string> Args;
    std::string ErrStart;
  };
  // Port 0 from the file and 70000 from the option end in the same "config:" message, while text
  // that is no number is reported under the name of the option. In the 70000 case the option
  // stands before the command.
  std::vector<Case> cases = {
      {"rule", R"({"Port": 0})", {"version"}, "config: Port must be 1..65535\n"},
      {"not JSON", "{", {"version"}, "config.json: "},
      {"unknown setting", R"({"Nope": 1})", {"config"}, "config.json: "},
      {"port text", "", {"version", "--port", "abc"}, "--port must be a number\n"},
      {"port out of range", "", {"--port", "70000", "version"}, "config: Port must be 1..65535\n"},
      {"feed refused",
       R"({"SkillsFeedUrl": "http://example.invalid/index.json"})",
       {"version"},
       "wrenfold: skills feed URL must be https (or loopback for testing)"},
  };
  for (const Case& c : cases) {
    ProgramSandbox box;
    if (!c.File.empty()) box.Dir().Write("config/Wrenfold/config.json", c.File);
    auto r = box.Run(c.Args);
    EXPECT_EQ(r.Code, 2) << c.Name;
    EXPECT_TRUE(r.Err.starts_with(c.ErrStart)) << c.Name << ": " << r.Err;
    EXPECT_EQ(r.Out, "") << c.Name;
  }
  // A config.json that cannot be read at all (a folder) ends the same way.
  ProgramSandbox box;
  std::filesystem::create_directories(box.ConfigDir() / "config.json");
  auto r = box.Run({"version"});
  EXPECT_EQ(r.Code, 2);
  EXPECT_TRUE(r.Err.starts_with("wrenfold: ")) << r.Err;
}

TEST(Program, DoctorReportsRunnersToolsNeedsAndKeys) {
  ProgramSandbox box;
  // FAL_KEY is the one key given to the program, and the tail below expects an OK row for it
  // alone. This holds as long as the sandbox lets no key of the machine through.
  box.Env()["FAL_KEY"] = "from-the-environment";
  auto r = box.Run({"doctor", "--jobs", box.Dir().Str() + "/jobs"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::string skills = std::string(WF_SOURCE_DIR) + "/skills";
  std::string feed = box.Dir().Str() + "/data/Wrenfold/skills";
  // The three agents must be missing even on a machine that has them, which rests on the PATH that
  // the sandbox sets. The columns are compared to the space, so a wider name column breaks this
  // test.
  std::string head =
      "Agent CLIs\n"
      "  -- agy                                       'agy' not found on PATH\n"
      "  -- claude-code                               'claude' not found on PATH\n"
      "  -- codex                                     'codex' not found on PATH\n"
      "  OK fake         builtin                      canned script\n"
      "Tools\n";
  ASSERT_TRUE(r.Out.starts_with(head)) << r.Out;
  // The tool rows depend on this machine (a system browser counts); their names and order do not.
  size_t needs = r.Out.find("What the styles need\n");
  size_t keys = r.Out.find("API keys\n");
  ASSERT_NE(needs, std::string::npos);
  ASSERT_NE(keys, std::string::npos);
  std::vector<std::string> names;
  // The head ends with the line "Tools", so its size is where the first tool row starts, and the
  // rows end at the next heading.
  std::string toolRows = r.Out.substr(head.size(), needs - head.size());
  for (std::string_view line : text::Split(toolRows, '\n')) {
    if (line.empty()) continue;
    ASSERT_TRUE(line.starts_with("  OK ") || line.starts_with("  -- ")) << line;
    // The mark before the name, "  OK " or "  -- ", is five characters long; what follows up to
    // the next space is the name.
    names.emplace_back(text::Split(line.substr(5), ' ')[0]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "node", "ffmpeg", "ffprobe", "python", "chrome", "playwright-core",
                       "hyperframes", "chrome-headless-shell", "bg-model", "piper", "git-bash"}));
  // A video style needs ffmpeg; with an empty PATH and no tools installed it is missing.
  std::string needRows = r.Out.substr(needs, keys - needs);
  EXPECT_NE(needRows.find("  -- ffmpeg:ffmpeg "), std::string::npos) << needRows;
  // The tail is compared up to the end of the output, so a new key, a new root or a section after
  // the jobs root has to be added here.
  std::string tail =
      "API keys\n"
      "  -- ANTHROPIC_API_KEY\n"
      "  -- AZURE_SPEECH_KEY\n"
      "  -- AZURE_SPEECH_REGION\n"
      "  -- ELEVENLABS_API_KEY\n"
      "  OK FAL_KEY\n"
      "  -- GEMINI_API_KEY\n"
      "  -- HEYGEN_API_KEY\n"
      "  -- MINIMAX_API_KEY\n"
      "  -- OPENAI_API_KEY\n"
      "  -- REPLICATE_API_TOKEN\n"
      "Skills roots\n"
      "  OK " +
      skills +
      "\n"
      "  OK " +
      feed +
      "\n"
      "Jobs root\n"
      "  " +
      box.Dir().Str() + "/jobs\n";
  EXPECT_EQ(r.Out.substr(keys), tail);
}

// A credentials file that cannot be used leaves it unknown whether a key is set. FAL_KEY is then
// marked "?", neither OK nor missing, and the reason stands under the heading, but the exit code
// stays 0.
TEST(Program, DoctorNamesAnUnusableCredentialsFileAndStillSucceeds) {
  ProgramSandbox box;
  box.Dir().Write("config/Wrenfold/credentials.dat", "not sealed");
  auto r = box.Run({"doctor"});
  EXPECT_EQ(r.Code, 0);
  auto keys = r.Out.find("API keys\n  unusable credentials file: ");
  ASSERT_NE(keys, std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\n   ? FAL_KEY\n", keys), std::string::npos);
  EXPECT_EQ(r.Out.find("OK FAL_KEY"), std::string::npos);
}

TEST(Program, SkillsListCheckAndDump) {
  ProgramSandbox box;
  auto list = box.Run({"skills"});
  EXPECT_EQ(list.Code, 0);
  // The counts are those of the shipped styles, one in each category. Adding a style changes this
  // text and also the totals of 4 in the check, pack, sync and install tests.
  EXPECT_EQ(list.Out,
            "Web     total=   1 poster=   0 video=   0\n"
            "Image   total=   1 poster=   0 video=   0\n"
            "Video   total=   1 poster=   0 video=   0\n"
            "Slides  total=   1 poster=   0 video=   0\n"
            "problems=0 complete=True\n");
  auto check = box.Run({"skills", "check"});
  EXPECT_EQ(check.Code, 0);
  EXPECT_EQ(check.Out, "4 ok, 0 problems\n");
  auto dump = box.Run({"skills", "dump", "quiet-studio"});
  EXPECT_EQ(dump.Code, 0);
  EXPECT_EQ(json::Document::Parse(dump.Out).Root()["slug"].Str(), "quiet-studio");
  // Slugs compare exactly, so one written in another case is not found. That ends with 1, while a
  // wrong command line ends with 2.
  auto missing = box.Run({"skills", "dump", "Quiet-Studio"});
  EXPECT_EQ(missing.Code, 1);
  EXPECT_EQ(missing.Err, "not found\n");

  // A broken style is a problem: check lists it and fails.
  box.Dir().Write("extra/web/broken/SKILL.md", "no frontmatter\n");
  auto broken = box.Run({"skills", "check", "--skills", box.Dir().Str() + "/extra"});
  EXPECT_EQ(broken.Code, 1);
  EXPECT_NE(broken.Out.find("broken"), std::string::npos) << broken.Out;
  EXPECT_TRUE(broken.Out.ends_with(" ok, 1 problems\n")) << broken.Out;
}

// Pack the shipped styles into a feed, serve it on loopback, sync twice.
TEST(Program, SkillsPackThenSyncFromTheFeed) {
  ProgramSandbox box;
  std::string feedDir = box.Dir().Str() + "/feed";
  auto pack = box.Run({"skills", "pack", std::string(WF_SOURCE_DIR) + "/skills", feedDir});
  ASSERT_EQ(pack.Code, 0) << pack.Err;
  EXPECT_TRUE(pack.Out.starts_with("packed 4 skills, ")) << pack.Out;
  EXPECT_NE(pack.Out.find("index.json must be uploaded LAST"), std::string::npos);

  test::HttpTestServer server;
  // Each packed file is served under its path relative to the feed folder, so the feed keeps its
  // layout on the server. The tag is that path in the quotes HTTP wants around an entity tag;
  // neither tags nor bodies change between the two syncs.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(feedDir)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(entry.path(), feedDir).string();
    server.ServeStatic("/feed/" + rel,
                       {.Body = testing::ReadText(entry.path()), .ETag = "\"" + rel + "\""});
  }
  box.Env()["WRENFOLD_SKILLS_FEED"] = server.Url("/feed/index.json");
  auto first = box.Run({"skills", "sync"});
  ASSERT_EQ(first.Code, 0) << first.Err;
  EXPECT_TRUE(first.Out.starts_with("revision ")) << first.Out;
  EXPECT_NE(first.Out.find(": +4 ~0 -0, "), std::string::npos) << first.Out;
  EXPECT_TRUE(first.Out.ends_with("s -> " + box.Dir().Str() + "/data/Wrenfold/skills\n"));
  auto second = box.Run({"skills", "sync"});
  EXPECT_EQ(second.Code, 0) << second.Err;
  EXPECT_TRUE(second.Out.starts_with("not modified (revision ")) << second.Out;
}

TEST(Program, CtrlCEndsAWaitingCommandWith130) {
  ProgramSandbox box;
  test::HttpTestServer server;
  server.ServeStatic("/index.json", {.Body = "{}"});
  // The answer would come after 20 seconds and the test allows 10, so it passes only if the signal
  // cuts the wait short.
  server.Handle("/slow.json", [](const test::TestRequest&) {
    return test::TestResponse{.Body = "{}", .Delay = 20s};
  });
  box.Env()["WRENFOLD_SKILLS_FEED"] = server.Url("/slow.json");
  auto started = std::chrono::steady_clock::now();
  // The callback runs while the program does. It waits until the request has reached the server,
  // so the signal falls into the wait for the answer and not into the start of the program.
  auto r = box.Run({"skills", "sync"}, "", [&](pid_t pid) {
    while (server.RequestsFor("/slow.json").empty())
      std::this_thread::sleep_for(10ms);
    ::kill(pid, SIGINT);
  });
  // 130 is 128 plus 2, the number of SIGINT, the way shells report a command ended by Ctrl+C.
  EXPECT_EQ(r.Code, 130);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Claude Code starts the program in this mode; one question goes through the real binary to a
// bridge and back. A broken configuration does not matter here: nothing is read.
TEST(Program, McpApprovalForwardsOneQuestion) {
  ProgramSandbox box;
  box.Dir().Write("config/Wrenfold/config.json", "{");
  std::mutex mu;
  std::vector<std::string> asked;  // guarded by mu; the bridge asks on a thread of its own
  ApprovalBridge bridge(
      [&](std::string_view action, std::string_view detail, std::stop_token) {
        std::lock_guard lock(mu);
        asked.push_back(std::string(action) + " " + std::string(detail));
        return action == "Bash";
      },
      {.BaseDir = box.Dir().Str() + "/runtime"});
  // The program gets the address and the secret of the bridge through these two variables, so the
  // bridge has to exist before the run.
  box.Env()["WRENFOLD_APPROVAL_PIPE"] = bridge.PipePath();
  box.Env()["WRENFOLD_APPROVAL_SECRET"] = bridge.Secret();
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Bash","input":{"command":"ls"}}}})"
      "\n";
  auto r = box.Run({"mcp-approval"}, input);
  EXPECT_EQ(r.Code, 0) << r.Err;
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{R"(Bash {"command":"ls"})"}));
  auto lines = text::Split(r.Out, '\n');
  // The answer to the call is the second line, after that of the handshake; with fewer than two
  // lines the index below would run past the end.
  ASSERT_GE(lines.size(), 2u) << r.Out;
  auto answer = json::Document::Parse(std::string(lines[1]));
  EXPECT_EQ(answer.Root()["id"].AsInt64(), 2);
  EXPECT_EQ(answer.Root()["result"]["content"].Items().at(0)["text"].Str(),
            R"({"behavior":"allow","updatedInput":{"command":"ls"}})");
}

// `make install` into a temporary prefix: the installed program finds its styles beside itself.
TEST(Program, InstalledTreeFindsItsStyles) {
  ProgramSandbox box;
  std::string prefix = box.Dir().Str() + "/prefix";
  // The fourth argument puts another program in place of the built one, here CMake and further
  // down the installed copy.
  auto install =
      box.Run({"--install", WF_BUILD_DIR, "--prefix", prefix}, "", {}, std::string(WF_CMAKE));
  ASSERT_EQ(install.Code, 0) << install.Err;
  ASSERT_TRUE(std::filesystem::exists(prefix + "/share/wrenfold/skills/web/quiet-studio/SKILL.md"));
  // This variable could point the program at styles elsewhere; without it the installed copy has
  // to find those in its own prefix.
  box.Env().erase("WRENFOLD_SKILLS");
  auto r = box.Run({"doctor"}, "", {}, prefix + "/bin/wrenfold");
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("Skills roots\n  OK " + prefix + "/share/wrenfold/skills\n"),
            std::string::npos)
      << r.Out;
  auto list = box.Run({"skills", "check"}, "", {}, prefix + "/bin/wrenfold");
  EXPECT_EQ(list.Out, "4 ok, 0 problems\n");
}

}  // namespace
}  // namespace wf
