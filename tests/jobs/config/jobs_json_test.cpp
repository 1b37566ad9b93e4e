#include "jobs/config/jobs_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jobs/config/agent_records.h"
#include "jobs/config/config_test_util.h"
#include "jobs/config/music_records.h"
#include "jobs/config/preferences.h"
#include "jobs/config/tool_records.h"
#include "jobs/config/update_records.h"

namespace wf {
namespace {

using testing::Golden;
using testing::ReadText;

// The written form matches the golden file byte for byte, and reads back as the same value.
template <class T>
void ExpectGolden(const T& value, const std::string& file) {
  const std::string written = JobsJson::Write(value);
  EXPECT_EQ(written, ReadText(Golden(file))) << file;
  auto back = JobsJson::Read<T>(written);
  ASSERT_TRUE(back) << file;
  EXPECT_EQ(*back, value) << file;
}

ToolDef NodeDef() {
  ToolDef d;
  d.Id = "node";
  d.Name = "Node.js 22";
  d.Description = "JavaScript runtime";
  d.Url = "https://dl.example.com/tools/node-v22.23.4-linux-x64.zip";
  d.Sha256 = std::string(64, 'a');
  d.Size = 35604229;
  d.Kind = "zip";
  d.EntryPoint = "node-v22.23.4-linux-x64/bin/node";
  d.RequiredFiles = {"node-v22.23.4-linux-x64/bin/npm"};
  d.Required = true;
  d.Env.Set("PLAYWRIGHT_NODE_MODULES", "node_modules");
  return d;
}

ToolDef ModelDef() {
  ToolDef d;
  d.Id = "bg-model";
  d.Name = "Background-removal model";
  d.Url = "https://dl.example.com/tools/u2net_human_seg.onnx";
  d.Sha256 = std::string(64, 'B');
  d.FileName = "u2net_human_seg.onnx";
  d.TargetDir = "%USERPROFILE%/.cache/hyperframes/background-removal/models";
  return d;
}

AgentSlash Slash(std::string name, std::string action, bool native,
                 std::optional<std::string> arg = std::nullopt,
                 std::optional<std::string> key = std::nullopt) {
  return AgentSlash{.Name = std::move(name),
                    .Action = std::move(action),
                    .Native = native,
                    .Vi = "Mo ta",
                    .En = "Description",
                    .Arg = std::move(arg),
                    .Key = std::move(key)};
}

MusicTrack Track() {
  MusicTrack t;
  t.Id = "sunrise-drive";
  t.Title = "Sunrise Drive";
  t.Moods = {"upbeat", "warm"};
  t.Genre = "pop";
  t.Bpm = 118.5;
  t.BeatsPerBar = 4;
  t.Beat0 = 0.25;
  t.Duration = 142.75;
  t.IntroEnd = 8.5;
  t.OutroStart = 130;
  t.LoopStart = 16;
  t.LoopEnd = 96;
  t.Energy = 0.6;
  t.Lufs = -14.2;
  t.File = "tracks/sunrise-drive.mp3";
  t.Size = 3407872;
  t.Sha256 = std::string(64, 'c');
  t.Source = "studio";
  return t;
}

TEST(JobsJsonTest, GoldenFormsOfEveryRecord) {
  Preferences prefs;
  prefs.Language = "en";
  prefs.AgentModels.Set("claude-code", "claude-opus-4-5");
  prefs.AgentEfforts.Set("codex", "high");
  ExpectGolden(prefs, "preferences.json");

  ExpectGolden(ToolManifest{.Schema = 1, .Tools = std::vector<ToolDef>{NodeDef(), ModelDef()}},
               "tool_manifest.json");

  std::vector<ToolStatus> tools = {
      ToolStatus{.Id = "node",
                 .Name = "Node.js 22",
                 .Description = "JavaScript runtime",
                 .Required = true,
                 .Installed = true,
                 .Path = "/home/ana/.local/share/Wrenfold/tools/node/bin/node",
                 .Source = "app",
                 .Size = 35604229,
                 .Outdated = false,
                 .State = "downloading",
                 .Received = 1048576,
                 .Total = 35604229,
                 .Error = std::nullopt},
      ToolStatus{.Id = "piper",
                 .Name = "Piper TTS",
                 .Description = "Offline voice",
                 .Required = false,
                 .Installed = false,
                 .Path = std::nullopt,
                 .Source = "none",
                 .Size = 0,
                 .Outdated = false,
                 .State = "error",
                 .Received = 0,
                 .Total = 0,
                 .Error = "cancelled"}};
  ExpectGolden(tools, "tool_status_list.json");

  ExpectGolden(UpdateStatus{.Current = "1.4.0",
                            .Latest = "1.5.0",
                            .State = "ready",
                            .Notes = "",
                            .Url = "https://example.com/releases/v1.5.0",
                            .Received = 52428800,
                            .Total = 52428800,
                            .Error = std::nullopt,
                            .CheckedAt = "2025-03-04T05:06:07.1234567Z",
                            .Ready = true,
                            .Blocker = std::nullopt},
               "update_status.json");
  ExpectGolden(UpdateReady{}, "update_ready_default.json");
  ExpectGolden(UpdateReady{.Version = "1.5.0",
                           .Notes = "Fixes",
                           .Url = "https://example.com/releases/v1.5.0",
                           .Dir = "/home/ana/.local/share/Wrenfold/updates/1.5.0/files"},
               "update_ready.json");

  std::vector<AgentStatus> agents = {
      // The tool is not installed: nothing found, nothing ran.
      AgentStatus{.Id = "agy",
                  .Name = "Antigravity CLI (agy)",
                  .Installed = false,
                  .Version = std::nullopt,
                  .Path = std::nullopt,
                  .Login = "unknown",
                  .Account = std::nullopt,
                  .Model = std::nullopt,
                  .FreeModel = false,
                  .InstallKind = "VendorScript",
                  .InstallSource = "https://example.com/install.ps1",
                  .NoteKey = std::nullopt,
                  .CanDeviceLogin = false,
                  .CanLogout = true,
                  .LogoutUnverified = true,
                  .State = "idle",
                  .Log = {},
                  .Url = std::nullopt,
                  .Error = std::nullopt,
                  .Slash = {Slash("/login", "login", false)},
                  .Effort = std::nullopt},
      AgentStatus{.Id = "codex",
                  .Name = "OpenAI Codex",
                  .Installed = true,
                  .Version = "codex-cli 0.46.0",
                  .Path = "/usr/local/bin/codex",
                  .Login = "in",
                  .Account = "ana@example.com",
                  .Model = "gpt-5-codex",
                  .FreeModel = true,
                  .InstallKind = "Npm",
                  .InstallSource = "@openai/codex",
                  .NoteKey = std::nullopt,
                  .CanDeviceLogin = true,
                  .CanLogout = true,
                  .LogoutUnverified = false,
                  .State = "logging-in",
                  .Log = {"Starting login", "https://auth.example.com/device"},
                  .Url = "https://auth.example.com/device",
                  .Error = std::nullopt,
                  .Slash = {Slash("/status", "print", true, "/status", "status"),
                            Slash("/model", "model", true, std::nullopt, "model")},
                  .Effort = "high"}};
  ExpectGolden(agents, "agent_status_list.json");

  std::vector<AgentModel> models = {
      AgentModel{.Id = "gpt-5-codex",
                 .Name = "GPT-5 Codex",
                 .Efforts = std::vector<std::string>{"low", "medium", "high"},
                 .DefaultEffort = "medium"},
      AgentModel{.Id = "o4-mini", .Name = "o4-mini", .DefaultEffort = {}}};
  ExpectGolden(models, "agent_model_list.json");
  ExpectGolden(AgentText{"Usage: 12%\nResets at 10:00"}, "agent_text.json");
  ExpectGolden(AgentRequest{.Mode = "device", .Model = "gpt-5", .Effort = {}, .Runner = {}},
               "agent_request.json");

  MusicIndex index{.Schema = 1,
                   .Revision = "2025-03-01",
                   .License = {.Text = "Music by Studio", .TextVi = "Nhac", .PoweredBy = ""},
                   .Tracks = {Track()}};
  ExpectGolden(index, "music_index.json");
  ExpectGolden(Track().ForJob(), "music_track_job.json");
  ExpectGolden(MusicListing{.Available = true,
                            .Revision = "2025-03-01",
                            .Error = std::nullopt,
                            .License = index.License,
                            .Tracks = {MusicTrackView::Of(Track(), true)}},
               "music_listing.json");
  ExpectGolden(MusicListing::Off(), "music_listing_off.json");
}

TEST(JobsJsonTest, EmptyObjectReadsBySettableOrConstructedRule) {
  auto prefs = JobsJson::Read<Preferences>("{}");
  ASSERT_TRUE(prefs);
  EXPECT_EQ(*prefs, Preferences{});

  auto manifest = JobsJson::Read<ToolManifest>("{}");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Schema, 1);
  EXPECT_EQ(manifest->Tools, std::vector<ToolDef>{});

  auto status = JobsJson::Read<UpdateStatus>("{}");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, UpdateStatus{});
  EXPECT_EQ(status->Latest, std::nullopt);
  EXPECT_FALSE(status->Ready);

  // Declared defaults of a constructed record do not apply when it is read.
  auto track = JobsJson::Read<MusicTrack>("{\"id\": \"a\"}");
  ASSERT_TRUE(track);
  EXPECT_EQ(track->BeatsPerBar, 0);
  EXPECT_EQ(MusicTrack{}.BeatsPerBar, 4);

  auto def = JobsJson::Read<ToolDef>("{\"id\": \"x\"}");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Kind, "file");
  EXPECT_EQ(def->Size, 0);
}

TEST(JobsJsonTest, ReadErrorsOfTheContract) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {"{\"language\": \"en\",}", [](auto& t) { (void)JobsJson::Read<Preferences>(t); }},
      {"{/* c */ \"language\": \"en\"}", [](auto& t) { (void)JobsJson::Read<Preferences>(t); }},
      {"{\"size\": \"5\"}", [](auto& t) { (void)JobsJson::Read<ToolDef>(t); }},
      {"{\"size\": null}", [](auto& t) { (void)JobsJson::Read<ToolDef>(t); }},
      {"{\"size\": 1.5}", [](auto& t) { (void)JobsJson::Read<ToolDef>(t); }},
      {"{\"required\": null}", [](auto& t) { (void)JobsJson::Read<ToolDef>(t); }},
      {"{\"schema\": 4294967296}", [](auto& t) { (void)JobsJson::Read<ToolManifest>(t); }},
      {"{\"ready\": \"true\"}", [](auto& t) { (void)JobsJson::Read<UpdateStatus>(t); }},
      {"{\"bpm\": \"120\"}", [](auto& t) { (void)JobsJson::Read<MusicTrack>(t); }},
      {"{\"name\": {}}", [](auto& t) { (void)JobsJson::Read<AgentStatus>(t); }},
      {"{\"tools\": {}}", [](auto& t) { (void)JobsJson::Read<ToolManifest>(t); }},
      {std::string(65, '[') + std::string(65, ']'),
       [](auto& t) { (void)JobsJson::Read<std::vector<AgentModel>>(t); }},
  };
  for (const auto& [text, read] : cases)
    EXPECT_THROW(read(text), json::JsonException) << text;
}

TEST(JobsJsonTest, NamesMatchExactlyAndMapKeysKeepTheirCase) {
  auto prefs = JobsJson::Read<Preferences>(
      "{\"Language\": \"en\", \"language\": \"vi\", \"agentModels\": {\"Claude-Code\": \"X\"}}");
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->Language, "vi");
  ASSERT_TRUE(prefs->AgentModels.Find("Claude-Code"));
  EXPECT_FALSE(prefs->AgentModels.Find("claude-code"));
  EXPECT_NE(JobsJson::Write(*prefs).find("\"Claude-Code\": \"X\""), std::string::npos);

  auto request = JobsJson::Read<AgentRequest>("{\"Mode\": \"device\"}");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Mode, std::nullopt);
}

TEST(JobsJsonTest, NullsRead) {
  EXPECT_EQ(JobsJson::Read<UpdateReady>("null"), std::nullopt);
  EXPECT_EQ(JobsJson::Read<Preferences>(" null "), std::nullopt);

  auto status = JobsJson::Read<ToolStatus>("{\"path\": null, \"error\": \"x\"}");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Path, std::nullopt);
  EXPECT_EQ(status->Error, "x");

  // A null nested record or list element reads as the empty record, which its users treat alike.
  auto manifest = JobsJson::Read<ToolManifest>("{\"tools\": [null, {\"id\": \"ffmpeg\"}]}");
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->Tools->size(), 2u);
  EXPECT_EQ((*manifest->Tools)[0], ToolDef{});
  EXPECT_EQ((*manifest->Tools)[1].Id, "ffmpeg");

  auto index = JobsJson::Read<MusicIndex>("{\"schema\": 1, \"license\": null, \"tracks\": null}");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->License, MusicLicense{});
  EXPECT_TRUE(index->Tracks.empty());
}

TEST(JobsJsonTest, StringsAreEscapedToAscii) {
  const std::string written = JobsJson::Write(AgentText{"<b>\"Tom & Jerry\"</b> \u2026 vi\u1EC7t"});
  EXPECT_EQ(written,
            "{\r\n  \"text\": \"\\u003Cb\\u003E\\u0022Tom \\u0026 "
            "Jerry\\u0022\\u003C/b\\u003E \\u2026 vi\\u1EC7t\"\r\n}");
  EXPECT_EQ(JobsJson::Read<AgentText>(written)->Text, "<b>\"Tom & Jerry\"</b> \u2026 vi\u1EC7t");
}

}  // namespace
}  // namespace wf
