#include "jobs/config/app_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/json/json.h"
#include "jobs/config/config_test_util.h"
#include "jobs/config/invalid_data.h"
#include "jobs/config/user_dirs.h"

namespace wf {
namespace {

using testing::TempDir;
using testing::WriteText;

// The message a failing Validate gives, or nullopt when it passes.
std::optional<std::string> ValidationMessage(const AppConfig& config) {
  try {
    config.Validate();
    return std::nullopt;
  } catch (const InvalidDataException& e) {
    return std::string(e.what());
  }
}

TEST(AppConfigTest, DefaultsPassValidation) {
  AppConfig config;
  EXPECT_EQ(ValidationMessage(config), std::nullopt);
  EXPECT_EQ(config.Port, 5173);
  EXPECT_EQ(config.DefaultRunner, "auto");
  EXPECT_EQ(config.DefaultPreset, "safe");
  EXPECT_EQ(config.SkillsMediaPolicy, "lazy-video");
  EXPECT_EQ(config.JobsRoot, (user_dirs::Profile() / "Wrenfold" / "jobs").string());
  EXPECT_TRUE(config.SkillsDirs.empty());
  EXPECT_EQ(config.ToolsManifestUrl, "");
}

struct RuleCase {
  const char* Name;
  std::function<void(AppConfig&)> Change;
  const char* Message;  // nullptr: passes
};

TEST(AppConfigTest, RulesInOrderWithTheirMessages) {
  const std::vector<RuleCase> cases = {
      {"port 0", [](AppConfig& c) { c.Port = 0; }, "config: Port must be 1..65535"},
      {"port 65536", [](AppConfig& c) { c.Port = 65536; }, "config: Port must be 1..65535"},
      {"port 65535", [](AppConfig& c) { c.Port = 65535; }, nullptr},
      {"concurrency 0", [](AppConfig& c) { c.Concurrency = 0; },
       "config: Concurrency/VideoConcurrency must be >= 1"},
      {"video concurrency 0", [](AppConfig& c) { c.VideoConcurrency = 0; },
       "config: Concurrency/VideoConcurrency must be >= 1"},
      {"timeout 0", [](AppConfig& c) { c.TimeoutMinutes = 0; },
       "config: timeouts must be >= 1 minute"},
      {"video timeout 0", [](AppConfig& c) { c.VideoTimeoutMinutes = 0; },
       "config: timeouts must be >= 1 minute"},
      {"idle 0", [](AppConfig& c) { c.IdleMinutes = 0; }, "config: timeouts must be >= 1 minute"},
      {"autofix -1", [](AppConfig& c) { c.MaxAutoFixRounds = -1; },
       "config: MaxAutoFixRounds 0..5, MaxRetries 0..10"},
      {"autofix 6", [](AppConfig& c) { c.MaxAutoFixRounds = 6; },
       "config: MaxAutoFixRounds 0..5, MaxRetries 0..10"},
      {"autofix 5", [](AppConfig& c) { c.MaxAutoFixRounds = 5; }, nullptr},
      {"retries 11", [](AppConfig& c) { c.MaxRetries = 11; },
       "config: MaxAutoFixRounds 0..5, MaxRetries 0..10"},
      {"retries -1", [](AppConfig& c) { c.MaxRetries = -1; },
       "config: MaxAutoFixRounds 0..5, MaxRetries 0..10"},
      {"retries 10", [](AppConfig& c) { c.MaxRetries = 10; }, nullptr},
      {"approval 9", [](AppConfig& c) { c.ApprovalTimeoutSeconds = 9; },
       "config: ApprovalTimeoutSeconds must be >= 10"},
      {"approval 10", [](AppConfig& c) { c.ApprovalTimeoutSeconds = 10; }, nullptr},
      {"warn 1 abort 0",
       [](AppConfig& c) {
         c.RepeatWarnAt = 1;
         c.RepeatAbortAt = 0;
       },
       "config: RepeatAbortAt must be 0 or > RepeatWarnAt"},
      {"warn 4 abort 4", [](AppConfig& c) { c.RepeatAbortAt = 4; },
       "config: RepeatAbortAt must be 0 or > RepeatWarnAt"},
      {"warn 4 abort 0", [](AppConfig& c) { c.RepeatAbortAt = 0; }, nullptr},
      {"warn 4 abort 5", [](AppConfig& c) { c.RepeatAbortAt = 5; }, nullptr},
      {"warn 2 abort 0",
       [](AppConfig& c) {
         c.RepeatWarnAt = 2;
         c.RepeatAbortAt = 0;
       },
       nullptr},
      {"preset Safe", [](AppConfig& c) { c.DefaultPreset = "Safe"; },
       "config: DefaultPreset must be safe|standard|full"},
      {"preset empty", [](AppConfig& c) { c.DefaultPreset = ""; },
       "config: DefaultPreset must be safe|standard|full"},
      {"preset full", [](AppConfig& c) { c.DefaultPreset = "full"; }, nullptr},
      {"preset standard", [](AppConfig& c) { c.DefaultPreset = "standard"; }, nullptr},
      {"media lazy", [](AppConfig& c) { c.SkillsMediaPolicy = "lazy"; },
       "config: SkillsMediaPolicy must be all|lazy-video|lazy-media"},
      {"media ALL", [](AppConfig& c) { c.SkillsMediaPolicy = "ALL"; },
       "config: SkillsMediaPolicy must be all|lazy-video|lazy-media"},
      {"media all", [](AppConfig& c) { c.SkillsMediaPolicy = "all"; }, nullptr},
      {"media lazy-media", [](AppConfig& c) { c.SkillsMediaPolicy = "lazy-media"; }, nullptr},
      {"sync 0", [](AppConfig& c) { c.SkillsSyncMinutes = 0; },
       "config: SkillsSyncMinutes must be >= 1"},
      {"npm registry over plain http", [](AppConfig& c) { c.NpmRegistry = "http://npm.invalid/"; },
       "config: NpmRegistry must be an https address (http only to a loopback host)"},
      {"npm registry on loopback", [](AppConfig& c) { c.NpmRegistry = "http://127.0.0.1:4873"; },
       nullptr},
      {"npm registry over https", [](AppConfig& c) { c.NpmRegistry = "https://npm.invalid/"; },
       nullptr},
      // Not validated here: their users deal with them.
      {"unchecked",
       [](AppConfig& c) {
         c.RetryBaseMs = -5;
         c.StopGraceSeconds = -1;
         c.DefaultRunner = "";
         c.JobsRoot = "";
       },
       nullptr},
      // The first failing rule in the fixed order is the one reported.
      {"port and concurrency",
       [](AppConfig& c) {
         c.Port = 0;
         c.Concurrency = 0;
       },
       "config: Port must be 1..65535"},
      {"sync and preset",
       [](AppConfig& c) {
         c.SkillsSyncMinutes = 0;
         c.DefaultPreset = "x";
         c.SkillsMediaPolicy = "x";
       },
       "config: DefaultPreset must be safe|standard|full"},
      {"retries and approval",
       [](AppConfig& c) {
         c.ApprovalTimeoutSeconds = 0;
         c.MaxRetries = 99;
         c.RepeatWarnAt = 0;
       },
       "config: MaxAutoFixRounds 0..5, MaxRetries 0..10"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    c.Change(config);
    auto message = ValidationMessage(config);
    if (c.Message == nullptr)
      EXPECT_EQ(message, std::nullopt) << c.Name;
    else
      EXPECT_EQ(message, std::optional<std::string>(c.Message)) << c.Name;
  }
}

// What loading a config.json with the given text gives: the configuration, or the kind of failure
// and its message.
struct LoadResult {
  std::optional<AppConfig> Config;
  std::string Failure;  // "json: ...", "invalid: ..."
};

LoadResult LoadText(const std::string& text) {
  TempDir dir;
  WriteText(dir / "config.json", text);
  try {
    return {AppConfig::Load(dir / "config.json"), ""};
  } catch (const json::JsonException& e) {
    return {std::nullopt, std::string("json: ") + e.what()};
  } catch (const InvalidDataException& e) {
    return {std::nullopt, std::string("invalid: ") + e.what()};
  }
}

TEST(AppConfigTest, FileFormsThatAreAccepted) {
  auto commented = LoadText("// local settings\n{\n  \"Port\": 8080, /* block */\n}\n");
  ASSERT_TRUE(commented.Config) << commented.Failure;
  AppConfig expected;
  expected.Port = 8080;
  EXPECT_EQ(*commented.Config, expected);
  // A file with old Mac line ends: a line comment ends at the CR.
  auto crOnly = LoadText("// local settings\r{\r  \"Port\": 8080 // the port\r}\r");
  ASSERT_TRUE(crOnly.Config) << crOnly.Failure;
  EXPECT_EQ(*crOnly.Config, expected);

  auto full = LoadText(
      "\xEF\xBB\xBF{\"JobsRoot\": \"/data/jobs\", \"SkillsDirs\": [\"/a\", \"/b\",],"
      " \"DefaultRunner\": \"codex\", \"DefaultPreset\": \"full\", \"Concurrency\": 4,"
      " \"MusicLibraryUrl\": \"off\", \"ToolsManifestUrl\": \"\", \"RepeatAbortAt\": 0}");
  ASSERT_TRUE(full.Config) << full.Failure;
  EXPECT_EQ(full.Config->JobsRoot, "/data/jobs");
  EXPECT_EQ(full.Config->SkillsDirs, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(full.Config->DefaultRunner, "codex");
  EXPECT_EQ(full.Config->DefaultPreset, "full");
  EXPECT_EQ(full.Config->Concurrency, 4);
  EXPECT_EQ(full.Config->MusicLibraryUrl, "off");
  EXPECT_EQ(full.Config->RepeatAbortAt, 0);
  EXPECT_EQ(full.Config->VideoConcurrency, 1);  // absent: default kept

  for (const char* defaults : {"null", "  null  ", "{}", "// nothing\nnull"}) {
    auto r = LoadText(defaults);
    ASSERT_TRUE(r.Config) << defaults << ": " << r.Failure;
    EXPECT_EQ(*r.Config, AppConfig{}) << defaults;
  }
}

TEST(AppConfigTest, FileFormsThatAreRefused) {
  struct Case {
    const char* Text;
    const char* Failure;  // the start of the failure text
  };
  const std::vector<Case> cases = {
      {"{\"port\": 8080}",
       "json: The JSON property 'port' is not a setting of config.json. Path: "
       "$.port | LineNumber: 0 | BytePositionInLine: 1."},
      {"{\"Port\": 8080, \"Theme\": \"dark\"}",
       "json: The JSON property 'Theme' is not a setting of config.json."},
      {"{\"Port\": \"8080\"}",
       "json: The JSON value could not be converted to a whole number. Path: $.Port"},
      {"{\"Port\": 80.5}", "json: The JSON value could not be converted to a whole number."},
      {"{\"Port\": 2147483648}", "json: The JSON value could not be converted to a whole number."},
      {"{\"Port\": null}", "json: The JSON value could not be converted to a whole number."},
      {"{\"SkillsDirs\": \"/a\"}", "json: The JSON value could not be converted to"},
      {"{\"DefaultRunner\": 5}", "json: The JSON value could not be converted to text."},
      {"", "json: "},
      {"[1]", "json: The JSON value could not be converted to an object."},
      {"{\"Port\": 8080", "json: "},
      {"{\"Port\": 0}", "invalid: config: Port must be 1..65535"},
      {"{\"DefaultPreset\": \"Safe\"}",
       "invalid: config: DefaultPreset must be safe|standard|full"},
      // A null cannot stand for a folder, a runner or an address.
      {"{\"JobsRoot\": null}", "invalid: config: JobsRoot must not be null"},
      {"{\"SkillsDirs\": null}", "invalid: config: SkillsDirs must not be null"},
      {"{\"SkillsDirs\": [\"/a\", null]}", "invalid: config: SkillsDirs must not hold null"},
      {"{\"DefaultRunner\": null}", "invalid: config: DefaultRunner must not be null"},
      {"{\"UpdateFeedUrl\": null}", "invalid: config: UpdateFeedUrl must not be null"},
      {"{\"SkillsFeedUrl\": null}", "invalid: config: SkillsFeedUrl must not be null"},
      {"{\"MusicLibraryUrl\": null}", "invalid: config: MusicLibraryUrl must not be null"},
      {"{\"ToolsManifestUrl\": null}", "invalid: config: ToolsManifestUrl must not be null"},
      // The two word settings fail their own rule instead.
      {"{\"DefaultPreset\": null}", "invalid: config: DefaultPreset must be safe|standard|full"},
      {"{\"SkillsMediaPolicy\": null}",
       "invalid: config: SkillsMediaPolicy must be all|lazy-video|lazy-media"},
  };
  for (const auto& c : cases) {
    auto r = LoadText(c.Text);
    EXPECT_FALSE(r.Config) << c.Text;
    EXPECT_EQ(r.Failure.rfind(c.Failure, 0), 0u) << c.Text << " gave " << r.Failure;
  }
}

TEST(AppConfigTest, MissingFileGivesDefaultsAndUnreadableFileIsAnIoError) {
  TempDir dir;
  EXPECT_EQ(AppConfig::Load(dir / "absent.json"), AppConfig{});
  std::filesystem::create_directories(dir / "folder.json");
  EXPECT_THROW(AppConfig::Load(dir / "folder.json"), std::system_error);
  // Neither a pipe (which would block start-up) nor an endless device is read.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_THROW(AppConfig::Load(dir / "fifo.json"), std::system_error);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
  EXPECT_THROW(AppConfig::Load(dir / "zero.json"), std::system_error);
}

TEST(AppConfigTest, OverridesAreCopiesValidatedAgain) {
  AppConfig loaded = AppConfig::Parse("{\"Port\": 8080}");
  AppConfig overridden = loaded;
  overridden.Port = 70000;
  EXPECT_EQ(loaded.Port, 8080);
  EXPECT_EQ(ValidationMessage(overridden), "config: Port must be 1..65535");
}

TEST(AppConfigTest, DumpIsTheIndentedSettingsInMemberOrder) {
  AppConfig config;
  config.JobsRoot = "/home/ana/Wrenfold/jobs";
  config.SkillsDirs = {"/srv/skills", "/opt/styles"};
  EXPECT_EQ(config.Dump(), testing::ReadText(testing::Golden("config_dump.json")));

  // Dumped text reads back as the same configuration.
  EXPECT_EQ(AppConfig::Parse(config.Dump()), config);
}

TEST(AppConfigTest, DefaultPathFollowsTheXdgRules) {
  EXPECT_EQ(user_dirs::RoamingDirFrom("/x/conf", "/home/ana"), "/x/conf/Wrenfold");
  EXPECT_EQ(user_dirs::RoamingDirFrom(std::nullopt, "/home/ana"), "/home/ana/.config/Wrenfold");
  EXPECT_EQ(user_dirs::RoamingDirFrom("", "/home/ana"), "/home/ana/.config/Wrenfold");
  EXPECT_EQ(user_dirs::RoamingDirFrom("relative/conf", "/home/ana"), "/home/ana/.config/Wrenfold");

  // The folders come from an environment snapshot, never from the live environment.
  EnvironmentSnapshot environment({{"XDG_CONFIG_HOME", "/tmp/wf-xdg-test/"}, {"HOME", "/h"}});
  EXPECT_EQ(user_dirs::RoamingDir(environment), "/tmp/wf-xdg-test/Wrenfold");
  EXPECT_EQ(AppConfig::DefaultPath().parent_path(), user_dirs::RoamingDir());
}

}  // namespace
}  // namespace wf
