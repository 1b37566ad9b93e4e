#include "jobs/installers/agent_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/installers/agent_output.h"
#include "jobs/installers/agent_terminal.h"
#include "support/test_files.h"

namespace wf {
namespace {

using Strings = std::vector<std::string>;

TEST(AgentCatalog, FindIsExactAndRunnersAreIds) {
  struct Case {
    std::optional<std::string> Id;
    const char* Found;
  } cases[] = {{"codex", "codex"},     {"Codex", nullptr}, {"claude-code", "claude-code"},
               {"agy", "agy"},         {"fake", nullptr},  {"", nullptr},
               {std::nullopt, nullptr}};
  for (const auto& c : cases) {
    const AgentDef* def = AgentCatalog::Find(c.Id);
    if (c.Found) {
      ASSERT_NE(def, nullptr) << c.Found;
      EXPECT_EQ(def->Id, c.Found);
    } else {
      EXPECT_EQ(def, nullptr) << c.Id.value_or("<none>");
    }
  }
  EXPECT_EQ(AgentCatalog::IdForRunner("fake"), "fake");
  Strings order;
  for (const auto& def : AgentCatalog::Agents())
    order.push_back(def.Id);
  EXPECT_EQ(order, (Strings{"agy", "claude-code", "codex"}));
}

TEST(AgentCatalog, DefinitionsOnLinux) {
  const AgentDef& agy = *AgentCatalog::Find("agy");
  const AgentDef& claude = *AgentCatalog::Find("claude-code");
  const AgentDef& codex = *AgentCatalog::Find("codex");

  EXPECT_EQ(agy.Install, AgentInstallKind::VendorScript);
  EXPECT_TRUE(agy.InstallSource.starts_with("https://"));
  ASSERT_EQ(agy.InstallHosts.size(), 1u);
  EXPECT_NE(agy.InstallSource.find("://" + agy.InstallHosts[0] + "/"), std::string::npos);
  EXPECT_FALSE(agy.LoginArgs);
  EXPECT_TRUE(agy.LoginConsoleArgs.empty());
  EXPECT_EQ(agy.LogoutArgs, (Strings{"-p", "/logout"}));
  EXPECT_TRUE(agy.LogoutUnverified);
  EXPECT_FALSE(agy.StatusArgs);
  EXPECT_EQ(agy.ModelsArgs, (Strings{"models"}));

  // npm's vendor packages stand in for the vendor scripts.
  EXPECT_EQ(claude.Install, AgentInstallKind::Npm);
  EXPECT_EQ(claude.InstallSource, "@anthropic-ai/claude-code");
  EXPECT_TRUE(claude.InstallHosts.empty());
  EXPECT_EQ(claude.LoginArgs, (Strings{"auth", "login"}));
  EXPECT_EQ(claude.LoginConsoleArgs, (Strings{"auth", "login"}));
  EXPECT_EQ(claude.StatusArgs, (Strings{"auth", "status"}));
  EXPECT_EQ(claude.AuthEnv,
            (Strings{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"}));
  ASSERT_EQ(claude.StaticModels.size(), 3u);
  for (auto [i, id, name] :
       {std::tuple{0, "sonnet", "Sonnet"}, {1, "opus", "Opus"}, {2, "haiku", "Haiku"}}) {
    EXPECT_EQ(claude.StaticModels[i],
              (AgentModel{.Id = id, .Name = name, .Efforts = AgentCatalog::StandardEfforts()}));
  }

  EXPECT_EQ(codex.InstallSource, "@openai/codex");
  EXPECT_EQ(codex.LoginDeviceArgs, (Strings{"login", "--device-auth"}));
  EXPECT_EQ(codex.StatusArgs, (Strings{"login", "status"}));
  EXPECT_EQ(codex.AuthEnv, (Strings{"OPENAI_API_KEY", "CODEX_API_KEY"}));
  EXPECT_FALSE(claude.LoginDeviceArgs);
  for (const auto& def : AgentCatalog::Agents()) {
    EXPECT_FALSE(def.NoteKey) << def.Id;
    EXPECT_FALSE(def.FreeModel) << def.Id;
  }
  EXPECT_EQ(InstallKindName(AgentInstallKind::VendorScript), "VendorScript");
  EXPECT_EQ(InstallKindName(AgentInstallKind::Npm), "Npm");
}

Strings Names(const AgentDef& def) {
  Strings names;
  for (const auto& row : def.Slash)
    names.push_back(row.Name);
  return names;
}

TEST(AgentCatalog, SlashNamesInOrder) {
  EXPECT_EQ(Names(*AgentCatalog::Find("agy")),
            (Strings{"/help", "/model", "/effort", "/permissions", "/usage", "/credits",
                     "/changelog", "/logout", "/login", "/status", "/clear", "/agents", "/config",
                     "/hooks", "/plugin", "/skills", "/mcp", "/plan", "/resume"}));
  EXPECT_EQ(
      Names(*AgentCatalog::Find("claude-code")),
      (Strings{"/login",  "/logout", "/model",  "/status", "/permissions",   "/clear",   "/help",
               "/effort", "/usage",  "/config", "/mcp",    "/memory",        "/compact", "/doctor",
               "/init",   "/resume", "/rewind", "/export", "/diff",          "/add-dir", "/agents",
               "/hooks",  "/skills", "/plan",   "/theme",  "/terminal-setup"}));
  EXPECT_EQ(
      Names(*AgentCatalog::Find("codex")),
      (Strings{"/model", "/status", "/permissions", "/logout", "/login", "/new", "/resume",
               "/compact", "/init", "/diff", "/mention", "/review", "/mcp", "/feedback", "/quit"}));
  // The interface takes the first row of a key: Claude Code's "help" is its seventh row.
  const auto& claude = AgentCatalog::Find("claude-code")->Slash;
  auto help =
      std::find_if(claude.begin(), claude.end(), [](const auto& r) { return r.Key == "help"; });
  EXPECT_EQ(help - claude.begin(), 6);
}

// Every row that is not a plain keyless terminal row, byte for byte.
TEST(AgentCatalog, SlashRowsWithActionsOrKeys) {
  struct Row {
    const char* Agent;
    AgentSlash Slash;
  };
  auto r = [](const char* agent, const char* name, const char* action, bool native,
              std::optional<std::string> arg, std::optional<std::string> key, const char* en,
              const char* vi) {
    return Row{agent, AgentSlash{.Name = name,
                                 .Action = action,
                                 .Native = native,
                                 .Vi = vi,
                                 .En = en,
                                 .Arg = arg,
                                 .Key = key}};
  };
  const std::nullopt_t no = std::nullopt;
  const std::vector<Row> expected = {
      r("agy", "/help", "help", true, no, "help", "Show available commands", "Danh sách lệnh"),
      r("agy", "/model", "model", true, no, "model", "Choose a model (includes reasoning effort)",
        "Chọn model (đã gồm mức suy luận)"),
      r("agy", "/effort", "model", true, no, no,
        "Reasoning effort: pick it next to the model (each model lists its own levels)",
        "Mức suy luận: chọn ở ô Mức suy luận cạnh model (mỗi model có mức riêng)"),
      r("agy", "/permissions", "permissions", true, no, no,
        "Tool permissions: pick Safe / Standard / Full when starting a job",
        "Quyền công cụ: chọn mức An toàn / Tiêu chuẩn / Toàn quyền khi tạo job"),
      r("agy", "/usage", "print", true, "/usage", "usage", "View model quota usage",
        "Xem hạn mức sử dụng model"),
      r("agy", "/credits", "print", true, "/credits", "credits", "Show remaining credits",
        "Xem số credit còn lại"),
      r("agy", "/changelog", "print", true, "/changelog", no, "Show release notes",
        "Ghi chú phát hành của agy"),
      r("agy", "/logout", "logout", true, no, no, "Sign out of agy", "Đăng xuất khỏi agy"),
      r("agy", "/login", "login", false, no, no, "Sign in (agy asks on first launch)",
        "Đăng nhập (agy tự hỏi khi chạy lần đầu)"),
      r("agy", "/status", "status", false, no, "status", "Install and account status",
        "Trạng thái cài đặt và tài khoản"),
      r("agy", "/clear", "new", true, no, "new", "Start a new conversation",
        "Bắt đầu cuộc trò chuyện mới"),
      r("agy", "/config", "terminal", true, no, "settings", "Open agy's settings panel (/settings)",
        "Mở bảng cài đặt của agy (/settings)"),
      r("agy", "/plan", "terminal", true, no, "plan", "Enter plan mode", "Vào chế độ lập kế hoạch"),
      r("agy", "/resume", "terminal", true, no, "resume", "Resume a previous conversation",
        "Tiếp tục cuộc trò chuyện cũ"),
      r("claude-code", "/login", "login", true, no, no, "Sign in to your Anthropic account",
        "Đăng nhập tài khoản Anthropic"),
      r("claude-code", "/logout", "logout", true, no, no, "Sign out of your Anthropic account",
        "Đăng xuất tài khoản Anthropic"),
      r("claude-code", "/model", "model", true, no, "model", "Switch the AI model", "Chọn model"),
      r("claude-code", "/status", "status", true, no, "status",
        "Version, model, account, connectivity", "Phiên bản, model, tài khoản, kết nối"),
      r("claude-code", "/permissions", "permissions", true, no, no,
        "Tool permissions: pick Safe / Standard / Full when starting a job",
        "Quyền công cụ: chọn mức An toàn / Tiêu chuẩn / Toàn quyền khi tạo job"),
      r("claude-code", "/clear", "new", true, no, "new", "Start a new conversation (/reset, /new)",
        "Bắt đầu cuộc trò chuyện mới (/reset, /new)"),
      r("claude-code", "/help", "help", true, no, "help", "Show help and available commands",
        "Danh sách lệnh"),
      r("claude-code", "/usage", "terminal", true, no, "usage",
        "Session cost and plan usage limits (/cost, /stats)",
        "Chi phí phiên và hạn mức gói (/cost, /stats)"),
      r("claude-code", "/config", "terminal", true, no, "settings",
        "Open the settings interface (/settings)", "Mở cài đặt (/settings)"),
      r("claude-code", "/compact", "terminal", true, no, "compact",
        "Summarize the conversation to free up context",
        "Tóm tắt hội thoại để giải phóng ngữ cảnh"),
      r("claude-code", "/doctor", "terminal", true, no, "doctor", "Diagnose the installation",
        "Chẩn đoán cài đặt"),
      r("claude-code", "/resume", "terminal", true, no, "resume", "Resume a previous conversation",
        "Tiếp tục cuộc trò chuyện cũ"),
      r("claude-code", "/plan", "terminal", true, no, "plan", "Enter plan mode",
        "Vào chế độ lập kế hoạch"),
      r("codex", "/model", "model", true, no, "model", "Choose the model", "Chọn model"),
      r("codex", "/status", "status", true, no, "status", "Session configuration and account",
        "Trạng thái phiên và tài khoản"),
      r("codex", "/permissions", "permissions", true, no, no,
        "Permissions: pick Safe / Standard / Full when starting a job",
        "Quyền: chọn mức An toàn / Tiêu chuẩn / Toàn quyền khi tạo job"),
      r("codex", "/logout", "logout", true, no, no, "Sign out of Codex", "Đăng xuất khỏi Codex"),
      r("codex", "/login", "login", false, no, no, "Sign in (codex login)",
        "Đăng nhập (codex login)"),
      r("codex", "/new", "new", true, no, "new", "Start a new conversation",
        "Bắt đầu cuộc trò chuyện mới"),
      r("codex", "/resume", "terminal", true, no, "resume", "Resume a previous conversation",
        "Tiếp tục cuộc trò chuyện cũ"),
      r("codex", "/compact", "terminal", true, no, "compact",
        "Summarize the conversation to free up context",
        "Tóm tắt hội thoại để giải phóng ngữ cảnh"),
  };
  std::vector<Row> actual;
  size_t plainTerminal = 0;
  for (const auto& def : AgentCatalog::Agents()) {
    for (const auto& row : def.Slash) {
      if (row.Action == "terminal" && !row.Key) {
        ++plainTerminal;
        EXPECT_TRUE(row.Native) << row.Name;
        EXPECT_FALSE(row.Arg) << row.Name;
        EXPECT_FALSE(row.En.empty() || row.Vi.empty()) << row.Name;
        continue;
      }
      actual.push_back({def.Id.c_str(), row});
    }
  }
  EXPECT_EQ(plainTerminal, 25u);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_STREQ(actual[i].Agent, expected[i].Agent) << i;
    EXPECT_EQ(actual[i].Slash, expected[i].Slash) << expected[i].Slash.Name;
  }
}

TEST(AgentOutput, FirstHttpsLink) {
  struct Case {
    const char* Line;
    std::optional<std::string> Link;
  } cases[] = {
      {"Visit https://claude.ai/oauth?code=1&x=2).", "https://claude.ai/oauth?code=1&x=2"},
      {"open https://a.example/x;, then", "https://a.example/x"},
      {"<https://a.example/p>", "https://a.example/p"},
      {"url='https://a.example/q' next", "https://a.example/q"},
      {"\"https://a.example/r\"", "https://a.example/r"},
      {"go to https://a.example/s\xC2\xA0now", "https://a.example/s"},  // no-break space
      {"first https://one.example then https://two.example", "https://one.example"},
      {"plain http://a.example only", std::nullopt},
      {"just https:// and nothing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agents::FirstHttpsLink(c.Line), c.Link) << c.Line;
}

// Claude Code's "auth status" prints a JSON object; older tools print text. Both read as signed
// in or not, with the account or the way of signing in that they name.
TEST(AgentOutput, ReadSignInStatus) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* Name;
    std::optional<int32_t> Exit;
    Lines Out;
    Lines Err;
    agents::SignInStatus Want;
  };
  const Lines account = {"{",
                         R"(  "loggedIn": true,)",
                         R"(  "authMethod": "claude.ai",)",
                         R"(  "apiProvider": "firstParty",)",
                         R"(  "email": "lan@example.org",)",
                         R"(  "orgName": "Lan's Organization",)",
                         R"(  "subscriptionType": "max")",
                         "}"};
  std::vector<Case> cases = {
      {"json account", 0, account, {}, {"in", "lan@example.org (claude.ai)"}},
      {"json api key",
       0,
       {R"({"loggedIn":true,"authMethod":"api_key","apiKeySource":"ANTHROPIC_API_KEY"})"},
       {},
       {"in", "api_key, ANTHROPIC_API_KEY"}},
      {"json organisation only",
       0,
       {R"({"loggedIn":true,"orgName":"Ink & Co"})"},
       {},
       {"in", "Ink & Co"}},
      {"json signed in, nothing named", 0, {R"({"loggedIn":true})"}, {}, {"in", std::nullopt}},
      {"json not signed in",
       1,
       {R"({"loggedIn":false,"authMethod":"none","apiProvider":"firstParty"})"},
       {},
       {"out", std::nullopt}},
      {"json says out despite exit 0", 0, {R"({"loggedIn":false})"}, {}, {"out", std::nullopt}},
      {"text account",
       0,
       {"", "  Logged in as lan@example.org  "},
       {},
       {"in", "Logged in as lan@example.org"}},
      {"text on standard error",
       0,
       {" "},
       {"Signed in with ChatGPT"},
       {"in", "Signed in with ChatGPT"}},
      {"brace that is not json", 0, {"{not json"}, {}, {"in", "{not json"}},
      {"text not signed in", 1, {"Not logged in"}, {}, {"out", std::nullopt}},
      {"unknown command", 2, {}, {"error: UNKNOWN COMMAND 'status'"}, {"unknown", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agents::ReadSignInStatus(c.Exit, c.Out, c.Err, 140), c.Want) << c.Name;
  }
  auto longName = agents::ReadSignInStatus(
      0, {R"({"loggedIn":true,"email":")" + std::string(200, 'a') + R"("})"}, {}, 140);
  EXPECT_EQ(longName.Account, std::string(140, 'a'));
}

TEST(AgentOutput, ParseTabbedModels) {
  auto models = agents::ParseTabbedModels({"gemini-3-pro-high\tGemini 3 Pro (High) ", "no tab here",
                                           "\tNo id", "has space\tX", " padded\tPadded", "flash\t",
                                           "a\tb\tc"});
  std::vector<AgentModel> expected = {{.Id = "gemini-3-pro-high", .Name = "Gemini 3 Pro (High)"},
                                      {.Id = "flash", .Name = ""},
                                      {.Id = "a", .Name = "b\tc"}};
  // " padded" holds a space before trimming, so it is skipped.
  EXPECT_EQ(models, expected);
}

TEST(AgentOutput, Quote) {
  struct Case {
    std::string In;
    std::string Out;
  } cases[] = {{"", "\"\""},
               {"login", "login"},
               {"/home/a b/claude", "\"/home/a b/claude\""},
               {"say \"hi\"", "\"say \\\"hi\\\"\""},
               {"tab\there", "\"tab\there\""}};
  for (const auto& c : cases)
    EXPECT_EQ(agents::Quote(c.In), c.Out) << c.In;
}

TEST(AgentTerminal, FormsAndProblems) {
  testing::TempDir dir;
  const ResolvedCommand program{.FileName = "/opt/agents/codex", .PrefixArgs = {"--x"}};
  struct Case {
    const char* Terminal;  // linked into an empty PATH folder; nullptr: none
    bool Display;
    Strings Args;
    const char* Problem;
  } cases[] = {
      {"xterm", true, {"-e", "/opt/agents/codex", "--x", "/review"}, ""},
      {"gnome-terminal", true, {"--wait", "--", "/opt/agents/codex", "--x", "/review"}, ""},
      {"konsole", true, {"--nofork", "-e", "/opt/agents/codex", "--x", "/review"}, ""},
      {"kitty", true, {"/opt/agents/codex", "--x", "/review"}, ""},
      {"xterm", false, {}, "no display is available to open a terminal window on"},
      {nullptr, true, {}, "no terminal emulator was found (install one, such as xterm)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto bin = dir / ("bin" + std::to_string(n++));
    std::filesystem::create_directories(bin);
    if (c.Terminal) dir.Write(bin.filename().string() + "/" + c.Terminal, "#!/bin/sh\n");
    std::vector<EnvironmentSnapshot::Variable> vars = {{"PATH", bin.string()}};
    if (c.Display) vars.push_back({"WAYLAND_DISPLAY", "wayland-0"});
    auto env = std::make_shared<EnvironmentSnapshot>(vars);
    ExecutableResolver resolver(env);
    auto plan = agents::PlanTerminal(resolver, *env, program, {"/review"});
    EXPECT_EQ(plan.Problem, c.Problem) << n;
    if (c.Problem[0] != '\0') {
      EXPECT_FALSE(plan.Command);
      continue;
    }
    ASSERT_TRUE(plan.Command);
    EXPECT_EQ(plan.Command->Terminal.FileName, (bin / c.Terminal).string());
    EXPECT_EQ(plan.Command->Args, c.Args) << c.Terminal;
  }
}

}  // namespace
}  // namespace wf
