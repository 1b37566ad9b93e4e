#include "jobs/config/tool_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wf {
namespace {

TEST(ToolRecordsTest, DefinitionsReadWithTheirDefaults) {
  auto manifest = JobsJson::Read<ToolManifest>(
      "{\"tools\": [{\"id\": \"ffmpeg\", \"fileName\": \"ffmpeg\"},"
      " {\"id\": \"x\", \"kind\": null, \"fileName\": \"f\", \"entryPoint\": \"e\"}]}");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Schema, 1);
  ASSERT_EQ(manifest->Tools->size(), 2u);
  const ToolDef& ffmpeg = (*manifest->Tools)[0];
  EXPECT_EQ(ffmpeg.Kind, "file");
  EXPECT_EQ(ffmpeg.Size, 0);
  EXPECT_TRUE(ffmpeg.RequiredFiles.empty());
  EXPECT_TRUE(ffmpeg.Env.empty());
  EXPECT_FALSE(ffmpeg.Required);
  EXPECT_EQ(ffmpeg.Rel(), "ffmpeg");
  EXPECT_EQ((*manifest->Tools)[1].Rel(), "f");  // a null kind gives the file name

  EXPECT_EQ(JobsJson::Read<ToolManifest>("{\"schema\": 2}")->Schema, 2);
}

// A null list stays null, read and written; a missing one reads as empty.
TEST(ToolRecordsTest, NullToolsAreKeptAsNull) {
  auto nulled = JobsJson::Read<ToolManifest>("{\"schema\": 1, \"tools\": null}");
  ASSERT_TRUE(nulled);
  EXPECT_EQ(nulled->Tools, std::nullopt);
  const std::string written = JobsJson::Write(*nulled);
  EXPECT_NE(written.find("\"tools\": null"), std::string::npos) << written;
  EXPECT_EQ(JobsJson::Read<ToolManifest>(written)->Tools, std::nullopt);
  EXPECT_EQ(JobsJson::Read<ToolManifest>("{\"schema\": 1}")->Tools, std::vector<ToolDef>{});
  EXPECT_EQ(JobsJson::Read<ToolManifest>("{}")->Tools, std::vector<ToolDef>{});
}

TEST(ToolRecordsTest, RelFollowsTheKindExactly) {
  struct Case {
    const char* Kind;
    const char* Rel;
  };
  for (const Case& c : std::vector<Case>{{"zip", "entry"},
                                         {"npm-tgz", "entry"},
                                         {"file", "name"},
                                         {"ZIP", "name"},
                                         {"", "name"},
                                         {"tar", "name"}}) {
    ToolDef d;
    d.Kind = c.Kind;
    d.FileName = "name";
    d.EntryPoint = "entry";
    EXPECT_EQ(d.Rel(), c.Rel) << c.Kind;
  }
}

TEST(ToolRecordsTest, TargetPathOnlyBelowTheHyperframesCache) {
  const std::filesystem::path profile = "/home/ana";
  EXPECT_EQ(ToolDef::HyperframesCacheFor(profile), "/home/ana/.cache/hyperframes");
  struct Case {
    const char* TargetDir;
    std::optional<std::string> Expected;
  };
  const std::vector<Case> cases = {
      {"%USERPROFILE%/.cache/hyperframes/background-removal/models",
       "/home/ana/.cache/hyperframes/background-removal/models"},
      {"%userprofile%/.cache/hyperframes/models/", "/home/ana/.cache/hyperframes/models"},
      {"%UserProfile%\\.cache\\hyperframes\\models", "/home/ana/.cache/hyperframes/models"},
      {"/home/ana/.cache/hyperframes/a/./b", "/home/ana/.cache/hyperframes/a/b"},
      {"%USERPROFILE%/.cache/hyperframes/a/../b", "/home/ana/.cache/hyperframes/b"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"%USERPROFILE%/.cache/hyperframes", std::nullopt},   // the cache itself
      {"%USERPROFILE%/.cache/hyperframes/", std::nullopt},  // the cache itself
      {"%APPDATA%/.cache/hyperframes/x", std::nullopt},     // another variable
      {"%USERPROFILE%/.cache/hyperframes/%TEMP%", std::nullopt},
      {".cache/hyperframes/x", std::nullopt},  // relative
      {"%USERPROFILE%/.cache/hyperframes/../../.ssh", std::nullopt},
      {"%USERPROFILE%/.cache/hyperframes-evil/x", std::nullopt},
      {"%USERPROFILE%/.cache/HyperFrames/x", std::nullopt},  // paths compare exactly
      {"/etc/hyperframes", std::nullopt},
  };
  for (const auto& c : cases) {
    ToolDef d;
    d.TargetDir = c.TargetDir;
    auto got = d.TargetPathFor(profile);
    if (c.Expected)
      EXPECT_EQ(got, std::optional<std::filesystem::path>(*c.Expected)) << c.TargetDir;
    else
      EXPECT_EQ(got, std::nullopt) << c.TargetDir;
  }
}

TEST(ToolRecordsTest, FixedPatterns) {
  for (const char* id : {"node", "a", "chrome-headless-shell", "9lives", "a-"})
    EXPECT_TRUE(ToolPatterns::IsId(id)) << id;
  EXPECT_TRUE(ToolPatterns::IsId(std::string(40, 'a')));
  for (const char* id : {"", "-node", "Node", "node_js", "node js", "node\n", "n\xC3\xA9"})
    EXPECT_FALSE(ToolPatterns::IsId(id)) << id;
  EXPECT_FALSE(ToolPatterns::IsId(std::string(41, 'a')));

  EXPECT_TRUE(ToolPatterns::IsSha256(std::string(64, 'a')));
  EXPECT_TRUE(ToolPatterns::IsSha256(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(ToolPatterns::IsSha256(std::string(63, 'a')));
  EXPECT_FALSE(ToolPatterns::IsSha256(std::string(65, 'a')));
  EXPECT_FALSE(ToolPatterns::IsSha256(std::string(63, 'a') + "g"));

  for (const char* name : {"PLAYWRIGHT_NODE_MODULES", "HYPERFRAMES_BROWSER_PATH", "U2NET_HOME",
                           "FFMPEG_X", "FFPROBE_1", "PUPPETEER_CACHE_DIR"})
    EXPECT_TRUE(ToolPatterns::IsEnvName(name)) << name;
  for (const char* name : {"PATH", "LD_PRELOAD", "PLAYWRIGHT_", "playwright_x", "PLAYWRIGHTX",
                           "NODE_OPTIONS", "FFMPEG_a"})
    EXPECT_FALSE(ToolPatterns::IsEnvName(name)) << name;
  EXPECT_TRUE(ToolPatterns::IsEnvName("FFMPEG_" + std::string(40, 'A')));
  EXPECT_FALSE(ToolPatterns::IsEnvName("FFMPEG_" + std::string(41, 'A')));
}

TEST(ToolRecordsTest, StatusReadsAsConstructed) {
  auto status = JobsJson::Read<ToolStatus>("{\"id\": \"node\", \"installed\": true}");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "");  // no "idle" default when read
  EXPECT_EQ(status->Received, 0);
  EXPECT_EQ(status->Path, std::nullopt);
  EXPECT_TRUE(status->Installed);
}

}  // namespace
}  // namespace wf
