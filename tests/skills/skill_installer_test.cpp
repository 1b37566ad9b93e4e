/*
 * Runs SkillInstaller against real folders in temporary directories and compares what lands on
 * disk, or the text it assembles, with an exact expected result. The install tests write a style
 * folder below a root, turn it into a manifest with SkillManifestBuilder, install that into a
 * separate workspace and read the workspace back. The manifest is built once SKILL.md and the side
 * files that Build reads are in place. The prompt tests write no files: they fill a manifest in
 * memory and check the assembled string, line endings included. Folders and maps belong to the
 * test that makes them, so tests share no state.
 */
#include "skills/skill_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "skill_test_files.h"
#include "skills/skill_errors.h"
#include "skills/skill_manifest_builder.h"
#include "skills/style_guides.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;
using testing::ReadText;
using testing::SkillMd;
using testing::TempDir;
using testing::WriteSkill;
using testing::WriteText;

// Every file and link below dir, relative, sorted, links marked with "@".
std::vector<std::string> Tree(const stdfs::path& dir) {
  // Directories add no entry of their own, so an empty folder left behind by an install would not
  // show here. Tests that care about that use is_empty instead.
  std::vector<std::string> entries;
  // By default the iterator does not descend into directory links, so a linked folder shows up as
  // a single "name@" entry and a link loop cannot keep this running.
  for (auto it = stdfs::recursive_directory_iterator(dir);
       it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(dir).generic_string();
    // Asked before the regular-file check because is_regular_file follows links: a link to a file
    // would otherwise pass as a plain copy.
    if (it->is_symlink()) {
      entries.push_back(relative + "@");
    } else if (it->is_regular_file()) {
      entries.push_back(relative);
    }
  }
  // Directory iteration has no defined order. Strings compare by byte, so capitals come first:
  // "Demo-1.mp4" and "SKILL.md" sort before "assets/app.js", and the expected lists have to be
  // written that way.
  std::sort(entries.begin(), entries.end());
  return entries;
}

SkillManifest BuildAt(const stdfs::path& dir, const stdfs::path& root) {
  return SkillManifestBuilder::Build(dir, root);
}

TEST(SkillInstallerTest, LayoutPerRunnerAndSkippedFiles) {
  TempDir root;
  const stdfs::path dir = WriteSkill(root.Path(), "web", "site", SkillMd("site"));
  // Matching differs from name to name. META.JSON is dropped like meta.json, yet Demo-1.mp4 stays
  // although demo-1.mp4 goes, and demo-12.mp4 stays because it has two digits. preview.webp is
  // kept at the top of the folder but dropped below assets. Names that differ in case alone need a
  // case-sensitive file system to exist side by side.
  for (const char* name :
       {"preview.webp", "preview.mp4", "meta.json", "META.JSON", "Preview.MP4", "skill.vi.json",
        "wrenfold.override.json", "wrenfold.remote.json", ".hestom-import", ".quorvel-import",
        "demo-1.mp4", "Demo-1.mp4", "demo-12.mp4", "assets/preview.webp", "assets/app.js",
        "assets/deep/er/font.woff2", "scripts/run.sh"}) {
    WriteText(dir / name, name);
  }
  // The loop gave each file its own name as content, which is not JSON. Build refuses a style
  // whose override file does not parse, so the JSON side files are rewritten before the manifest
  // is built.
  WriteText(dir / "wrenfold.override.json", "{}");
  WriteText(dir / "meta.json", "{}");
  WriteText(dir / "META.JSON", "{}");
  WriteText(dir / "skill.vi.json", "{}");
  WriteText(dir / "wrenfold.remote.json", "{}");
  // The installed script is compared with exactly this mode below, so a copy that loses the
  // execute bits fails the test.
  stdfs::permissions(dir / "scripts/run.sh", stdfs::perms(0755));
  const SkillManifest manifest = BuildAt(dir, root.Path());

  struct Case {
    std::string SkillsDir;
    std::string Installed;
  };
  // The last row ends in a slash and must give the same path as the row before it. Plain joining
  // would return ".agents/skills//site".
  const Case cases[] = {{".claude/skills", ".claude/skills/site"},
                        {".agents/skills", ".agents/skills/site"},
                        {".agents/skills/", ".agents/skills/site"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.SkillsDir);
    TempDir workspace;
    // One manifest serves all rows, but the workspace is new for each, so files left by one layout
    // cannot satisfy the next. The style names no base, hence no engine folder is passed.
    const std::string installed = SkillInstaller::Install(
        manifest, root.Path(), workspace.Path(), SkillInstallLayout{c.SkillsDir}, std::nullopt);
    // The returned folder is relative to the workspace, which is the form AssemblePrompt is given
    // as its skill folder in the prompt tests.
    EXPECT_EQ(installed, c.Installed);
    const std::string skill = c.Installed + "/";
    // The whole workspace is compared, so a file that should have been skipped fails the test just
    // as a missing one does. The style guide lies outside the skill folder, below .wrenfold.
    EXPECT_EQ(
        Tree(workspace.Path()),
        (std::vector<std::string>{skill + "Demo-1.mp4", skill + "SKILL.md", skill + "assets/app.js",
                                  skill + "assets/deep/er/font.woff2", skill + "demo-12.mp4",
                                  skill + "preview.webp", skill + "scripts/run.sh",
                                  ".wrenfold/style-guides/Web.md"}));
    EXPECT_EQ(ReadText(workspace / ".wrenfold/style-guides/Web.md"),
              *FindStyleGuideResource("Wrenfold.StyleGuides.Web.md"));
    EXPECT_EQ(ReadText(workspace / (skill + "preview.webp")), "preview.webp");
    EXPECT_EQ(stdfs::status(workspace / (skill + "scripts/run.sh")).permissions(),
              stdfs::perms(0755));
  }
}

// The category decides both omissions. A top-level preview.webp, which a web style keeps, is left
// out here, and no guide is written because Video has none.
TEST(SkillInstallerTest, VideoStyleGetsNoGuideAndNoPoster) {
  TempDir root, workspace;
  const stdfs::path dir = WriteSkill(root.Path(), "video", "clip", SkillMd("clip", "Video"));
  WriteText(dir / "preview.webp", "x");
  SkillInstaller::Install(BuildAt(dir, root.Path()), root.Path(), workspace.Path(),
                          SkillInstallLayout{".agents/skills"}, std::nullopt);
  EXPECT_EQ(Tree(workspace.Path()), std::vector<std::string>{".agents/skills/clip/SKILL.md"});
}

TEST(SkillInstallerTest, StyleGuidesExistForTheThreeCategories) {
  for (const char* category : {"Web", "Image", "Slides"}) {
    const auto guide =
        FindStyleGuideResource(std::string("Wrenfold.StyleGuides.") + category + ".md");
    // A missing guide has to end the test here, since the next lines dereference the optional.
    ASSERT_TRUE(guide) << category;
    EXPECT_GT(guide->size(), 1000u);
    EXPECT_TRUE(guide->starts_with("# ")) << category;
    // The prompt tells the agent to write ./output/manifest.json, so a guide that stopped naming
    // this path would no longer agree with it.
    EXPECT_NE(guide->find("output/manifest.json"), std::string_view::npos) << category;
  }
  EXPECT_FALSE(FindStyleGuideResource("Wrenfold.StyleGuides.Video.md"));
}

// An engine is an ordinary skill folder that another style names as its base. "look" asks for the
// overlay layout and gets the engine's files merged into its own folder. "side" names no layout
// and gets the engine as a neighbouring folder.
TEST(SkillInstallerTest, Engines) {
  TempDir root;
  const stdfs::path engine = WriteSkill(root.Path(), "web", "engine", SkillMd("engine"));
  WriteText(engine / "shared.txt", "engine");
  WriteText(engine / "engine-only.txt", "engine");
  const stdfs::path overlay = WriteSkill(
      root.Path(), "web", "look", SkillMd("look", "Web", "base: engine\nbase-layout: overlay\n"));
  // Both folders hold a shared.txt with different text, which shows who wins the merge: the
  // style's copy has to replace the engine's.
  WriteText(overlay / "shared.txt", "style");
  const stdfs::path sibling =
      WriteSkill(root.Path(), "web", "side", SkillMd("side", "Web", "base: engine\n"));

  {
    TempDir workspace;
    const std::string dir =
        SkillInstaller::Install(BuildAt(overlay, root.Path()), root.Path(), workspace.Path(),
                                SkillInstallLayout{".claude/skills"}, engine);
    EXPECT_EQ(dir, ".claude/skills/look");
    EXPECT_EQ(ReadText(workspace / ".claude/skills/look/shared.txt"), "style");
    EXPECT_EQ(ReadText(workspace / ".claude/skills/look/engine-only.txt"), "engine");
    // The engine has a SKILL.md as well. The style's must survive the merge, because the prompt
    // sends the agent to this file first.
    EXPECT_EQ(ReadText(workspace / ".claude/skills/look/SKILL.md"),
              SkillMd("look", "Web", "base: engine\nbase-layout: overlay\n"));
    EXPECT_FALSE(stdfs::exists(workspace / ".claude/skills/engine"));
  }
  {
    TempDir workspace;
    const std::string dir =
        SkillInstaller::Install(BuildAt(sibling, root.Path()), root.Path(), workspace.Path(),
                                SkillInstallLayout{".agents/skills"}, engine);
    EXPECT_EQ(dir, ".agents/skills/side");
    EXPECT_EQ(ReadText(workspace / ".agents/skills/engine/shared.txt"), "engine");
    EXPECT_EQ(Tree(workspace / ".agents/skills/side"), std::vector<std::string>{"SKILL.md"});
  }
  // An engine can be missing in two ways: no path was given, or the path has no folder behind it.
  // Both must end in the same error.
  for (const std::optional<stdfs::path>& missing :
       {std::optional<stdfs::path>(), std::optional<stdfs::path>(root / "web/none")}) {
    TempDir workspace;
    // Written out instead of using EXPECT_THROW because the message is checked too, which names
    // the engine first and the style second. An exception of another type leaves the test body and
    // fails it.
    try {
      SkillInstaller::Install(BuildAt(sibling, root.Path()), root.Path(), workspace.Path(),
                              SkillInstallLayout{".agents/skills"}, missing);
      ADD_FAILURE() << "installed without its engine";
    } catch (const SkillFolderNotFoundError& e) {
      EXPECT_STREQ(e.what(), "engine skill 'engine' of 'side' is missing");
    }
    // The engine has to be checked before the first write: a refused install may not leave even an
    // empty folder behind.
    EXPECT_TRUE(stdfs::is_empty(workspace.Path()));
  }
}

TEST(SkillInstallerTest, ReinstallOverwritesAndKeepsAgentFiles) {
  TempDir root, workspace;
  const stdfs::path dir = WriteSkill(root.Path(), "image", "pic", SkillMd("pic", "Image"));
  WriteText(dir / "notes.txt", "v1");
  // Built once, while notes.txt still says "v1", and used for both installs. The second install
  // must therefore read the file from the style folder again.
  const SkillManifest manifest = BuildAt(dir, root.Path());
  const SkillInstallLayout layout{".agents/skills"};
  SkillInstaller::Install(manifest, root.Path(), workspace.Path(), layout, std::nullopt);
  // This file has no counterpart in the style folder. An install that emptied the skill folder
  // before copying would delete it.
  WriteText(workspace / ".agents/skills/pic/agent.txt", "mine");
  WriteText(dir / "notes.txt", "v2");
  SkillInstaller::Install(manifest, root.Path(), workspace.Path(), layout, std::nullopt);
  EXPECT_EQ(ReadText(workspace / ".agents/skills/pic/notes.txt"), "v2");
  EXPECT_EQ(ReadText(workspace / ".agents/skills/pic/agent.txt"), "mine");
  EXPECT_TRUE(stdfs::exists(workspace / ".wrenfold/style-guides/Image.md"));
}

TEST(SkillInstallerTest, LinksInTheStyleFolder) {
  // The outside folder is a temporary directory of its own, so links to it leave the style folder.
  // Copying through them would put unrelated files into the workspace.
  TempDir root, outside, workspace;
  WriteText(outside / "secret.txt", "secret");
  const stdfs::path dir = WriteSkill(root.Path(), "web", "s", SkillMd("s"));
  WriteText(dir / "assets/logo.svg", "<svg/>");
  stdfs::create_symlink(dir / "assets/logo.svg", dir / "logo-link.svg");  // inside: copied
  stdfs::create_symlink(outside / "secret.txt", dir / "secret.txt");      // outside: left out
  stdfs::create_directory_symlink(outside.Path(), dir / "outside-dir");   // outside: left out
  stdfs::create_directory_symlink(dir, dir / "assets/loop");              // a loop: not followed
  stdfs::create_directory_symlink(dir / "assets", dir / "assets-alias");  // inside: copied
  SkillInstaller::Install(BuildAt(dir, root.Path()), root.Path(), workspace.Path(),
                          SkillInstallLayout{".agents/skills"}, std::nullopt);
  // No entry carries "@": links that stay inside the style arrive as plain files. The loop shows
  // up neither below assets nor below assets-alias, which leads to it a second time.
  // "assets-alias/" sorts before "assets/" because "-" comes before "/" in ASCII.
  EXPECT_EQ(Tree(workspace / ".agents/skills/s"),
            (std::vector<std::string>{"SKILL.md", "assets-alias/logo.svg", "assets/logo.svg",
                                      "logo-link.svg"}));
}

TEST(SkillInstallerTest, NeverWritesThroughLinksInTheWorkspace) {
  // Both blocks share the outside folder, and the first one checks that it is empty. It therefore
  // has to run before the second one puts victim.txt there.
  TempDir root, outside;
  const stdfs::path dir = WriteSkill(root.Path(), "web", "s", SkillMd("s"));
  const SkillManifest manifest = BuildAt(dir, root.Path());
  {
    // The skill folder itself replaced by a link to elsewhere.
    TempDir workspace;
    stdfs::create_directories(workspace / ".agents");
    stdfs::create_directory_symlink(outside.Path(), workspace / ".agents/skills");
    // A link among the folders on the way is refused, while a link in the place of a file is
    // replaced, as the next block shows. The link's target exists, so a copy that followed it
    // would succeed unnoticed without this check.
    EXPECT_THROW(SkillInstaller::Install(manifest, root.Path(), workspace.Path(),
                                         SkillInstallLayout{".agents/skills"}, std::nullopt),
                 std::system_error);
    EXPECT_TRUE(stdfs::is_empty(outside.Path()));
  }
  {
    // A file of the style replaced by a link: the link is replaced, the target left alone.
    TempDir workspace;
    WriteText(outside / "victim.txt", "keep");
    stdfs::create_directories(workspace / ".agents/skills/s");
    stdfs::create_symlink(outside / "victim.txt", workspace / ".agents/skills/s/SKILL.md");
    SkillInstaller::Install(manifest, root.Path(), workspace.Path(),
                            SkillInstallLayout{".agents/skills"}, std::nullopt);
    EXPECT_EQ(ReadText(outside / "victim.txt"), "keep");
    EXPECT_FALSE(stdfs::is_symlink(workspace / ".agents/skills/s/SKILL.md"));
    EXPECT_EQ(ReadText(workspace / ".agents/skills/s/SKILL.md"), SkillMd("s"));
  }
}

TEST(SkillInstallerTest, NodeLibrary) {
  TempDir package, workspace;
  WriteText(package / "package.json", "{\"name\":\"playwright-core\"}");
  WriteText(package / "lib/index.js", "v1");
  // The package.json in this folder names playwright-core, and asking for it as left-pad is
  // refused.
  EXPECT_THROW(SkillInstaller::InstallNodeLibrary(package.Path(), workspace.Path(), "left-pad"),
               std::invalid_argument);
  SkillInstaller::InstallNodeLibrary(package.Path(), workspace.Path(), "playwright-core");
  EXPECT_EQ(ReadText(workspace / "node_modules/playwright-core/lib/index.js"), "v1");
  WriteText(package / "lib/index.js", "v2");
  // Unlike Install, this leaves a library that is already in the workspace as it is: v1 stays
  // although the source now says v2.
  SkillInstaller::InstallNodeLibrary(package.Path(), workspace.Path(), "playwright-core");
  EXPECT_EQ(ReadText(workspace / "node_modules/playwright-core/lib/index.js"), "v1");
}

// Describes a style that has no folder on disk. The logo leaves Required at its default, so a
// missing logo is reported as "(not provided)", while the two required inputs also get the request
// for a sensible default. Poster, base and tier are left for the tests to set.
SkillManifest PromptManifest(SkillCategory category) {
  SkillManifest m;
  m.Slug = "neon";
  m.Title = "Neon Night";
  m.Category = category;
  m.Inputs = {SkillInput{.Id = "name", .Label = "Company name", .Type = "text", .Required = true},
              SkillInput{.Id = "logo", .Label = "Logo (optional)", .Type = "files"},
              SkillInput{.Id = "tagline", .Label = "Tagline", .Type = "text", .Required = true}};
  return m;
}

TEST(SkillInstallerTest, PromptOfAWebStyle) {
  SkillManifest m = PromptManifest(SkillCategory::Web);
  m.Media.Poster = "preview.webp";
  // No overlay is set, so the prompt points to a folder beside the skill: the last part of
  // ".agents/skills/neon" gives way to the base, which makes "./.agents/skills/engine/".
  m.Base = "engine";
  m.Tier = "template";
  StringMap brief;
  // This key matches no input of the manifest. Although it is set first, it is printed last and
  // under its raw name: the manifest's inputs come before it, in their own order and under their
  // labels.
  brief.Set("extra", "Use blue");
  brief.Set("name", "Acme \"Rockets\"");
  // Blanks alone count as no answer, so the required tagline gets the default note.
  brief.Set("tagline", "   ");
  StringMap options;
  options.Set("pages", "single page");
  // Notes go in as whole lines after the tier text. The empty second note becomes a blank line,
  // and together with the one that separates the sections it makes the two blank lines before
  // "Brief:".
  const std::string prompt = SkillInstaller::AssemblePrompt(m, ".agents/skills/neon", brief,
                                                            options, {"inputs/a.png", "b.pdf"},
                                                            {"Note: ffmpeg is not installed.", ""});
  // Comparing the full text fixes the order of the lines and their CRLF endings, so a change of
  // wording in AssemblePrompt has to be repeated here. Quotes in the company name are passed on
  // unescaped.
  const std::string expected =
      "You are running unattended inside Wrenfold. The current directory is your workspace.\r\n"
      "\r\n"
      "Rules:\r\n"
      "- Write every deliverable under ./output/ . Do not write outside the workspace.\r\n"
      "- When finished, write ./output/manifest.json: {\"files\": [relative paths of the "
      "deliverables], \"notes\": \"assumptions you made\"}.\r\n"
      "- Do not ask clarifying questions. If something is missing, choose a sensible default and "
      "record it in manifest notes.\r\n"
      "- Nobody is watching. If the skill describes confirmation checkpoints, questions, "
      "previews, or steps that open a window or wait for the user, treat every checkpoint as "
      "already approved, skip the waiting, and carry on with your best choice (note it in "
      "manifest notes).\r\n"
      "- If a required dependency or API key is missing, stop and say exactly which one instead "
      "of faking output.\r\n"
      "\r\n"
      "Skill: use the skill \"neon\" (Neon Night). Read ./.agents/skills/neon/SKILL.md first and "
      "follow it fully.\r\n"
      "Use ./.wrenfold/style-guides/Web.md for the build and output checks, with the selected "
      "skill defining the visual design.\r\n"
      "Inspect ./.agents/skills/neon/preview.webp if available. Use a sample output to guide "
      "composition, spacing, type and color. A title card only identifies the style. Never use "
      "the gallery image as the finished work.\r\n"
      "Inspect the installed files before following setup instructions. If the description "
      "mentions an example or template that is absent, build from its documented style and the "
      "brief using the available tools. Preserve the visual system while adapting the subject, "
      "copy and supplied assets to this job.\r\n"
      "Build a working HTML entry page and local assets in ./output/. Check the navigation, "
      "controls, and layout at phone and desktop widths.\r\n"
      "This style runs on the engine skill \"engine\", installed at ./.agents/skills/engine/ . "
      "Its SKILL.md says how; the style file named in ./.agents/skills/neon/SKILL.md says what it "
      "should look like.\r\n"
      "Tier: template. The original project of this style is installed: change only what its "
      "SKILL.md lets you change (text, pictures, theme, length options). Do not redesign the "
      "scene or rewrite its timeline.\r\n"
      "Note: ffmpeg is not installed.\r\n"
      "\r\n"
      "\r\n"
      "Brief:\r\n"
      "- Company name: Acme \"Rockets\"\r\n"
      "- Logo (optional): (not provided)\r\n"
      "- Tagline: (not provided - choose a sensible default)\r\n"
      "- extra: Use blue\r\n"
      "\r\n"
      "Options:\r\n"
      "- pages: single page\r\n"
      "\r\n"
      "Attached files (already in the workspace):\r\n"
      "- inputs/a.png\r\n"
      "- b.pdf\r\n";
  EXPECT_EQ(prompt, expected);
}

TEST(SkillInstallerTest, PromptOfAVideoStyle) {
  SkillManifest m = PromptManifest(SkillCategory::Video);
  // With neither inputs nor a brief, the "Brief:" heading stays with nothing below it. An empty
  // options map, by contrast, drops its heading.
  m.Inputs.clear();
  // Set so that the missing "Inspect ./" line, checked below, is due to the category and not to a
  // style without a poster.
  m.Media.Poster = "preview.webp";
  m.Base = "hf";
  m.BaseOverlay = true;
  m.Tier = "rebuild";
  StringMap options;
  options.Set("aspect", "9:16");
  // This value is listed under Options and also adds the paragraph about a cheap render.
  options.Set("render", "draft");
  const std::string prompt =
      SkillInstaller::AssemblePrompt(m, "skills/neon", {}, options, {"clip.mov"}, {});
  // The comparison starts at "Skill:", as the web test already covers the general rules before it.
  // Being one unbroken block, it also shows that no guide, poster or setup line stands between the
  // skill line and the engine line.
  const std::string tail =
      "Skill: use the skill \"neon\" (Neon Night). Read ./skills/neon/SKILL.md first and follow "
      "it fully.\r\n"
      "This style runs on the engine skill \"hf\", whose files are already merged into "
      "./skills/neon/ : run every script from that folder as its SKILL.md says. Do not look for a "
      "separate engine folder.\r\n"
      "Tier: rebuild. No original project exists for this exact style. Start from the starter "
      "the SKILL.md names and make the result match ./skills/neon/reference/frames.jpg (frames of "
      "the demo video): layout, motion beats, palette, typography.\r\n"
      "\r\n"
      "Brief:\r\n"
      "\r\n"
      "Options:\r\n"
      "- aspect: 9:16\r\n"
      "- render: draft\r\n"
      "\r\n"
      "Render mode = draft: this is a fast, cheap preview, not the final cut. Render at most 960 "
      "px on the long side, 24-30 fps, a fast encoder preset (for x264: preset veryfast, CRF 28 "
      "or higher) and skip optional polish (4K, motion blur, mastering passes, extra takes). Keep "
      "the project source intact and say in manifest notes that this is a draft and how to "
      "re-render it at full quality; the user can ask for the final render with a follow-up. The "
      "Resolution option does not apply to a draft.\r\n"
      "\r\n"
      "Verify before you finish (the app re-checks the file afterwards): ffprobe the rendered "
      "file for resolution, frame rate and duration;\r\n"
      "extract a frame near the start, the middle and the end, look at them, and fix clipped "
      "text, empty frames or off-brief visuals first.\r\n"
      "\r\n"
      "Attached files (already in the workspace):\r\n"
      "- clip.mov\r\n";
  ASSERT_TRUE(prompt.ends_with(tail)) << prompt;
  EXPECT_EQ(prompt.find("style-guides"), std::string::npos);
  EXPECT_EQ(prompt.find("Inspect ./"), std::string::npos);

  // The draft paragraph depends on the value and not on the key being present: "final" is still a
  // render option but must not bring it in.
  options.Set("render", "final");
  EXPECT_EQ(SkillInstaller::AssemblePrompt(m, "skills/neon", {}, options, {}, {})
                .find("Render mode = draft"),
            std::string::npos);
}

TEST(SkillInstallerTest, PromptCategoryLines) {
  struct Case {
    SkillCategory Category;
    std::string Line;
  };
  // Each text is searched as one block, so the order of its lines counts too. The odd path
  // "././e/" follows from the skill folder "neon", which has no parent: "." takes the parent's
  // place, and "./" + "." + "/e/" is the result.
  const Case cases[] = {
      {SkillCategory::Image,
       "Use ./.wrenfold/style-guides/Image.md for the build and output checks, with the selected "
       "skill defining the visual design.\r\n"
       "Inspect the installed files before following setup instructions. If the description "
       "mentions an example or template that is absent, build from its documented style and the "
       "brief using the available tools. Preserve the visual system while adapting the subject, "
       "copy and supplied assets to this job.\r\n"
       "Create the requested image in ./output/. Check its subject, framing, typography (if any) "
       "and aspect ratio against the brief and reference.\r\n"
       "Tier: library. Combine the original scenes the SKILL.md lists; change only their content, "
       "theme and order.\r\n"},
      {SkillCategory::Slides,
       "Create the requested deck in ./output/ as PPTX, PDF or HTML according to the brief. Apply "
       "the style across titles, content slides and closing slide, and check legibility and "
       "overflow.\r\n"
       "This style runs on the engine skill \"e\", installed at ././e/ . Its SKILL.md says how; "
       "the "
       "style file named in ./neon/SKILL.md says what it should look like.\r\n"},
  };
  for (const Case& c : cases) {
    SkillManifest m = PromptManifest(c.Category);
    // Tier and base are set in different rows, so each extra line is shown to work without the
    // other.
    if (c.Category == SkillCategory::Image) m.Tier = "library";
    if (c.Category == SkillCategory::Slides) m.Base = "e";
    const std::string prompt = SkillInstaller::AssemblePrompt(m, "neon", {}, {}, {}, {});
    EXPECT_NE(prompt.find(c.Line), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("Inspect ./"), std::string::npos);  // no poster
    EXPECT_EQ(prompt.find("Options:"), std::string::npos);
    // With no options, attachments or notes the text ends at the last input, without a blank line
    // or an empty heading after it.
    EXPECT_TRUE(prompt.ends_with("- Tagline: (not provided - choose a sensible default)\r\n"));
  }
}

}  // namespace
}  // namespace wf
