/*
 * Runs the catalog functions on hand-made values. One valid definition is the starting point: the
 * table test breaks it rule by rule, and the merge test renames it to build manifest entries. The
 * built-in list is built with and without an npm registry, because the registry decides which
 * entries come out valid. The last test pins how many parts a download is split into.
 */
#include "jobs/installers/tool_catalog.h"

#include <gtest/gtest.h>

#include <functional>

#include "jobs/installers/tool_download.h"

namespace wf::tools {
namespace {

// Has the length and digits of a SHA-256 in hex, which is all these checks look at; it belongs to
// no real download.
const std::string kSha(64, 'a');

// Returned by value, so each caller changes its own copy. The fields not set here keep their
// defaults, and the baseline case proves that a zip tool needs none of them.
ToolDef Good() {
  return {.Id = "tool",
          .Url = "https://example.invalid/t.zip",
          .Sha256 = kSha,
          .Kind = "zip",
          .EntryPoint = "bin/tool"};
}

TEST(ToolCatalogTest, ValidTable) {
  struct Case {
    std::string Label;
    std::function<void(ToolDef&)> Change;
    bool Valid;
  };
  // Limits are tested from both sides: an id of 40 characters passes and one of 41 fails. Cases
  // that need another kind set it along with the field under test.
  const std::vector<Case> cases = {
      {"baseline", [](ToolDef&) {}, true},
      {"one-letter id", [](ToolDef& d) { d.Id = "a"; }, true},
      {"40-character id", [](ToolDef& d) { d.Id = std::string(40, 'a'); }, true},
      {"41-character id", [](ToolDef& d) { d.Id = std::string(41, 'a'); }, false},
      {"leading hyphen", [](ToolDef& d) { d.Id = "-a"; }, false},
      {"upper-case id", [](ToolDef& d) { d.Id = "Tool"; }, false},
      {"underscore id", [](ToolDef& d) { d.Id = "a_b"; }, false},
      {"63-digit sha", [](ToolDef& d) { d.Sha256 = std::string(63, 'a'); }, false},
      {"sha with g", [](ToolDef& d) { d.Sha256 = std::string(63, 'a') + "g"; }, false},
      {"upper-case sha", [](ToolDef& d) { d.Sha256 = std::string(64, 'A'); }, true},
      {"negative size", [](ToolDef& d) { d.Size = -1; }, false},
      {"http public host", [](ToolDef& d) { d.Url = "http://example.invalid/t.zip"; }, false},
      {"http loopback", [](ToolDef& d) { d.Url = "http://127.0.0.1:9/t.zip"; }, true},
      {"relative url", [](ToolDef& d) { d.Url = "/t.zip"; }, false},
      {"unknown kind", [](ToolDef& d) { d.Kind = "tar"; }, false},
      {"npm-tgz for an npm tool", [](ToolDef& d) { d.Id = "ffmpeg", d.Kind = "npm-tgz"; }, true},
      {"npm-tgz for another id", [](ToolDef& d) { d.Kind = "npm-tgz"; }, false},
      {"entry with ..", [](ToolDef& d) { d.EntryPoint = "a/../b"; }, false},
      {"entry rooted", [](ToolDef& d) { d.EntryPoint = "/bin/tool"; }, false},
      {"entry with colon", [](ToolDef& d) { d.EntryPoint = "c:/tool"; }, false},
      {"entry with //", [](ToolDef& d) { d.EntryPoint = "a//b"; }, false},
      {"entry of 260", [](ToolDef& d) { d.EntryPoint = std::string(260, 'a'); }, false},
      {"entry with .", [](ToolDef& d) { d.EntryPoint = "./bin/tool"; }, true},
      {"bad required file",
       [](ToolDef& d) {
         d.RequiredFiles = {"ok", "../x"};
       },
       false},
      {"env prefix",
       [](ToolDef& d) {
         d.Env = {{"PLAYWRIGHT_X", "a"}};
       },
       true},
      {"env other prefix",
       [](ToolDef& d) {
         d.Env = {{"NODE_PATH", "a"}};
       },
       false},
      {"env bare prefix",
       [](ToolDef& d) {
         // The prefix alone is no name; something has to follow it, as X does in PLAYWRIGHT_X.
         d.Env = {{"FFMPEG_", "a"}};
       },
       false},
      {"env unsafe value",
       [](ToolDef& d) {
         // An absolute path is refused where the relative "a" passes, since values name places
         // inside the tool's folder.
         d.Env = {{"FFMPEG_X", "/etc"}};
       },
       false},
      {"target with zip", [](ToolDef& d) { d.TargetDir = "%USERPROFILE%/.cache/hyperframes/m"; },
       false},
      {"file with target",
       [](ToolDef& d) {
         d.Kind = "file", d.FileName = "m.onnx", d.TargetDir = "%USERPROFILE%/.cache/hyperframes/m";
       },
       true},
      {"target outside cache",
       [](ToolDef& d) { d.Kind = "file", d.FileName = "m", d.TargetDir = "%USERPROFILE%/m"; },
       false},
      {"target keeps %",
       [](ToolDef& d) {
         // The leading %USERPROFILE% is accepted, but a further variable is refused even below the
         // permitted cache folder.
         d.Kind = "file", d.FileName = "m", d.TargetDir = "%USERPROFILE%/.cache/hyperframes/%X%";
       },
       false},
      {"file name with backslash", [](ToolDef& d) { d.Kind = "file", d.FileName = "a\\b"; }, false},
      {"file name plain", [](ToolDef& d) { d.Kind = "file", d.FileName = "ffmpeg"; }, true},
  };
  for (const Case& c : cases) {
    ToolDef d = Good();
    c.Change(d);
    EXPECT_EQ(Valid(d), c.Valid) << c.Label;
  }
}

TEST(ToolCatalogTest, BuiltInsFollowTheRegistryAndStayUninstallableWithoutOne) {
  const auto withRegistry = BuiltInTools({.NpmRegistry = "https://mirror.example.invalid/npm"});
  std::vector<std::string> ids;
  for (const ToolDef& d : withRegistry)
    ids.push_back(d.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"node", "ffmpeg", "ffprobe", "python", "hyperframes",
                                           "playwright-core", "chrome-headless-shell", "bg-model",
                                           "piper"}));
  // Positions 1 and 5 rely on the id order checked above. A package scope stays in the folder part
  // but not in the file name, which is linux-x64-4.1.0.tgz.
  EXPECT_EQ(withRegistry[1].Url,
            "https://mirror.example.invalid/npm/@ffmpeg-installer/linux-x64/-/linux-x64-4.1.0.tgz");
  EXPECT_EQ(withRegistry[5].Url,
            "https://mirror.example.invalid/npm/playwright-core/-/playwright-core-1.56.1.tgz");
  for (const ToolDef& d : withRegistry) {
    EXPECT_EQ(Valid(d), IsNpmSourced(d.Id)) << d.Id << ": npm tools carry digests, others not yet";
  }
  for (const ToolDef& d : BuiltInTools({}))
    EXPECT_FALSE(Valid(d)) << d.Id;
  EXPECT_EQ(NpmTarballUrl("  ", *NpmSourceOf("node")), "");
  // The query is dropped and the folder ends at the last slash of the path; an address without a
  // path has no folder.
  EXPECT_EQ(ManifestFolder("https://h.invalid/tools/manifest.json?x=1"),
            "https://h.invalid/tools/");
  EXPECT_EQ(ManifestFolder("https://h.invalid"), "");
}

TEST(ToolCatalogTest, MergeReplacesInPlaceAppendsAndNeverRemoves) {
  const std::vector<ToolDef> catalog = BuiltInTools({.NpmRegistry = "https://r.invalid/"});
  ToolDef ffmpeg = Good();
  ffmpeg.Id = "ffmpeg";
  ffmpeg.Name = "remote ffmpeg";
  ToolDef extra = Good();
  extra.Id = "extra";
  ToolDef extraLater = extra;
  extraLater.Name = "later wins";
  ToolDef invalid = Good();
  invalid.Id = "node";
  invalid.Sha256 = "short";

  const auto merged =
      MergeManifest(catalog, {.Tools = std::vector<ToolDef>{ffmpeg, extra, invalid, extraLater}});
  ASSERT_TRUE(merged);
  // The catalog has 9 tools. ffmpeg replaces entry 1, the invalid node is dropped, extra is
  // appended as entry 9 and its later namesake replaces it there, so 9 + 1 = 10.
  ASSERT_EQ(merged->size(), 10u);
  EXPECT_EQ((*merged)[1].Name, "remote ffmpeg");
  EXPECT_EQ((*merged)[0], catalog[0]) << "an invalid definition is dropped";
  EXPECT_EQ((*merged)[9].Name, "later wins");

  EXPECT_FALSE(MergeManifest(catalog, {.Schema = 2, .Tools = std::vector<ToolDef>{ffmpeg}}));
  // A manifest without a single valid definition yields no result, rather than the unchanged
  // catalog.
  EXPECT_FALSE(MergeManifest(catalog, {.Tools = std::vector<ToolDef>{invalid}}));
  EXPECT_EQ(MergeManifest(*merged, {.Tools = std::vector<ToolDef>{ffmpeg}})->size(), 10u);
  EXPECT_FALSE(MergeManifest(catalog, {.Tools = std::nullopt})) << "\"tools\": null";
}

TEST(ToolCatalogTest, PartCountsFollowTheEightMibUnit) {
  struct Case {
    int64_t Total;
    int Parts;
  };
  // One part per full 8 MiB, held between 2 and 6: 35,604,229 / 8,388,608 is about 4.2 and gives
  // 4, 500 MiB would give 62 and is cut to 6, and 1 byte is raised to 2.
  for (const Case& c : {Case{16 * kMiB, 2}, Case{35'604'229, 4}, Case{48 * kMiB, 6},
                        Case{500 * kMiB, 6}, Case{1, 2}}) {
    EXPECT_EQ(PartCount(c.Total), c.Parts) << c.Total;
  }
}

}  // namespace
}  // namespace wf::tools
