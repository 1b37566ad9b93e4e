/*
 * Checks how a style folder becomes a SkillManifest, through Build on folders written to temporary
 * directories and through the static helpers called directly. Defects in SKILL.md end in a
 * SkillFormatError with a fixed message. The side files follow different rules: a bad override
 * file is refused, while malformed meta, remote and translation files are ignored and the rest of
 * the result stands. An I/O error on meta.json is passed on as it is. The tables pair an input
 * with its exact result, often with rows on both sides of a limit, and the last test builds style
 * folders from the source tree.
 */
#include "skills/skill_manifest_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/binding.h"
#include "skill_test_files.h"
#include "skills/skill_errors.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;
using testing::SkillMd;
using testing::TempDir;
using testing::WriteSkill;
using testing::WriteText;

// Turns a refusal into text that a table can compare. SkillFormatError alone is caught: an I/O
// error leaves the function and fails the test, so it cannot pass for a refusal.
std::string RefusalOf(const stdfs::path& dir, const stdfs::path& root) {
  try {
    SkillManifestBuilder::Build(dir, root);
  } catch (const SkillFormatError& e) {
    return e.what();
  }
  // Matches none of the expected messages, so a style that is wrongly accepted fails its check.
  return "(built)";
}

TEST(SkillManifestBuilderTest, Refusals) {
  struct Case {
    const char* Name;
    std::string SkillMd;  // empty: no SKILL.md at all
    std::string Message;
  };
  // Full messages are compared, so the rows also fix which defect is reported when there are
  // several: the "name mismatch before description" row lacks a description too, yet the name is
  // reported. Case counts in names, layouts and tiers: "S", "Overlay" and "Template" are refused.
  // So is the category "2", which keeps numbers from standing in for category names.
  const Case cases[] = {
      {"no SKILL.md", "", "SKILL.md missing"},
      {"no frontmatter", "# Title\n", "frontmatter missing or unterminated"},
      {"unterminated", "---\nname: s\n", "frontmatter missing or unterminated"},
      {"name missing", "---\ndescription: d\ncategory: Web\n---\n", "frontmatter 'name' missing"},
      {"name empty", "---\nname:\ndescription: d\ncategory: Web\n---\n",
       "frontmatter 'name' missing"},
      {"name mismatch before description", "---\nname: other\ncategory: Web\n---\n",
       "frontmatter name 'other' != directory 's'"},
      {"name differs in case", "---\nname: S\ndescription: d\ncategory: Web\n---\n",
       "frontmatter name 'S' != directory 's'"},
      {"description missing", "---\nname: s\ncategory: Web\n---\n",
       "frontmatter 'description' missing"},
      {"category missing", "---\nname: s\ndescription: d\n---\n", "frontmatter 'category' missing"},
      {"unknown category", SkillMd("s", "Audio"), "unknown category 'Audio'"},
      {"category number", SkillMd("s", "2"), "unknown category '2'"},
      {"base is own slug", SkillMd("s", "Web", "base: s\n"),
       "frontmatter base 's' is not a valid engine slug"},
      {"base with ..", SkillMd("s", "Web", "base: a..b\n"),
       "frontmatter base 'a..b' is not a valid engine slug"},
      {"base with slash", SkillMd("s", "Web", "base: a/b\n"),
       "frontmatter base 'a/b' is not a valid engine slug"},
      {"layout capital", SkillMd("s", "Web", "base: engine\nbase-layout: Overlay\n"),
       "frontmatter base-layout 'Overlay' must be overlay or sibling"},
      {"layout without base", SkillMd("s", "Web", "base-layout: sibling\n"),
       "frontmatter base-layout needs a base"},
      {"bad tier", SkillMd("s", "Web", "tier: Template\n"),
       "frontmatter tier 'Template' must be template, library or rebuild"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new root for each row keeps a SKILL.md from an earlier row out of the "no SKILL.md" case.
    TempDir root;
    const stdfs::path dir = root / "web/s";
    // Made even when no SKILL.md follows, so that row meets an existing folder without the file
    // and not a missing folder.
    stdfs::create_directories(dir);
    if (!c.SkillMd.empty()) WriteText(dir / "SKILL.md", c.SkillMd);
    EXPECT_EQ(RefusalOf(dir, root.Path()), c.Message);
  }
}

TEST(SkillManifestBuilderTest, OverrideFile) {
  struct Case {
    const char* Name;
    std::string Json;
    std::string Expect;  // "same", "refused", or a check name
  };
  TempDir root;
  // The body supplies one input and a cost line. Without them, an override that clears or replaces
  // these fields could not be told from one that is ignored.
  const stdfs::path dir = WriteSkill(root.Path(), "web", "s",
                                     SkillMd("s", "Web", "",
                                             "Prepare before running:\n- Name\n"
                                             "External costs: some\n"));
  // The baseline has to be built before the first override file is written. The comparisons with
  // it below cover the whole manifest, so a side effect on another field would show as well.
  const SkillManifest plain = SkillManifestBuilder::Build(dir, root.Path());
  ASSERT_EQ(plain.Inputs.size(), 1u);

  // Writes over the previous override, so a build sees the given text alone and nothing adds up
  // between calls.
  auto withOverride = [&](const std::string& json) {
    WriteText(dir / "wrenfold.override.json", json);
    return SkillManifestBuilder::Build(dir, root.Path());
  };
  EXPECT_EQ(withOverride("{}"), plain);
  EXPECT_EQ(withOverride("null"), plain);
  // A null leaves the inputs as they were. Keys are case-sensitive: "StyleTags" is not
  // "styleTags", and an unknown key is ignored without an error.
  EXPECT_EQ(withOverride("{\"inputs\": null, \"StyleTags\": [\"x\"]}"), plain);
  // An empty list is a value, unlike null, and clears the inputs. In the same way the empty cost
  // warning below is kept as a set value, distinct from having none.
  EXPECT_TRUE(withOverride("{\"inputs\": []}").Inputs.empty());
  EXPECT_EQ(withOverride("{\"costWarning\": \"\"}").CostWarning, std::optional<std::string>(""));

  const SkillManifest options = withOverride(
      R"({"options":[{"id":"tone","label":"Tone","type":"select","values":["a","b"],"default":"a"}],
          "styleTags":["custom"],
          "dependencies":[{"kind":"node","name":"node","required":true,"text":"Node.js and ffmpeg"}]})");
  ASSERT_EQ(options.Options.size(), 1u);
  EXPECT_EQ(options.Options[0].Id, "tone");
  EXPECT_EQ(options.StyleTags, std::vector<std::string>{"custom"});
  // Detection runs over the overridden dependencies.
  ASSERT_EQ(options.Detected.size(), 1u);
  // The text of the node dependency also mentions ffmpeg, which is detected. Node itself is not
  // reported again, since it is the declared kind. SKILL.md lists no dependencies, so this result
  // comes from the override.
  EXPECT_EQ(options.Detected[0].Kind, "ffmpeg");

  // A trailing comma, a comment, a wrong type and a cut-off text. The wrong type is valid JSON but
  // is refused in the same way as the syntax errors, with the position in the message.
  for (const char* bad : {"{\"inputs\": [],}", "{/* c */}", "{\"inputs\": 5}", "{"}) {
    SCOPED_TRACE(bad);
    WriteText(dir / "wrenfold.override.json", bad);
    const std::string message = RefusalOf(dir, root.Path());
    EXPECT_TRUE(message.starts_with("wrenfold.override.json invalid: ")) << message;
    EXPECT_NE(message.find("LineNumber"), std::string::npos) << message;
  }
}

TEST(SkillManifestBuilderTest, InferInput) {
  struct Case {
    std::string Item;
    std::string Id;
    std::string Type;
    bool Required;
  };
  // Ids are slugs cut at 32 characters, as in "video_clip_of_the_product_10_sec". A media word
  // behind a comma or in brackets does not make a file input: "Tagline, shown over the video"
  // stays text, while "Footage: (raw recording)" has its media word in front. An item of 70
  // characters is still text, one of 71 becomes a textarea. The access row is not required
  // although it does not say "optional".
  const Case cases[] = {
      {"Your logo (optional)", "your_logo_optional", "files", false},
      {"Product name", "product_name", "text", true},
      {"Screenshots of the app", "screenshots_of_the_app", "files", true},
      {"Video clip of the product, 10 seconds", "video_clip_of_the_product_10_sec", "files", true},
      {"Tagline, shown over the video", "tagline_shown_over_the_video", "text", true},
      {"Access to the drive or permission to use it", "access_to_the_drive_or_permissio", "text",
       false},
      {std::string(70, 'a'), std::string(32, 'a'), "text", true},
      {std::string(71, 'a'), std::string(32, 'a'), "textarea", true},
      {"Footage: (raw recording)", "footage_raw_recording", "files", true},
      {"Story (a recording of it is welcome)", "story_a_recording_of_it_is_welco", "text", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Item);
    const SkillInput input = SkillManifestBuilder::InferInput(c.Item);
    EXPECT_EQ(input.Id, c.Id);
    // The label keeps the item uncut, also where the id was shortened.
    EXPECT_EQ(input.Label, c.Item);
    EXPECT_EQ(input.Type, c.Type);
    EXPECT_EQ(input.Required, c.Required);
  }
}

TEST(SkillManifestBuilderTest, InferDependency) {
  struct Case {
    std::string Item;
    std::string Kind;
    std::string Name;
    bool Required;
  };
  // Several rows could fit more than one kind and so fix which one wins. Both HyperFrames rows
  // share a name, so the background model has to be recognised before the general case. Of two
  // keys in one text, the first names the dependency. KEY_1 is too short for a key name and falls
  // through to "other", which is named by the slug of the item. The background model, Piper and
  // Git Bash rows are not required even without the word "optional".
  const Case cases[] = {
      {"FAL_KEY for image generation", "env", "FAL_KEY", true},
      {"Fal account (optional)", "env", "FAL_KEY", false},
      {"An OPENAI_API_KEY/ELEVENLABS_API_KEY", "env", "OPENAI_API_KEY", true},
      {"KEY_1 is too short", "other", "key_1_is_too_short", true},
      {"HyperFrames background-removal model", "bgmodel", "u2net_human_seg", false},
      {"HyperFrames CLI", "hyperframes", "hyperframes", true},
      {"Piper voice", "piper", "piper", false},
      {"Git Bash (default)", "bash", "bash", false},
      {"bash", "bash", "bash", true},
      {"Node.js 18 or newer", "node", "node", true},
      {"FFmpeg with libx264", "ffmpeg", "ffmpeg", true},
      {"The Playwright library", "playwright", "playwright-core", true},
      {"Chrome or Chromium", "browser", "chrome", true},
      {"Python 3.11 (optional)", "python", "python", false},
      {"Music: your own track (optional)", "music", "music", false},
      {"Music: your own music", "music", "music", true},
      {"Music from the library", "other", "music_from_the_library", true},
      {"A good sense of humour!", "other", "a_good_sense_of_humour", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Item);
    const SkillDependency dependency = SkillManifestBuilder::InferDependency(c.Item);
    EXPECT_EQ(dependency.Kind, c.Kind);
    EXPECT_EQ(dependency.Name, c.Name);
    EXPECT_EQ(dependency.Required, c.Required);
    // The item has to survive word for word because Detect looks for further tools in the texts of
    // declared dependencies.
    EXPECT_EQ(dependency.Text, c.Item);
    EXPECT_EQ(dependency.Purpose, std::nullopt);
  }
}

TEST(SkillManifestBuilderTest, SlugifyAndNames) {
  // Letters are lowered and the result is cut: 40 capitals give 32 small letters.
  EXPECT_EQ(SkillManifestBuilder::Slugify(std::string(40, 'X')), std::string(32, 'x'));
  EXPECT_EQ(SkillManifestBuilder::Slugify("Hello, World!"), "hello_world");
  // Nothing is left when the text has no letter or digit, so callers have to expect an empty slug.
  EXPECT_EQ(SkillManifestBuilder::Slugify("?!..."), "");
  // A run of other characters becomes one underscore. The bytes of "é" and the space after it form
  // one such run, and "è" inside the second word forms another.
  EXPECT_EQ(SkillManifestBuilder::Slugify("Café crème"), "caf_cr_me");
  // The cut at 32 comes before the ends are trimmed.
  EXPECT_EQ(SkillManifestBuilder::Slugify(std::string(31, 'a') + " b"), std::string(31, 'a'));

  for (const char* name : {"demo-1.mp4", "demo-0.mp4", "demo-9.mp4"}) {
    EXPECT_TRUE(SkillManifestBuilder::IsDemoFile(name)) << name;
  }
  // One digit and lower case are required. The installer tests depend on the same limits:
  // demo-1.mp4 is left out there, while Demo-1.mp4 and demo-12.mp4 are copied.
  for (const char* name : {"demo-12.mp4", "Demo-1.mp4", "demo-a.mp4", "demo-1.MP4", "demo-.mp4"}) {
    EXPECT_FALSE(SkillManifestBuilder::IsDemoFile(name)) << name;
  }
  EXPECT_TRUE(SkillManifestBuilder::IsEnvName("FAL_KEY"));
  EXPECT_FALSE(SkillManifestBuilder::IsEnvName("FALKEYS"));
  EXPECT_FALSE(SkillManifestBuilder::IsEnvName("fal_key"));
  // The characters fit and there is an underscore, but the name is too short, like KEY_1 in the
  // dependency table.
  EXPECT_FALSE(SkillManifestBuilder::IsEnvName("A_B"));
  EXPECT_TRUE(SkillManifestBuilder::IsSlug("Hyper.frames_2-x"));
  EXPECT_FALSE(SkillManifestBuilder::IsSlug(""));
  // Single dots are fine, but two in a row are not. A base slug becomes a folder name beside the
  // installed skill, so it must not be able to lead elsewhere.
  EXPECT_FALSE(SkillManifestBuilder::IsSlug("a..b"));
  EXPECT_FALSE(SkillManifestBuilder::IsSlug("a b"));
}

TEST(SkillManifestBuilderTest, StyleTags) {
  struct Case {
    std::string Title, Description;
    std::vector<std::string> Tags;
  };
  // "Round" gives no tag by itself, as the "xpost" row shows, so in its rows the description
  // decides: "x post" counts as social and "xpost" does not, and "fundraising" yields playful and
  // not pitch. "Data" alone is too little for the data tag. Whole lists are compared, so the order
  // of the tags matters.
  const Case cases[] = {
      {"Round", "For fundraising", {"playful"}},
      {"Round", "An investor deck", {"pitch"}},
      {"Round", "Made for x post sharing", {"social"}},
      {"Round", "Made for xpost sharing", {}},
      {"Data dashboard", "numbers", {"data"}},
      {"Data", "numbers", {}},
      {"Noir film", "A quiet, CALM look", {"dark", "minimal", "cinematic"}},
      {"Shop", "store checkout", {"ecommerce"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Description);
    // The slug "s" is chosen because it adds no tag of its own.
    EXPECT_EQ(SkillManifestBuilder::StyleTags(c.Title, c.Description, "s"), c.Tags);
  }
  // The slug is part of the tag text.
  EXPECT_EQ(SkillManifestBuilder::StyleTags("T", "d", "landing-kit"),
            std::vector<std::string>{"landing"});
}

TEST(SkillManifestBuilderTest, DefaultOptions) {
  const auto video = SkillManifestBuilder::DefaultOptions(SkillCategory::Video);
  // Ends the test on a wrong size, because the lines below index into the list.
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0].Id, "aspect");
  EXPECT_EQ(video[0].Values, (std::vector<std::string>{"16:9", "9:16", "1:1", "4:5"}));
  EXPECT_EQ(video[1].Id, "resolution");
  EXPECT_EQ(video[2].Id, "render");
  // A video is rendered in full unless the user picks "draft", the value that makes AssemblePrompt
  // add its paragraph on cheap rendering.
  EXPECT_EQ(video[2].Default, "final");
  const auto image = SkillManifestBuilder::DefaultOptions(SkillCategory::Image);
  ASSERT_EQ(image.size(), 1u);
  // The same four ratios as for video, but in another order. The comparison is by position, so
  // neither list can stand in for the other.
  EXPECT_EQ(image[0].Values, (std::vector<std::string>{"16:9", "1:1", "4:5", "9:16"}));
  const auto web = SkillManifestBuilder::DefaultOptions(SkillCategory::Web);
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].Id, "pages");
  EXPECT_EQ(web[0].Default, "single page");
  EXPECT_EQ(web[0].Type, "select");
  // A number outside the enum must not fail or return an empty list: it falls back to the web
  // options.
  EXPECT_EQ(SkillManifestBuilder::DefaultOptions(static_cast<SkillCategory>(9)), web);
  const auto slides = SkillManifestBuilder::DefaultOptions(SkillCategory::Slides);
  EXPECT_EQ(slides[0].Values, (std::vector<std::string>{"pptx", "html"}));
}

TEST(SkillManifestBuilderTest, BuildsAWholeStyle) {
  TempDir root;
  // "intro" stands before the heading to show that the title comes from the heading and not from
  // the first line. The last line names a hyperframes command and a shell script, which feed
  // detection and not the declared dependencies.
  const std::string body =
      "intro\n# Neon Pitch\n\nPrepare before running:\n- Company name\n- Logo (optional)\n\n"
      "Dependencies:\n- Node.js 18\n- Something with ffmpeg and python (optional)\n\n"
      "Good fit:\n- Startups\n\nNot for:\n- Banks\n\nExternal costs: none really\n"
      "Run `npx hyperframes render` then ./build.sh\n";
  // Some values are read loosely: the category may be in small letters, "hidden: TRUE" counts as
  // true, and the quoted access text loses its outer quotes while its escaped ones become plain.
  // Tiers and layouts, by contrast, must match exactly.
  const stdfs::path dir =
      WriteSkill(root.Path(), "slides", "neon-pitch",
                 SkillMd("neon-pitch", "slides",
                         "url: https://example.com/x\naccess: \"paid, \\\"pro\\\"\"\nhidden: TRUE\n"
                         "base: engine-1\nbase-layout: overlay\ntier: rebuild\n",
                         body, "A dark investor deck"));
  // Detection needs a script on disk as well as its mention in the body, and this one lies two
  // folders deep.
  WriteText(dir / "tools/deep/build.sh", "echo\n");

  const SkillManifest m = SkillManifestBuilder::Build(dir, root.Path());
  EXPECT_EQ(m.Slug, "neon-pitch");
  EXPECT_EQ(m.Category, SkillCategory::Slides);
  EXPECT_EQ(m.Title, "Neon Pitch");
  EXPECT_EQ(m.Description, "A dark investor deck");
  EXPECT_EQ(m.StyleTags, (std::vector<std::string>{"dark", "pitch"}));
  ASSERT_EQ(m.Inputs.size(), 2u);
  EXPECT_EQ(m.Inputs[1].Type, "files");
  ASSERT_EQ(m.Dependencies.size(), 2u);
  EXPECT_EQ(m.Dependencies[0].Kind, "node");
  // The text names ffmpeg and python but fits neither kind, so the dependency is "other". Both
  // tools come back through detection below.
  EXPECT_EQ(m.Dependencies[1].Kind, "other");
  EXPECT_EQ(m.GoodFit, std::vector<std::string>{"Startups"});
  EXPECT_EQ(m.NotFor, std::vector<std::string>{"Banks"});
  EXPECT_EQ(m.CostWarning, "none really");
  EXPECT_EQ(m.Access, "paid, \"pro\"");
  EXPECT_EQ(m.SourceUrl, "https://example.com/x");
  EXPECT_EQ(m.RelativePath, "slides/neon-pitch");
  EXPECT_EQ(m.Options, SkillManifestBuilder::DefaultOptions(SkillCategory::Slides));
  EXPECT_EQ(m.Base, "engine-1");
  EXPECT_TRUE(m.BaseOverlay);
  EXPECT_TRUE(m.Hidden);
  EXPECT_EQ(m.Tier, "rebuild");
  EXPECT_EQ(m.ContentLang, "en");
  EXPECT_EQ(m.Vi, std::nullopt);

  // hyperframes and bash from the body and the script; node/ffmpeg/python implied by texts
  // (the node dependency's own kind adds nothing for "node.js").
  std::vector<std::pair<std::string, bool>> detected;
  for (const SkillDependency& d : m.Detected)
    detected.emplace_back(d.Kind, d.Required);
  // Python and ffmpeg are not required because the dependency that mentions them is marked
  // optional. Hyperframes and bash come from the body and are required. The order is part of the
  // check.
  EXPECT_EQ(detected,
            (std::vector<std::pair<std::string, bool>>{
                {"hyperframes", true}, {"bash", true}, {"python", false}, {"ffmpeg", false}}));
  // The escaped bytes are the UTF-8 form of a long dash, so the check does not depend on how the
  // compiler reads this source file.
  EXPECT_EQ(m.Detected[1].Text,
            "Git Bash \xE2\x80\x94 required to run the skill's .sh scripts on Windows");

  // A trailing separator on the folder does not change the name check or the relative path.
  EXPECT_EQ(SkillManifestBuilder::Build(dir.string() + "/", root.Path()), m);
  EXPECT_EQ(SkillManifestBuilder::Build(dir, root.Path().string() + "/").RelativePath,
            "slides/neon-pitch");
}

TEST(SkillManifestBuilderTest, DetectShellScriptsDepthAndHidden) {
  struct Case {
    const char* Script;
    bool Found;
  };
  // Three folders down is the deepest place where a script still counts. Hidden folders are
  // skipped, and the ending has to be exactly ".sh".
  const Case cases[] = {{"run.sh", true},
                        {"a/b/c/run.sh", true},
                        {"a/b/c/d/run.sh", false},
                        {".hidden/run.sh", false},
                        {"run.shx", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Script);
    TempDir dir;
    WriteText(dir / c.Script, "");
    EXPECT_EQ(SkillManifestBuilder::ShellScripts(dir.Path()), c.Found);
    // The body speaks of x.sh while the folder holds another name. The names need not agree: a
    // mention of ".sh" and some script in reach are enough.
    const auto detected = SkillManifestBuilder::Detect(dir.Path(), "run ./x.sh", {});
    EXPECT_EQ(detected.size(), c.Found ? 1u : 0u);
  }
  TempDir dir;
  WriteText(dir / "run.sh", "");
  // No ".sh" in the body, or a declared bash: nothing detected.
  EXPECT_TRUE(SkillManifestBuilder::Detect(dir.Path(), "no scripts", {}).empty());
  // The folder and the body would both lead to bash here, so the empty result is due to the
  // declared dependency.
  EXPECT_TRUE(SkillManifestBuilder::Detect(dir.Path(), "x.sh",
                                           {SkillManifestBuilder::InferDependency("bash")})
                  .empty());
}

TEST(SkillManifestBuilderTest, Media) {
  TempDir root;
  const stdfs::path dir = WriteSkill(root.Path(), "video", "clip", SkillMd("clip", "Video"));
  // Builds again on each call, so every check sees the files as they are at that moment.
  auto build = [&] { return SkillManifestBuilder::Build(dir, root.Path()).Media; };

  EXPECT_EQ(build(), SkillMedia{});

  // A preview of 1000 bytes is too small to count as a video, and one of 1001 bytes is accepted.
  // While it is too small, the address in meta.json marks the video as pending.
  WriteText(dir / "preview.mp4", std::string(1000, 'x'));
  WriteText(dir / "meta.json", R"({"preview_video_url": "https://example.com/v.mp4"})");
  SkillMedia media = build();
  EXPECT_EQ(media.Video, std::nullopt);
  EXPECT_TRUE(media.VideoPending);

  WriteText(dir / "preview.mp4", std::string(1001, 'x'));
  media = build();
  EXPECT_EQ(media.Video, "preview.mp4");
  // The address is still in meta.json, so it is the usable file that ends the pending state.
  EXPECT_FALSE(media.VideoPending);

  // With the video gone, the pending flag depends on meta.json alone. A number as the address,
  // broken JSON and a list at the top level all count as no address and do not stop the build.
  stdfs::remove(dir / "preview.mp4");
  WriteText(dir / "meta.json", R"({"preview_video_url": 5})");
  EXPECT_FALSE(build().VideoPending);
  WriteText(dir / "meta.json", "{not json");
  EXPECT_FALSE(build().VideoPending);
  WriteText(dir / "meta.json", R"(["preview_video_url"])");
  EXPECT_FALSE(build().VideoPending);

  // The poster and demo files hold one byte each: the size limit for the preview video does not
  // apply to them.
  WriteText(dir / "preview.webp", "x");
  WriteText(dir / "demo-1.mp4", "x");
  WriteText(dir / "Demo-2.mp4", "x");
  WriteText(dir / "demo-33.mp4", "x");
  WriteText(dir / "sub/demo-4.mp4", "x");
  // The lazy list stands in for files that are not on disk: it supplies the preview video and
  // demo-2.mp4. Demo-1.mp4 is on disk and in the list but is reported once. The entry in a
  // subfolder and the number are skipped.
  WriteText(dir / "wrenfold.remote.json",
            R"({"lazy": ["demo-2.mp4", "demo-1.mp4", "preview.mp4", "sub/demo-5.mp4", 7]})");
  media = build();
  EXPECT_EQ(media.Poster, "preview.webp");
  EXPECT_EQ(media.Video, "preview.mp4");  // listed as lazy
  // Sorted by name, although the list gives demo-2.mp4 first. Demo-2.mp4, demo-33.mp4 and
  // sub/demo-4.mp4 on disk do not qualify.
  EXPECT_EQ(media.Demos, (std::vector<std::string>{"demo-1.mp4", "demo-2.mp4"}));

  // The closing brace is missing. If the list were still used, it would supply the poster that is
  // removed next.
  WriteText(dir / "wrenfold.remote.json", "{\"lazy\": [\"preview.webp\"]");  // broken: ignored
  stdfs::remove(dir / "preview.webp");
  media = build();
  EXPECT_EQ(media.Poster, std::nullopt);
  // demo-2.mp4 was known from the list alone and disappears with it, while demo-1.mp4 is still on
  // disk.
  EXPECT_EQ(media.Demos, std::vector<std::string>{"demo-1.mp4"});
}

TEST(SkillManifestBuilderTest, Translation) {
  TempDir dir;
  EXPECT_EQ(SkillManifestBuilder::ReadTranslation(dir.Path(), "vi"), std::nullopt);
  // The text starts with a UTF-8 byte order mark, which must not make the JSON unreadable.
  WriteText(
      dir / "skill.vi.json",
      "\xEF\xBB\xBF{\"description\": \"M\xC3\xB4 t\xE1\xBA\xA3\", \"inputs\": [\"a\", 3, null],"
      " \"goodFit\": \"no\", \"NotFor\": [\"x\"], \"dependencies\": []}");
  const std::optional<SkillText> text = SkillManifestBuilder::ReadTranslation(dir.Path(), "vi");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Description, "M\xC3\xB4 t\xE1\xBA\xA3");
  // Entries that are not strings turn into empty ones instead of being dropped, so the translated
  // items keep their positions.
  EXPECT_EQ(text->Inputs, (std::vector<std::string>{"a", "", ""}));
  // A value of the wrong type drops this field alone. "NotFor" below is ignored for its capital
  // letter, and the empty dependency list is kept as a list, distinct from an absent one.
  EXPECT_EQ(text->GoodFit, std::nullopt);
  EXPECT_EQ(text->NotFor, std::nullopt);
  EXPECT_EQ(text->Dependencies, std::vector<std::string>{});

  WriteText(dir / "skill.vi.json", "{\"description\": 1,}");
  EXPECT_EQ(SkillManifestBuilder::ReadTranslation(dir.Path(), "vi"), std::nullopt);
  // An unreadable translation file only drops the block.
  stdfs::remove(dir / "skill.vi.json");
  // The old file has to be removed first, as a link cannot be created over an existing name. The
  // new link points to itself, so opening it fails.
  stdfs::create_symlink("skill.vi.json", dir / "skill.vi.json");
  EXPECT_EQ(SkillManifestBuilder::ReadTranslation(dir.Path(), "vi"), std::nullopt);
}

TEST(SkillManifestBuilderTest, IoErrorOfASideFileIsPassedOn) {
  TempDir root;
  const stdfs::path dir = WriteSkill(root.Path(), "web", "s", SkillMd("s"));
  // A link to itself cannot be resolved: an I/O error, not a refusal.
  stdfs::create_symlink("meta.json", dir / "meta.json");
  // Malformed content in meta.json is ignored, but a failure to read it is not, unlike the same
  // self-link for a translation. A caller thus has to handle system errors from Build besides
  // SkillFormatError.
  EXPECT_THROW(SkillManifestBuilder::Build(dir, root.Path()), std::system_error);
}

TEST(SkillManifestBuilderTest, ShippedStylesBuild) {
  // WF_SOURCE_DIR has to be defined by the build. This test reads the real style folders and
  // writes nothing to them.
  const stdfs::path root = stdfs::path(WF_SOURCE_DIR) / "skills";
  struct Case {
    const char* Folder;
    SkillCategory Category;
  };
  const Case cases[] = {{"web/quiet-studio", SkillCategory::Web},
                        {"image/signal-poster", SkillCategory::Image},
                        {"slides/night-briefing", SkillCategory::Slides},
                        {"video/kinetic-cards", SkillCategory::Video}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Folder);
    const SkillManifest m = SkillManifestBuilder::Build(root / c.Folder, root);
    EXPECT_EQ(m.Category, c.Category);
    EXPECT_EQ(m.RelativePath, c.Folder);
    EXPECT_FALSE(m.Inputs.empty());
    EXPECT_FALSE(m.GoodFit.empty());
    EXPECT_FALSE(m.NotFor.empty());
    EXPECT_FALSE(m.StyleTags.empty());
    EXPECT_EQ(m.CostWarning, std::nullopt);
    // Wording that InferDependency does not recognise ends up as "other", so a shipped style has
    // to describe its dependencies in terms the table above covers.
    for (const SkillDependency& d : m.Dependencies)
      EXPECT_NE(d.Kind, "other") << d.Text;
  }
}

}  // namespace
}  // namespace wf
