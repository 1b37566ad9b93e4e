/*
 * Runs AppUpdater against a local HTTP server and temporary folders. A check reads the release
 * listing and compares versions; if a download is asked for, it fetches the .sha256 file and the
 * zip, verifies, unpacks and records the result in ready.json for the start-up hook to install.
 * Publish puts a matching archive, digest and listing on the server, and Make builds an updater on
 * the fixture's client, clock and folders. A second updater over the same folders plays a
 * restarted program. The tests without the fixture cover the version, digest, listing and
 * extraction rules alone.
 */
#include "jobs/installers/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "support/archive_builder.h"
#include "support/http_test_server.h"
#include "updater_test_support.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;
using test::TestRequest;
using test::TestResponse;
using testing::ArchiveItem;
using testing::ArchiveKind;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One entry of a listing's asset array. The size is kept as JSON text so that a test can leave it
// out or choose its exact form.
struct Asset {
  std::string Name;
  std::string Url;
  std::optional<std::string> SizeJson;  // as written; nullopt: no member
};

// Writes the listing members that the updater reads. The default notes and page come back as Notes
// and Url in the status, which several tests compare.
std::string ListingJson(const std::string& tag, const std::vector<Asset>& assets,
                        const std::string& notes = "Fixes.",
                        const std::string& page = "https://example.test/r") {
  json::Writer w;
  w.StartObject();
  w.Name("tag_name");
  w.String(tag);
  w.Name("body");
  w.String(notes);
  w.Name("html_url");
  w.String(page);
  w.Name("assets");
  w.StartArray();
  for (const Asset& a : assets) {
    w.StartObject();
    w.Name("name");
    w.String(a.Name);
    w.Name("browser_download_url");
    w.String(a.Url);
    if (a.SizeJson) {
      w.Name("size");
      // Goes in without quotes, so the text "90" becomes the JSON number 90.
      w.RawValue(*a.SizeJson);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Only the app folder is created. The updates folder is left missing, so a check that is refused
  // can be seen to have created nothing there.
  UpdaterTest() { stdfs::create_directories(paths.BaseFolder); }

  // Without a feed the updater asks the test server; a given feed is passed on as it stands, so
  // "off" and blanks reach the updater itself. The server speaks plain http, which is why loopback
  // is allowed by default. The updater keeps pointers to the fixture's client and clock and must
  // not outlive the fixture.
  std::unique_ptr<AppUpdater> Make(std::string version = "1.0.0",
                                   std::optional<std::string> feed = std::nullopt,
                                   bool loopback = true) {
    return std::make_unique<AppUpdater>(
        UpdaterOptions{.CurrentVersion = std::move(version),
                       .FeedUrl = feed ? *feed : server.Url("/releases/latest"),
                       .Paths = paths,
                       .Http = &client,
                       .AllowLoopbackHttp = loopback,
                       .Host = {.Environment = std::make_shared<EnvironmentSnapshot>(),
                                .ExecutablePath = paths.BaseFolder / "wrenfold"},
                       .Clock = &clock});
  }

  // Publishes release `tag` with an archive of `items`; the digest file says `digest` (the
  // archive's own by default). Returns the archive's bytes.
  std::string Publish(const std::string& tag, const std::vector<ArchiveItem>& items,
                      std::optional<std::string> digest = std::nullopt) {
    // The archive's name is built from the version, not from the tag: "v2.0.0" gives "2.0.0"
    // first. The updater has to arrive at the same name to find the asset.
    const std::string version = VersionFromTag(tag);
    const std::string name = ReleaseArchiveName(version);
    // Kept beside the updates folder, not in it, so UpdatesFolders does not see the published
    // archive.
    const stdfs::path file = dir / ("published-" + name);
    testing::WriteArchive(file, ArchiveKind::Zip, items);
    const std::string bytes = testing::ReadText(file);
    server.ServeStatic("/dl/" + name, {.Body = bytes, .Ranges = true});
    // Hash, two blanks and file name, the line that sha256sum prints. A test that passes its own
    // digest gets a well-formed file that does not match the archive.
    server.ServeStatic("/dl/" + name + ".sha256",
                       {.Body = digest.value_or(crypto::Sha256Hex(bytes)) + "  " + name + "\n"});
    // The listing is published last, when both files it points to can already be fetched. The
    // archive's size is the real one; the 90 given for the digest file is nominal and need not
    // match its body.
    PublishListing(
        ListingJson(tag, {{name, server.Url("/dl/" + name), std::to_string(bytes.size())},
                          {name + ".sha256", server.Url("/dl/" + name + ".sha256"), "90"}}));
    return bytes;
  }

  // Publishing again replaces the earlier answer, which the table loops rely on. The handler keeps
  // its own copies of body and status because it is called after this function has returned.
  void PublishListing(std::string body, int status = 200) {
    server.Handle("/releases/latest", [body, status](const TestRequest&) {
      return TestResponse{.Status = status, .Body = body};
    });
  }

  // Records the state at every Changed.
  void Watch(AppUpdater& updater) {
    // The callback holds references to the fixture and the updater, so both must live as long as
    // notifications can arrive. The lock covers the vector, which States copies under the same
    // lock.
    updater.Subscribe([this, &updater] {
      std::lock_guard lock(statesMu);
      states.push_back(updater.Status().State);
    });
  }
  std::vector<std::string> States() {
    std::lock_guard lock(statesMu);
    return states;
  }

  // A missing root gives an empty list, where iterating it would throw. Plain files are left out.
  // The order of a directory iterator is unspecified, so the tests expect at most one name here.
  std::vector<std::string> UpdatesFolders() const {
    std::vector<std::string> out;
    if (!stdfs::exists(paths.UpdatesRoot)) return out;
    for (const auto& e : stdfs::directory_iterator(paths.UpdatesRoot))
      if (e.is_directory()) out.push_back(e.path().filename().string());
    return out;
  }

  // Declared before paths, whose two folders are computed from it during initialisation.
  testing::TempDir dir;
  InstallPaths paths{.BaseFolder = dir / "app", .UpdatesRoot = dir / "updates"};
  test::HttpTestServer server;
  http::HttpClient client{{.ConnectTimeout = std::chrono::seconds(5),
                           .RequestTimeout = std::chrono::seconds(20),
                           .TimeoutCovers = http::TimeoutScope::UntilHeaders,
                           .AutomaticDecoding = false}};
  // Time stands still at this instant, so the listing test can compare CheckedAt with a fixed
  // text.
  ManualClock clock{DateTimeOffset::FromUnixSeconds(1'767'225'600)};
  std::mutex statesMu;
  std::vector<std::string> states;  // guarded by statesMu
};

// Parts compare as numbers, so 1.10 is newer than 1.9.9. Blanks around the text, a leading v of
// either case and a suffix such as "-beta" do not count. A part that is absent ranks below 0,
// which makes 1.2.0 newer than 1.2. Texts that cannot be read as a version are never newer, and
// nothing is newer than them: "release-1", five parts as in 1.2.0.0.1, or 99999999999, which
// exceeds 32 bits.
TEST(UpdateCheckerTest, ComparesVersionTexts) {
  struct Case {
    std::string A, B;
    bool Newer;
  } cases[] = {
      {"1.2.0", "v1.2.0", false},    {"1.2.0", "1.2.1-beta", true},
      {"1.2.0", "release-1", false}, {"1.2", "1.2.0", true},
      {"1.2.0", "1.2", false},       {"1", "1.0.1", true},
      {" v1.9.9 ", "V1.10", true},   {"1.2.0", "1.2.0.1", true},
      {"1.2.0", "1.2.0.0.1", false}, {"1.2.0", "99999999999.0", false},
      {"garbage", "2.0", false},     {"2.0", "1.9", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UpdateChecker::IsNewer(c.A, c.B), c.Newer) << c.A << " < " << c.B;
  // With no known latest version there is nothing newer.
  EXPECT_FALSE(AppUpdater::IsNewer("1.0", std::nullopt));
  // More than one leading v is dropped.
  EXPECT_TRUE(AppUpdater::IsNewer("1.0", "vv1.1"));
}

TEST(UpdateReleaseTest, DigestFileAndListingRules) {
  const std::string hex(64, 'a');
  EXPECT_EQ(ParseDigestFile(hex + "  Wrenfold-linux-x64-1.2.0.zip\n"), hex);
  // Line breaks before the hash are skipped and upper-case digits come back in lower case, so a
  // later comparison with a computed hash can be exact.
  EXPECT_EQ(ParseDigestFile("\r\n" + std::string(64, 'F')), std::string(64, 'f'));
  // One digit short, one too many, a letter outside a to f, and nothing at all: exactly 64 hex
  // digits are accepted.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    EXPECT_EQ(ParseDigestFile(bad), std::nullopt) << bad;
  }

  // Sizes are read leniently here: 1.5 becomes 0 and null is accepted. A size given as a string is
  // an error instead, as FailedChecksSayWhy shows. Asset "b" has no address and still does not
  // make the listing invalid.
  const ReleaseListing listing = ParseReleaseListing(
      R"({"tag_name":"v2.0.0","assets":[{"name":"a","browser_download_url":"https://x/1","size":5},
          {"name":"a","browser_download_url":"https://x/2","size":1.5},{"name":"b","size":null}],
          "html_url":7})");
  ASSERT_NE(listing.Find("a"), nullptr);
  EXPECT_EQ(listing.Find("a")->Url, "https://x/2") << "the last of a name wins";
  EXPECT_EQ(listing.Find("a")->Size, 0) << "not a whole number";
  EXPECT_EQ(listing.Body, std::nullopt);
  EXPECT_EQ(listing.HtmlUrl, std::nullopt) << "another JSON type counts as missing";

  // The version becomes the name of a folder under the updates root, so it has to be one plain
  // path component. Blanks, dots and hyphens inside it are fine.
  for (std::string_view version : {"2.0.0", "2.0.0-rc.1", "2.0.0 beta"})
    EXPECT_TRUE(IsSafeVersionFolder(version)) << version;
  // Refused are the empty name, the two dot names, both kinds of slash and a line break.
  // "2.0.0-x/../../evil" would otherwise lead out of the updates folder.
  for (std::string_view version : {"", ".", "..", "2.0.0-x/../../evil", "a\\b", "a\nb"})
    EXPECT_FALSE(IsSafeVersionFolder(version)) << version;
}

TEST(UpdateReleaseTest, ExtractionLimits) {
  testing::TempDir dir;
  // Builds n entries with different names and no content, so only their number can exceed a limit.
  auto many = [](int n) {
    std::vector<ArchiveItem> items;
    for (int i = 0; i < n; ++i)
      items.push_back({.Name = "f" + std::to_string(i)});
    return items;
  };
  // The first two rows sit on both sides of the limit: 2000 entries pass and 2001 do not. A
  // climbing path and a symbolic link are refused with the same message, which ends in the name of
  // the entry.
  struct Case {
    std::string Name;
    std::vector<ArchiveItem> Items;
    std::optional<std::string> Error;
  } cases[] = {
      {"2000 entries", many(2000), std::nullopt},
      {"2001 entries", many(2001), "release zip exceeds the limits"},
      {"climbing out",
       {{.Name = "ok.txt", .Content = "x"}, {.Name = "../x.so", .Content = "x"}},
       "release zip contains an unsafe path: ../x.so"},
      {"link",
       {{.Name = "l", .Type = AE_IFLNK, .LinkTarget = "/etc/passwd"}},
       "release zip contains an unsafe path: l"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const stdfs::path zip = dir / (std::to_string(n) + ".zip");
    // The increment comes with the second use, so archive and target folder share a number and
    // each case unpacks into a folder of its own.
    const stdfs::path target = dir / std::to_string(n++);
    testing::WriteArchive(zip, ArchiveKind::Zip, c.Items);
    // Stays empty when extraction succeeds. Only ReleaseError is turned into a text; any other
    // exception fails the test.
    std::optional<std::string> error;
    try {
      ExtractRelease(zip, target);
    } catch (const ReleaseError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.Error) << c.Name;
    // From a target such as dir/2 the entry "../x.so" would land exactly here.
    EXPECT_FALSE(stdfs::exists(dir / "x.so")) << c.Name;
  }
  // Declared sizes over 1 GiB are refused before anything is written.
  const stdfs::path big = dir / "big.zip";
  testing::WriteArchive(big, ArchiveKind::Zip,
                        {{.Name = "a", .Content = "1"}, {.Name = "b", .Content = "2"}});
  // 0x80000000 bytes are 2 GiB, twice the limit, while the real contents are one byte each. Only a
  // check of the declared sizes can refuse this archive.
  testing::DeclareZipSizes(big, 0x80000000u);
  EXPECT_THROW(ExtractRelease(big, dir / "big"), ReleaseError);
  EXPECT_FALSE(stdfs::exists(dir / "big/a"));
}

TEST_F(UpdaterTest, FeedOffNeverAsks) {
  // "off" disables the updater as a whole: even a check that asks for a download returns the idle
  // status, without a request, a notification or a check time.
  auto updater = Make("1.0.0", "off");
  Watch(*updater);
  EXPECT_FALSE(updater->Enabled());
  const UpdateStatus status = updater->Check(true);
  EXPECT_EQ(status.State, "idle");
  EXPECT_EQ(status.CheckedAt, std::nullopt);
  EXPECT_THAT(server.Requests(), IsEmpty());
  EXPECT_THAT(States(), IsEmpty());
  // A blank feed is not the same as "off"; it falls back to the built-in address.
  EXPECT_EQ(Make("1.0.0", "  ")->FeedUrl(), kDefaultUpdateFeed);
}

TEST_F(UpdaterTest, ListingDecidesBetweenCurrentAndAvailable) {
  struct Case {
    std::string Current, Tag, State;
  } cases[] = {
      {"1.2.0", "v1.2.0", "current"},
      {"1.2.0", "1.2.1-beta", "available"},
      {"1.2.0", "release-1", "current"},
      {"1.2", "1.2.0", "available"},
  };
  for (const Case& c : cases) {
    // A listing without assets is enough here, because assets are looked up only when a download
    // is asked for. The same listing makes Check(true) fail in the next test.
    PublishListing(ListingJson(c.Tag, {}));
    auto updater = Make(c.Current);
    const UpdateStatus status = updater->Check(false);
    EXPECT_EQ(status.State, c.State) << c.Tag;
    EXPECT_EQ(status.Latest, VersionFromTag(c.Tag));
    EXPECT_EQ(status.Notes, "Fixes.");
    EXPECT_EQ(status.Url, "https://example.test/r");
    EXPECT_EQ(status.CheckedAt, "2026-01-01T00:00:00.0000000Z");
    EXPECT_FALSE(status.Ready);
    EXPECT_EQ(status.Blocker, std::nullopt);
  }
  // The first request came from the first row, whose running version is 1.2.0; that is the version
  // in the User-Agent.
  const TestRequest request = server.RequestsFor("/releases/latest").at(0);
  EXPECT_EQ(request.Headers.Get("User-Agent"), "Wrenfold/1.2.0");
  EXPECT_EQ(request.Headers.Get("Accept"), "application/vnd.github+json");
  EXPECT_THAT(UpdatesFolders(), IsEmpty()) << "nothing is downloaded without being asked";
}

// The rows follow a check from the HTTP status through the shape of the listing to the assets,
// their addresses and the digest file. The last row has no assets either, yet its error is about
// the version, so the version is judged before the assets are looked up.
TEST_F(UpdaterTest, FailedChecksSayWhy) {
  const std::string name = ReleaseArchiveName("2.0.0");
  const std::string archive = server.Url("/dl/" + name);
  const std::string digest = server.Url("/dl/" + name + ".sha256");
  // One digit short of a hash. Only the row whose listing is otherwise in order gets far enough to
  // read it.
  server.ServeStatic("/dl/" + name + ".sha256", {.Body = std::string(63, 'a')});
  struct Case {
    std::string Listing;
    int Status;
    std::string Error;  // a prefix
  } cases[] = {
      {"{}", 503, "release check: HTTP 503"},
      {"not json", 200, ""},
      {"[]", 200, "the release listing is not a JSON object"},
      {R"({"tag_name":2})", 200, "release has no tag_name"},
      {R"({"tag_name":"v2.0.0","assets":[1]})", 200,
       "the release listing has an asset that is not an object"},
      {R"({"tag_name":"v2.0.0","assets":[{"name":"x","size":"5"}]})", 200,
       "the release listing has an asset size that is not a number"},
      {ListingJson("v2.0.0", {}), 200, "release v2.0.0 has no " + name},
      {ListingJson("v2.0.0", {{name, archive, "1"}}), 200,
       "release v2.0.0 has no " + name + ".sha256; not installing an unverified download"},
      {ListingJson("v2.0.0",
                   {{name, "http://example.test/a.zip", "1"}, {name + ".sha256", digest, "1"}}),
       200, "download URL is not https"},
      {ListingJson("v2.0.0", {{name, archive, "1"}, {name + ".sha256", "ftp://x/y", "1"}}), 200,
       "download URL is not https"},
      {ListingJson("v2.0.0", {{name, archive, "1"}, {name + ".sha256", digest, "1"}}), 200,
       "the .sha256 file is not a SHA-256 hash"},
      {ListingJson("2.0.0-x/../../evil", {}), 200,
       "release 2.0.0-x/../../evil has a version that cannot"},
  };
  for (const Case& c : cases) {
    PublishListing(c.Listing, c.Status);
    // A new updater for each row, so that no status carries over from the row before.
    auto updater = Make();
    const UpdateStatus status = updater->Check(true);
    EXPECT_EQ(status.State, "error") << c.Listing;
    ASSERT_TRUE(status.Error) << c.Listing;
    // The empty prefix of the "not json" row matches any text, so that row asks only for some
    // message, and the next check makes sure it is not empty.
    EXPECT_THAT(*status.Error, StartsWith(c.Error)) << c.Listing;
    EXPECT_FALSE(status.Error->empty()) << c.Listing;
    EXPECT_TRUE(status.CheckedAt) << c.Listing;
  }
  EXPECT_THAT(UpdatesFolders(), IsEmpty()) << "refused before anything is written";
  // The digest file is read before the archive is requested: even the row with the malformed hash
  // leads to no download of the zip.
  EXPECT_THAT(server.RequestsFor("/dl/" + name), IsEmpty());
}

// The feed is the test server's own plain http address. With the loopback option off it is refused
// before any request goes out.
TEST_F(UpdaterTest, HttpsOnlyUnlessTheTestOptionAllowsLoopback) {
  PublishListing(ListingJson("2.0.0", {}));
  const UpdateStatus status = Make("1.0.0", std::nullopt, /*loopback=*/false)->Check(false);
  EXPECT_EQ(status.State, "error");
  EXPECT_EQ(status.Error, "release check: the feed address is not https");
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST_F(UpdaterTest, DownloadsVerifiesAndStagesTheRelease) {
  // This older staging has no ready.json, so the updater starts with nothing to offer and merely
  // finds a folder to clear away later.
  testing::WriteText(paths.UpdatesRoot / "1.5.0/files/wrenfold", "an older staging");
  testing::WriteText(paths.UpdatesRoot / "notes.txt", "a file stays");
  // Random bytes hardly compress, so the archive stays near 5 MB and the download is long enough
  // to report progress more than once.
  const std::string payload = crypto::RandomBytes(5'000'000);
  const std::string bytes =
      Publish("v2.0.0", {{.Name = "wrenfold", .Content = "program 2", .Perm = 0644},
                         {.Name = "lib/", .Type = AE_IFDIR},
                         {.Name = "lib/payload.bin", .Content = payload}});
  auto updater = Make();
  Watch(*updater);

  const UpdateStatus status = updater->Check(true);
  EXPECT_EQ(status.State, "ready") << status.Error.value_or("");
  EXPECT_TRUE(status.Ready);
  EXPECT_EQ(status.Latest, "2.0.0");
  EXPECT_EQ(status.Error, std::nullopt);
  // Both counters end at the size of the archive as served, not at the size of the unpacked files.
  EXPECT_EQ(status.Received, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(status.Total, static_cast<int64_t>(bytes.size()));

  const stdfs::path files = paths.UpdatesRoot / "2.0.0/files";
  EXPECT_EQ(ReadyFile::Read(paths.UpdatesRoot), (UpdateReady{.Version = "2.0.0",
                                                             .Notes = "Fixes.",
                                                             .Url = "https://example.test/r",
                                                             .Dir = files.string()}));
  EXPECT_EQ(testing::ReadText(files / "wrenfold"), "program 2");
  // Compared as a bool, so a failure prints true or false instead of two texts of 5 MB.
  EXPECT_EQ(testing::ReadText(files / "lib/payload.bin") == payload, true);
  // The archive gives the program mode 0644. Staging has to add the execute bit, or the new copy
  // could not be started after the swap.
  EXPECT_NE(stdfs::status(files / "wrenfold").permissions() & stdfs::perms::owner_exec,
            stdfs::perms::none)
      << "the program is left startable";
  // The zip is deleted once unpacked; only the files folder is needed from here on.
  EXPECT_FALSE(stdfs::exists(paths.UpdatesRoot / "2.0.0" / ReleaseArchiveName("2.0.0")));
  EXPECT_THAT(UpdatesFolders(), ElementsAre("2.0.0")) << "older stagings are deleted";
  EXPECT_TRUE(stdfs::exists(paths.UpdatesRoot / "notes.txt"));

  const auto seen = States();
  EXPECT_EQ(seen.front(), "checking");
  EXPECT_EQ(seen.back(), "ready");
  EXPECT_GE(std::count(seen.begin(), seen.end(), "downloading"), 2) << "progress on the way";
  EXPECT_THAT(seen, Contains("verifying"));

  // The next check finds the release already staged and downloads nothing.
  const size_t downloads = server.RequestsFor("/dl/" + ReleaseArchiveName("2.0.0")).size();
  // This check still asks for the listing, but it recognises 2.0.0 as staged and goes straight to
  // "ready".
  EXPECT_EQ(updater->Check(true).State, "ready");
  EXPECT_EQ(server.RequestsFor("/dl/" + ReleaseArchiveName("2.0.0")).size(), downloads);

  // A restart finds it again.
  const UpdateStatus restored = Make()->Status();
  EXPECT_EQ(restored.State, "ready");
  EXPECT_EQ(restored.Latest, "2.0.0");
  EXPECT_EQ(restored.Notes, "Fixes.");
  EXPECT_EQ(restored.Url, "https://example.test/r");
  EXPECT_EQ(Make("2.0.0")->Status().State, "idle") << "not newer than the running version";
}

TEST_F(UpdaterTest, DigestMismatchDiscardsTheDownload) {
  // 12 + 52 makes 64 valid hex digits, so the digest file parses and only the comparison can fail.
  // The message shows the first 12 digits of each hash, hence the row of b.
  const std::string wrong = std::string(12, 'b') + std::string(52, '0');
  const std::string bytes = Publish("v2.0.0", {{.Name = "wrenfold", .Content = "x"}}, wrong);
  const UpdateStatus status = Make()->Check(true);
  EXPECT_EQ(status.State, "error");
  EXPECT_EQ(status.Error, "SHA-256 mismatch (got " + crypto::Sha256Hex(bytes).substr(0, 12) +
                              "\u2026, release says bbbbbbbbbbbb\u2026); download discarded");
  // The version folder goes along with the archive, so nothing unverified stays on disk.
  EXPECT_THAT(UpdatesFolders(), IsEmpty());
  EXPECT_EQ(ReadyFile::Read(paths.UpdatesRoot), std::nullopt);
}

TEST_F(UpdaterTest, AStagedUpdateStaysOfferedWhenALaterCheckFails) {
  Publish("v1.5.0", {{.Name = "wrenfold", .Content = "program 1.5"}});
  auto updater = Make();
  ASSERT_EQ(updater->Check(true).State, "ready");

  // The first case fails at the listing. The second gets past the digest check, since Publish
  // hashes the archive it serves, and fails only when the unpacked files turn out to have no
  // program.
  struct Case {
    std::string Label;
    std::function<void()> Setup;
    std::string Error;
  } cases[] = {
      {"listing down", [&] { PublishListing("", 503); }, "release check: HTTP 503"},
      {"archive without the program",
       [&] { Publish("v2.0.0", {{.Name = "readme.txt", .Content = "x"}}); },
       "the release zip has no wrenfold"},
  };
  for (const Case& c : cases) {
    c.Setup();
    const UpdateStatus status = updater->Check(true);
    EXPECT_EQ(status.State, "ready") << c.Label;
    // The error is reported beside the "ready" state, not in place of it, so the staged update can
    // still be applied.
    EXPECT_EQ(status.Error, c.Error) << c.Label;
    EXPECT_EQ(status.Latest, "1.5.0") << c.Label << ": the staged update's version";
    // The half-built 2.0.0 folder is removed, and the older staging is not given up until a newer
    // one is complete.
    EXPECT_THAT(UpdatesFolders(), ElementsAre("1.5.0")) << c.Label;
  }
}

TEST_F(UpdaterTest, OneCheckAtATimeAndCancellation) {
  // The delay keeps the first check in "checking" for 400 ms, long enough for the second call to
  // meet it there.
  server.Handle("/releases/latest", [body = ListingJson("2.0.0", {})](const TestRequest&) {
    return TestResponse{.Body = body, .Delay = std::chrono::milliseconds(400)};
  });
  auto updater = Make();
  UpdateStatus first;
  std::jthread worker([&] { first = updater->Check(false); });
  // Without this wait the second check could start before the first and become the real one.
  while (updater->Status().State != "checking")
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(updater->Check(false).State, "checking") << "the second check answers at once";
  // The worker writes first, so it may be read only after the join.
  worker.join();
  EXPECT_EQ(first.State, "available");
  // The second call sent no request of its own.
  EXPECT_EQ(server.RequestsFor("/releases/latest").size(), 1u);

  std::stop_source stop;
  std::jthread canceller([&] {
    while (updater->Status().State != "checking")
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The stop arrives from another thread while Check is waiting for the delayed answer, so
    // cancelling has to interrupt a request in progress.
    stop.request_stop();
  });
  // "available" is not "checking": the canceller waits for the check below to start.
  EXPECT_THROW(updater->Check(false, stop.get_token()), UpdateCancelled);
  // Cancelling leaves the updater idle: no error is shown, and the "available" of the earlier
  // check is not restored.
  EXPECT_EQ(updater->Status().State, "idle");
}

TEST_F(UpdaterTest, AnUndoneReleaseIsShownWithItsReasonAndNotFetchedAgainOnItsOwn) {
  testing::WriteText(
      paths.UpdatesRoot / "undone.json",
      R"x({"version": "2.0.0", "reason": "the new version ended at once (exit code 127)"})x");
  auto updater = Make();
  // The undo record is visible without a check, as the version, a colon and the reason.
  EXPECT_EQ(updater->Status().Undone, "2.0.0: the new version ended at once (exit code 127)");
  Publish("v2.0.0", {{.Name = "wrenfold", .Content = "program 2", .Perm = 0755}});
  // Although a download is asked for, the check stops at "available". Fetching 2.0.0 again would
  // lead to the same failed start and another undo.
  EXPECT_EQ(updater->Check(true).State, "available");
  EXPECT_THAT(UpdatesFolders(), IsEmpty());

  // A later release is fetched as usual; an undone version no newer than this one is not shown.
  Publish("v2.0.1", {{.Name = "wrenfold", .Content = "program 2.0.1", .Perm = 0755}});
  EXPECT_EQ(updater->Check(true).State, "ready");
  EXPECT_EQ(Make("2.0.0")->Status().Undone, std::nullopt);
}

TEST_F(UpdaterTest, AppliesTheStagedReleaseAndRestartsTheNewCopy) {
  // The running program is the stand-in too, so its restart can be seen.
  const std::string program = testing::ReadText(testing::StandInProgram());
  stdfs::create_directories(paths.BaseFolder);
  stdfs::copy_file(testing::StandInProgram(), paths.BaseFolder / "wrenfold");
  testing::WriteText(paths.BaseFolder / "data/keep.txt", "data 1");
  auto updater = Make();
  // With nothing staged the call returns its reason and starts no program.
  EXPECT_EQ(updater->ApplyAndRestart({"serve"}), "no downloaded update");

  // The extra byte behind the executable does not keep it from running, but it tells the new
  // program from the old one when the contents are compared.
  Publish("v2.0.0", {{.Name = "wrenfold", .Content = program + "2", .Perm = 0755},
                     {.Name = "data/keep.txt", .Content = "data 2"}});
  ASSERT_EQ(updater->Check(true).State, "ready");
  EXPECT_EQ(updater->ApplyAndRestart({"serve", "--port", "8080"}), std::nullopt);

  // The program starts again and leaves the swap to its start-up hook.
  const auto start = testing::WaitForStart(paths.BaseFolder);
  ASSERT_TRUE(start);
  // The marker carries this process's pid, so the restarted program knows which process to wait
  // for before it swaps files.
  EXPECT_THAT(start->Args,
              ElementsAre("serve", "--port", "8080", "--after-update", std::to_string(::getpid())));
  EXPECT_EQ(start->Cwd, paths.BaseFolder.string());
  EXPECT_EQ(start->Sid, start->Pid);
  EXPECT_EQ(start->ParentDeathSignal, 0);
  // The old contents show that ApplyAndRestart itself replaces nothing. The staged update stays
  // recorded for the hook.
  EXPECT_EQ(testing::ReadText(paths.BaseFolder / "data/keep.txt"), "data 1");
  EXPECT_TRUE(ReadyFile::Read(paths.UpdatesRoot));
  // The report of the first start has to go, or it could be taken for that of the next one.
  stdfs::remove(paths.BaseFolder / "started.json");

  // That hook: the swap, the new copy's start, its claim of the trial.
  testing::WriteText(paths.BaseFolder / "stand-in.txt",
                     "confirm " + paths.UpdatesRoot.string() + " 2.0.0");
  // True means that the new copy has been started and has claimed its trial. The backups are
  // deleted only then, which is why the .old files and the journal are gone below.
  EXPECT_TRUE(RunUpdateStartup({.CurrentVersion = "1.0.0",
                                .Paths = paths,
                                .Arguments = start->Args,
                                .Host = {.Environment = std::make_shared<EnvironmentSnapshot>(),
                                         .ExecutablePath = paths.BaseFolder / "wrenfold"}}));
  EXPECT_EQ(testing::ReadText(paths.BaseFolder / "wrenfold"), program + "2");
  EXPECT_EQ(testing::ReadText(paths.BaseFolder / "data/keep.txt"), "data 2");
  EXPECT_EQ(ReadyFile::Read(paths.UpdatesRoot), std::nullopt);
  EXPECT_THAT(UpdatesFolders(), IsEmpty());
  EXPECT_FALSE(stdfs::exists(paths.BaseFolder / "wrenfold.old"));
  EXPECT_FALSE(stdfs::exists(paths.BaseFolder / "data/keep.txt.old"));
  EXPECT_FALSE(stdfs::exists(paths.Journal()));

  // A blocked installation applies nothing.
  auto blocked = std::make_unique<AppUpdater>(UpdaterOptions{
      .CurrentVersion = "1.0.0",
      .Paths = paths,
      .Http = &client,
      .Host = {.Environment = std::make_shared<EnvironmentSnapshot>(
                   std::vector<EnvironmentSnapshot::Variable>{{"WRENFOLD_NO_AUTOUPDATE", "1"}}),
               .ExecutablePath = paths.BaseFolder / "wrenfold"}});
  // The same reason is returned here and shown in the status, so a caller can tell in advance that
  // applying would be refused.
  EXPECT_EQ(blocked->ApplyAndRestart({}), "disabled by WRENFOLD_NO_AUTOUPDATE");
  EXPECT_EQ(blocked->Status().Blocker, "disabled by WRENFOLD_NO_AUTOUPDATE");
}

}  // namespace
}  // namespace wf
