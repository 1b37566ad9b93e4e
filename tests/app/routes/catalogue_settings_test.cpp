/*
 * Tests the style catalogue and the settings routes at two levels. FilterStyles and Tagged are
 * called directly on manifests built in memory, while the fixture writes styles to a temporary
 * folder, scans them and sends real HTTP requests to a server. The fixture owns the registry, the
 * preferences and the credential store, and the routes work on those same objects. A test can
 * therefore compare an answer with the state the request left behind.
 */
#include <gtest/gtest.h>

#include "app/routes/settings_routes.h"
#include "app/routes/style_routes.h"
#include "app/server/server_fixture.h"
#include "jobs/config/preferences.h"
#include "skills/skill_registry.h"

namespace wf::server::testing {
namespace {

SkillManifest Style(std::string slug, SkillCategory category, std::string title,
                    std::vector<std::string> tags = {},
                    std::optional<std::string> viDescription = {}) {
  SkillManifest s;
  s.Slug = std::move(slug);
  s.Category = category;
  s.Title = std::move(title);
  s.Description = "A style.";
  s.StyleTags = std::move(tags);
  if (viDescription) s.Vi = SkillText{.Description = viDescription};
  return s;
}

TEST(FilterStylesTest, CategoryTagAndFoldedTextFilters) {
  const std::vector<SkillManifest> listed = {
      Style("landing", SkillCategory::Web, "Landing Page", {"Bold"}),
      Style("reel", SkillCategory::Video, "Product Reel", {"bold"}, "Video giới thiệu SẢN PHẨM"),
      Style("poster", SkillCategory::Image, "Poster", {}, "Áp phích ẾCH xanh"),
  };
  // The language stays "en" for all the calls through this helper, so a match in Vietnamese text
  // below does not depend on asking in Vietnamese.
  auto slugs = [&](std::optional<std::string> category, std::optional<std::string> q,
                   std::optional<std::string> tag) {
    std::vector<std::string> out;
    for (const auto& s : FilterStyles(listed, category, q, tag, "en"))
      out.push_back(s.Slug);
    return out;
  };
  using V = std::vector<std::string>;
  // A category may be a name in either case or a number: "2" selects the same style as "video". An
  // unknown name or an empty one filters nothing, so the full list comes back in its order.
  EXPECT_EQ(slugs("video", {}, {}), V{"reel"});
  EXPECT_EQ(slugs("Video", {}, {}), V{"reel"});
  EXPECT_EQ(slugs("2", {}, {}), V{"reel"});
  EXPECT_EQ(slugs("nothing", {}, {}), (V{"landing", "reel", "poster"}));
  EXPECT_EQ(slugs("", {}, {}), (V{"landing", "reel", "poster"}));
  // Tags compare exactly: "Bold" finds landing but not reel, whose tag is "bold".
  EXPECT_EQ(slugs({}, {}, "Bold"), V{"landing"});
  EXPECT_EQ(slugs({}, {}, ""), (V{"landing", "reel", "poster"}));
  EXPECT_EQ(slugs({}, "   ", {}), (V{"landing", "reel", "poster"}));
  EXPECT_EQ(slugs({}, "PAGE", {}), V{"landing"});
  // The text search ignores case beyond ASCII too: the lower-case words find "SẢN PHẨM" in the
  // Vietnamese description of reel.
  EXPECT_EQ(slugs({}, "sản phẩm", {}), V{"reel"});
  EXPECT_EQ(slugs({}, "ếch", {}), V{"poster"});
  EXPECT_EQ(slugs({}, "POS", {}), V{"poster"});  // slug and title
  // The answer is translated and never carries the Vietnamese block.
  const auto vi = FilterStyles(listed, std::nullopt, std::string("ếch"), std::nullopt, "vi");
  ASSERT_EQ(vi.size(), 1u);
  EXPECT_EQ(vi[0].Description, "Áp phích ẾCH xanh");
  EXPECT_FALSE(vi[0].Vi.has_value());
}

TEST(TaggedTest, CopiesPurposesPositionally) {
  SkillManifest style;
  style.Dependencies = {SkillDependency{.Kind = "env", .Name = "FAL_KEY"},
                        SkillDependency{.Kind = "env", .Name = "B"}};
  // The given dependency is named "x" and still lands on FAL_KEY, because entries pair up by index
  // and not by name. Just the purpose is copied; an entry past the end of the shorter list, here
  // B, keeps none.
  const auto tagged =
      Tagged(style, {SkillDependency{.Kind = "env", .Name = "x", .Purpose = "image"}});
  EXPECT_EQ(tagged.Dependencies[0].Purpose, "image");
  EXPECT_EQ(tagged.Dependencies[0].Name, "FAL_KEY");
  EXPECT_FALSE(tagged.Dependencies[1].Purpose.has_value());
  EXPECT_EQ(Tagged(style, {}), style);
}

class CatalogueSettingsTest : public ServerFixture {
 protected:
  void SetUp() override {
    dir_.Write("styles/web/landing/SKILL.md",
               "---\nname: landing\ndescription: A page.\ncategory: Web\n---\n");
    dir_.Write("styles/web/engine/SKILL.md",
               "---\nname: engine\ndescription: Base.\ncategory: Web\nhidden: true\n---\n");
    dir_.Write("styles/web/engine/preview.webp", "webp-bytes");
    dir_.Write("styles/web/landing/notes.txt", "not media");
    // The style files are written before Refresh so that the scan can find them.
    registry_ = std::make_unique<SkillRegistry>(std::vector{dir_.Path() / "styles"});
    registry_->Refresh();
    prefs_ = std::make_unique<SharedPreferences>(dir_.Path() / "prefs/preferences.json",
                                                 Preferences{.Language = "en"});
    // The lookup handed to the store finds nothing for any name, so a key counts as set only once
    // a test has stored it.
    credentials_ = std::make_unique<CredentialStore>(
        dir_.Path() / "cred/credentials.dat",
        [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    // The base set-up comes last, because AddRoutes dereferences the three members made above and
    // they must exist by then.
    ServerFixture::SetUp();
  }
  void AddRoutes(Router& router) override {
    // The language is passed as a function, so the style routes can follow a preference changed
    // while the server runs.
    AddStyleRoutes(router, {.Registry = registry_.get(),
                            .Language = [this] { return prefs_->Language(); },
                            .Version = "1.2.3"});
    AddPreferenceRoutes(router, *prefs_);
    AddCredentialRoutes(router, *credentials_, {"FAL_KEY", "OPENAI_API_KEY"});
  }

  std::unique_ptr<SkillRegistry> registry_;
  std::unique_ptr<SharedPreferences> prefs_;
  std::unique_ptr<CredentialStore> credentials_;
};

TEST_F(CatalogueSettingsTest, HealthStylesAndMedia) {
  auto r = Get("/api/health");
  EXPECT_EQ(r.Status, 200);
  // The count of 2 includes the hidden engine style, although the list below leaves it out.
  EXPECT_EQ(r.Body, R"({"status":"ok","version":"1.2.3","skillsRoot":")" +
                        (dir_.Path() / "styles").string() + R"(","skillCount":2})");
  r = Get("/api/skills");
  EXPECT_NE(r.Body.find(R"("slug":"landing")"), std::string::npos);
  EXPECT_EQ(r.Body.find(R"("slug":"engine")"), std::string::npos);
  EXPECT_EQ(Get("/api/skills/landing").Status, 200);
  EXPECT_EQ(Get("/api/skills/engine").Status, 404);  // hidden
  EXPECT_EQ(Get("/api/skills/nope").Status, 404);
  EXPECT_EQ(Get("/api/categories").Status, 200);

  r = Get("/media/engine/preview.webp", "Range: bytes=0-3\r\n");  // hidden styles keep media
  EXPECT_EQ(r.Status, 206);
  EXPECT_EQ(r.Body, "webp");
  EXPECT_EQ(r.Header("content-type"), "image/webp");
  // Three ways to get 404: the file exists but is no media, the style has no such file, and the
  // encoded path would lead to the real preview of another style.
  EXPECT_EQ(Get("/media/landing/notes.txt").Status, 404);
  EXPECT_EQ(Get("/media/landing/preview.webp").Status, 404);
  EXPECT_EQ(Get("/media/landing/..%2F..%2Fweb%2Fengine%2Fpreview.webp").Status, 404);
}

TEST_F(CatalogueSettingsTest, PreferencesTakeOnlyAValidLanguage) {
  struct Case {
    std::string Body;
    int Status;
    std::string Language;  // after the request
  };
  // The cases run in order against one store, so "vi" from the first must survive the refused ones
  // until the last sets "en". The first also sends agentModels, which must not be taken over.
  const std::vector<Case> cases = {
      {R"({"language":"vi","agentModels":{"codex":"x"}})", 200, "vi"},
      {R"({"language":"fr"})", 400, "vi"},
      {R"({"language":"VI"})", 400, "vi"},
      // Member names are exact: the record's default language must not slip through.
      {R"({"Language":"vi"})", 400, "vi"},
      {R"({"Language":"en"})", 400, "vi"},
      {"{}", 400, "vi"},
      {R"({"language":null})", 400, "vi"},
      {"[]", 400, "vi"},
      {"null", 400, "vi"},
      {"{", 400, "vi"},
      {R"({"language":"en"})", 200, "en"},
  };
  for (const Case& c : cases) {
    const auto r = Exchange(Port(), Req("PUT", "/api/preferences", "", c.Body));
    EXPECT_EQ(r.Status, c.Status) << c.Body;
    EXPECT_EQ(prefs_->Language(), c.Language) << c.Body;
    EXPECT_TRUE(prefs_->Snapshot().AgentModels.empty());
  }
  EXPECT_EQ(Exchange(Port(), Req("PUT", "/api/preferences", "", R"({"language":"fr"})")).Body,
            R"({"error":"language must be vi or en"})");
  // Reading the file afresh shows that the accepted choice was saved and not just held in memory.
  EXPECT_EQ(Preferences::Load(dir_.Path() / "prefs/preferences.json").Language, "en");
  const auto r = Get("/api/preferences");
  EXPECT_NE(r.Body.find("\"language\": \"en\""), std::string::npos) << r.Body;
}

TEST_F(CatalogueSettingsTest, CredentialsAreListedWithoutValues) {
  const std::string json = "Content-Type: application/json\r\n";
  // The member "NAME" is accepted here in another case, unlike "Language" in the preferences. The
  // value is stricter: "fal_key" is refused below.
  auto r = Exchange(Port(), Req("PUT", "/api/credentials", json,
                                R"({"NAME":"FAL_KEY","value":"sk-very-secret"})"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"([{"name":"FAL_KEY","set":true},{"name":"OPENAI_API_KEY","set":false}])");
  EXPECT_EQ(credentials_->Get("FAL_KEY"), "sk-very-secret");
  r = Exchange(Port(), Req("PUT", "/api/credentials", json, R"({"name":"fal_key","value":"x"})"));
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, R"({"error":"credential names are UPPER_SNAKE_CASE"})");
  EXPECT_EQ(Exchange(Port(), Req("PUT", "/api/credentials", "Content-Type: text/plain\r\n",
                                 R"({"name":"FAL_KEY"})"))
                .Status,
            415);
  // An empty value removes the stored key instead of storing an empty one.
  r = Exchange(Port(), Req("PUT", "/api/credentials", json, R"({"name":"FAL_KEY","value":""})"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_FALSE(credentials_->Get("FAL_KEY").has_value());
  EXPECT_EQ(Get("/api/credentials").Body.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace wf::server::testing
