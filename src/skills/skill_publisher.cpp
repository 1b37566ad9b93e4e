#include "skills/skill_publisher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/scope_guard.h"
#include "base/text/text.h"
#include "skills/feed_zip.h"
#include "skills/skill_errors.h"
#include "skills/skill_manifest_builder.h"
#include "skills/sync_state.h"

namespace wf {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kSkipNames = {"wrenfold.remote.json", ".DS_Store",
                                                        "Thumbs.db", "desktop.ini"};
constexpr std::array<std::string_view, 4> kStoredExtensions = {".webp", ".jpg", ".png", ".woff2"};

stdfs::path FullPath(const stdfs::path& p) {
  stdfs::path full = stdfs::absolute(p).lexically_normal();
  // "/s/" and "/s" name the same folder; keep the form without the empty last part.
  if (!full.has_filename() && full != full.root_path()) full = full.parent_path();
  return full;
}

bool IsRealDirectory(const stdfs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == stdfs::file_type::directory;
}

// The direct subfolders of dir (hidden ones included, links left out), ordinal by full path.
std::vector<stdfs::path> Subfolders(const stdfs::path& dir) {
  std::vector<stdfs::path> folders;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (IsRealDirectory(entry)) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return feed::OrdinalLess(a.native(), b.native());
  });
  return folders;
}

// Every regular file below dir at any depth (links neither listed nor followed), ordinal by full
// path.
std::vector<stdfs::path> FilesBelow(const stdfs::path& dir) {
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    std::error_code ec;
    if (entry.symlink_status(ec).type() == stdfs::file_type::regular) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return feed::OrdinalLess(a.native(), b.native());
  });
  return files;
}

// A file or folder name as a message line can show it: valid UTF-8 stays, every other byte and
// every control character is written as \xHH.
std::string Printable(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t pos = 0;
  while (pos < name.size()) {
    const size_t start = pos;
    char32_t cp = 0;
    const bool valid = text::DecodeUtf8(name, pos, cp);
    if (valid && cp >= 0x20 && cp != 0x7F) {
      out.append(name.substr(start, pos - start));
      continue;
    }
    for (size_t i = start; i < pos; ++i) {
      const auto byte = static_cast<unsigned char>(name[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

constexpr std::string_view kNameRule =
    "name refused by feed clients (ASCII letters, digits, '-', '.' and '_' only)";

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Copies source over target through a temporary file beside it, so a target that is a link is
// replaced rather than written through, and a failed copy leaves the old target.
void CopyOver(const stdfs::path& source, const stdfs::path& target) {
  fs::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.Valid()) ThrowErrno(errno, "open " + source.string());
  const stdfs::path temp = target.parent_path() /
                           ("." + target.filename().string() + "." + crypto::RandomHex(8) + ".tmp");
  fs::UniqueFd out(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.Valid()) ThrowErrno(errno, "open " + temp.string());
  UndoOnFailure removeTemp([&] {
    std::error_code ignored;
    stdfs::remove(temp, ignored);
  });
  std::array<char, 81920> buffer;
  for (;;) {
    const ssize_t n = fs::ReadRetry(in.Get(), buffer.data(), buffer.size());
    if (n < 0) ThrowErrno(errno, "read " + source.string());
    if (n == 0) break;
    if (!fs::WriteAll(out.Get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      ThrowErrno(errno, "write " + temp.string());
    }
  }
  out.Reset();
  stdfs::rename(temp, target);
}

bool NeedsCopy(const stdfs::path& target, uintmax_t sourceSize, const std::string& sourceDigest) {
  std::error_code ec;
  if (stdfs::symlink_status(target, ec).type() != stdfs::file_type::regular) return true;
  const uintmax_t size = stdfs::file_size(target, ec);
  if (ec || size != sourceSize) return true;
  return feed::HashFile(target) != sourceDigest;
}

// Deletes every file below dir not in keep, then every folder left empty, deepest first.
int32_t RemoveStale(const stdfs::path& dir, const std::unordered_set<std::string>& keep) {
  int32_t removed = 0;
  std::vector<stdfs::path> stale;
  std::vector<stdfs::path> folders;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (IsRealDirectory(entry)) {
      folders.push_back(entry.path());
    } else if (!keep.contains(entry.path().native())) {
      stale.push_back(entry.path());
    }
  }
  for (const auto& file : stale) {
    stdfs::remove(file);
    ++removed;
  }
  std::sort(folders.begin(), folders.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const auto& folder : folders) {
    std::error_code ec;
    if (stdfs::is_empty(folder, ec) && !ec) stdfs::remove(folder);
  }
  return removed;
}

// The skills folder and the output folder as full paths, checked not to overlap (the publisher
// deletes what it did not publish under its output folders).
std::pair<stdfs::path, stdfs::path> CheckedFolders(const stdfs::path& skillsDir,
                                                   const stdfs::path& outDir) {
  stdfs::path skills = FullPath(skillsDir);
  stdfs::path out = FullPath(outDir);
  if (fs::IsInside(skills, out)) {
    throw std::invalid_argument("output folder must not be inside the skills folder");
  }
  if (fs::IsInside(out, skills)) {
    throw std::invalid_argument("skills folder must not be inside the output folder");
  }
  if (!stdfs::is_directory(skills)) {
    throw stdfs::filesystem_error("skills folder not found", skills,
                                  std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return {std::move(skills), std::move(out)};
}

// What the style folders add up to besides the catalog's entries.
struct StyleTally {
  OrderedMap<std::string> BaseMap;  // slug -> engine slug, in order of first addition
  bool NeedsOverlayVersion = false;
  std::set<std::string> Slugs;
};

// The manifest of a style folder that may be published, or nullopt with the problem recorded.
std::optional<SkillManifest> PublishableManifest(const stdfs::path& skills,
                                                 const stdfs::path& categoryDir,
                                                 const std::string& category,
                                                 const stdfs::path& styleDir, StyleTally& tally,
                                                 SkillPack::Result& result) {
  const std::string folderName = styleDir.filename().string();
  SkillManifest manifest;
  try {
    manifest = SkillManifestBuilder::Build(styleDir, skills);
  } catch (const SkillFormatError& e) {
    ++result.Problems;
    result.Messages.push_back("skip " + folderName + ": " + e.what());
    return std::nullopt;
  }
  // The sync client ignores a style it cannot store under these names.
  if (!feed::SafeSkillLocation(category, manifest.Slug)) {
    ++result.Problems;
    result.Messages.push_back("skip " + Printable(categoryDir.filename().string()) + "/" +
                              Printable(folderName) + ": " + std::string(kNameRule));
    return std::nullopt;
  }
  // Readers key styles by slug alone and refuse a catalog that lists one twice.
  if (!tally.Slugs.insert(manifest.Slug).second) {
    ++result.Problems;
    result.Messages.push_back("skip " + folderName + ": slug '" + manifest.Slug +
                              "' already published from another category");
    return std::nullopt;
  }
  return manifest;
}

// Copies the style's files that are new or changed under filesDir/category/slug and lists them.
FeedSkill PublishStyleFiles(const SkillManifest& manifest, const std::string& category,
                            const stdfs::path& styleDir, const stdfs::path& filesDir,
                            SkillPack::Result& result) {
  FeedSkill skill{.Slug = manifest.Slug, .Category = category};
  const stdfs::path targetDir = filesDir / category / skill.Slug;
  for (const stdfs::path& file : FilesBelow(styleDir)) {
    const std::string relative = file.lexically_relative(styleDir).generic_string();
    if (SkillPack::IsSkippedName(file.filename().string()) || relative.starts_with('.')) continue;
    // Every client would refuse the file and stay unhealthy for good: leave it out, loudly.
    if (!feed::SafeSkillFile(relative)) {
      ++result.Problems;
      result.Messages.push_back("skip " + category + "/" + skill.Slug + "/" + Printable(relative) +
                                ": " + std::string(kNameRule));
      continue;
    }
    const std::string digest = feed::HashFile(file);
    const uintmax_t size = stdfs::file_size(file);
    const stdfs::path target = targetDir / relative;
    if (NeedsCopy(target, size, digest)) {
      fs::CreateDirectoriesNoFollow(filesDir, target.parent_path().lexically_relative(filesDir));
      CopyOver(file, target);
      ++result.Copied;
    }
    skill.Files.push_back(FeedFile{.Path = relative,
                                   .Sha256 = digest,
                                   .Size = static_cast<int64_t>(size),
                                   .Kind = feed::KindOf(relative)});
  }
  skill.Rev = feed::SkillRev(skill.Files);
  return skill;
}

// Category folders, then their style folders, into the catalog.
void PublishStyles(const stdfs::path& skills, const stdfs::path& filesDir, FeedCatalog& catalog,
                   StyleTally& tally, SkillPack::Result& result) {
  for (const stdfs::path& categoryDir : Subfolders(skills)) {
    const std::string category = text::ToLowerInvariant(categoryDir.filename().string());
    for (const stdfs::path& styleDir : Subfolders(categoryDir)) {
      const std::optional<SkillManifest> manifest =
          PublishableManifest(skills, categoryDir, category, styleDir, tally, result);
      if (!manifest) continue;
      catalog.Skills.push_back(PublishStyleFiles(*manifest, category, styleDir, filesDir, result));
      if (manifest->Base) tally.BaseMap.Set(manifest->Slug, *manifest->Base);
      if (manifest->BaseOverlay || manifest->Hidden || !manifest->Media.Demos.empty()) {
        tally.NeedsOverlayVersion = true;
      }
    }
  }
}

// An engine must be published and have no engine of its own; a style whose engine is not is
// left out.
void DropStylesWithoutEngine(const OrderedMap<std::string>& baseMap, FeedCatalog& catalog,
                             SkillPack::Result& result) {
  for (const auto& entry : baseMap) {
    // Named references rather than a structured binding: lambdas below capture them.
    const std::string& slug = entry.first;
    const std::string& engine = entry.second;
    const bool published = std::any_of(catalog.Skills.begin(), catalog.Skills.end(),
                                       [&](const FeedSkill& s) { return s.Slug == engine; });
    if (published && !baseMap.Contains(engine)) continue;
    std::erase_if(catalog.Skills, [&](const FeedSkill& s) { return s.Slug == slug; });
    ++result.Problems;
    result.Messages.push_back("skip " + slug + ": base skill '" + engine +
                              "' not in feed or has a base itself");
  }
}

// Deletes the style files of earlier runs that the catalog no longer lists; returns the count.
int32_t RemoveUnpublishedFiles(const FeedCatalog& catalog, const stdfs::path& filesDir) {
  std::unordered_set<std::string> keep;
  for (const FeedSkill& skill : catalog.Skills) {
    for (const FeedFile& file : skill.Files)
      keep.insert((filesDir / skill.Category / skill.Slug / file.Path).native());
  }
  return RemoveStale(filesDir, keep);
}

int64_t TotalBytes(const FeedCatalog& catalog) {
  int64_t total = 0;
  for (const FeedSkill& skill : catalog.Skills) {
    for (const FeedFile& file : skill.Files)
      total += file.Size;
  }
  return total;
}

// Writes the catalog named after its revision and deletes every other file beside it; returns the
// revision.
std::string WriteCatalog(const FeedCatalog& catalog, const stdfs::path& catalogDir) {
  const std::string catalogBytes = feed::ToJson(catalog);
  std::string revision = feed::CatalogRevision(catalogBytes);
  const std::string catalogName = revision + ".json";
  for (const stdfs::path& entry : fs::SortedListing(catalogDir)) {
    std::error_code ec;
    if (entry.filename() != catalogName && !stdfs::is_directory(stdfs::symlink_status(entry, ec))) {
      stdfs::remove(entry);
    }
  }
  fs::AtomicReplace(catalogDir / catalogName, catalogBytes);
  return revision;
}

// A file of a bundle: its name below the files folder and its size.
struct BundleItem {
  std::string Name;
  int64_t Size;
};

// Styles by category then slug, their non-video files by path.
std::vector<BundleItem> BundleItems(const FeedCatalog& catalog) {
  std::vector<const FeedSkill*> styles;
  for (const FeedSkill& skill : catalog.Skills)
    styles.push_back(&skill);
  std::stable_sort(styles.begin(), styles.end(), [](const FeedSkill* a, const FeedSkill* b) {
    if (a->Category != b->Category) return feed::OrdinalLess(a->Category, b->Category);
    return feed::OrdinalLess(a->Slug, b->Slug);
  });
  std::vector<BundleItem> items;
  for (const FeedSkill* skill : styles) {
    std::vector<const FeedFile*> files;
    for (const FeedFile& file : skill->Files) {
      if (file.Kind != feed::kKindVideo) files.push_back(&file);
    }
    std::stable_sort(files.begin(), files.end(), [](const FeedFile* a, const FeedFile* b) {
      return feed::OrdinalLess(a->Path, b->Path);
    });
    for (const FeedFile* file : files) {
      items.push_back({skill->Category + "/" + skill->Slug + "/" + file->Path, file->Size});
    }
  }
  return items;
}

// Deals the items into groups of at most the cap (a larger single file gets a group of its own).
std::vector<std::vector<const BundleItem*>> DealIntoGroups(const std::vector<BundleItem>& items) {
  std::vector<std::vector<const BundleItem*>> groups(1);
  int64_t sum = 0;
  for (const BundleItem& item : items) {
    if (sum > 0 && sum + item.Size > SkillPack::kBundleCap) {
      groups.emplace_back();
      sum = 0;
    }
    groups.back().push_back(&item);
    sum += item.Size;
  }
  return groups;
}

// Writes group `i` as bundles/boot-<i>-<digest>.zip through a temporary file.
// Its path goes into `kept`.
FeedBundle WriteBundle(const std::vector<const BundleItem*>& group, size_t i,
                       const stdfs::path& filesDir, const stdfs::path& bundlesDir, time_t entryTime,
                       std::set<std::string>& kept) {
  const stdfs::path temp = bundlesDir / (".boot-" + std::to_string(i) + ".tmp");
  UndoOnFailure removeTemp([&] {
    std::error_code ignored;
    stdfs::remove(temp, ignored);
  });
  std::error_code ignored;
  stdfs::remove(temp, ignored);
  fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) ThrowErrno(errno, "open " + temp.string());
  feed::FeedZipWriter zip(fd.Get(), entryTime);
  for (const BundleItem* item : group) {
    const bool stored = std::any_of(
        kStoredExtensions.begin(), kStoredExtensions.end(),
        [&](std::string_view ext) { return text::EndsWithIgnoreCase(item->Name, ext); });
    zip.AddFile(item->Name, filesDir / item->Name, item->Size,
                stored ? feed::ZipMethod::Stored : feed::ZipMethod::Deflated);
  }
  zip.Finish();
  if (::fchmod(fd.Get(), 0644) != 0) ThrowErrno(errno, "chmod " + temp.string());
  fd.Reset();
  const std::string digest = feed::HashFile(temp);
  const std::string fileName = "boot-" + std::to_string(i) + "-" + digest.substr(0, 12) + ".zip";
  const stdfs::path target = bundlesDir / fileName;
  stdfs::rename(temp, target);
  kept.insert(target.native());
  return FeedBundle{.Name = "bundles/" + fileName,
                    .Sha256 = digest,
                    .Size = static_cast<int64_t>(stdfs::file_size(target))};
}

}  // namespace

bool SkillPack::IsSkippedName(std::string_view name) {
  return std::any_of(kSkipNames.begin(), kSkipNames.end(),
                     [&](std::string_view skip) { return text::EqualsIgnoreCase(name, skip); });
}

std::optional<std::string> SkillPack::RaiseVersion(std::optional<std::string> version,
                                                   std::string_view step) {
  if (!version) return version;
  auto current = feed::ParseVersion(*version);
  auto wanted = feed::ParseVersion(step);
  if (current && wanted && feed::CompareVersions(*current, *wanted) < 0) return std::string(step);
  return version;
}

SkillPack::Result SkillPack::Build(const stdfs::path& skillsDir, const stdfs::path& outDir,
                                   std::optional<std::string> minAppVersion, bool bundles,
                                   const IClock& clock) {
  const auto [skills, out] = CheckedFolders(skillsDir, outDir);
  const stdfs::path filesDir = out / "skills";
  const stdfs::path catalogDir = out / "catalog";
  stdfs::create_directories(filesDir);
  stdfs::create_directories(catalogDir);
  Result result;
  result.OutDir = out.string();

  FeedCatalog catalog;
  StyleTally tally;
  PublishStyles(skills, filesDir, catalog, tally, result);
  DropStylesWithoutEngine(tally.BaseMap, catalog, result);
  if (!tally.BaseMap.empty()) minAppVersion = RaiseVersion(std::move(minAppVersion), kBaseVersion);
  if (tally.NeedsOverlayVersion) {
    minAppVersion = RaiseVersion(std::move(minAppVersion), kOverlayVersion);
  }
  result.Removed = RemoveUnpublishedFiles(catalog, filesDir);
  const std::string revision = WriteCatalog(catalog, catalogDir);

  FeedIndex index;
  index.Schema = feed::kSchema;
  index.Revision = revision;
  index.GeneratedAt = feed::FormatUtcRoundTrip(clock.UtcNow());
  index.SkillCount = static_cast<int32_t>(catalog.Skills.size());
  index.TotalBytes = TotalBytes(catalog);
  index.Catalog = "catalog/" + revision + ".json";
  index.FilesBase = "skills/";
  index.MinAppVersion = std::move(minAppVersion);
  const stdfs::path bundlesDir = out / "bundles";
  if (bundles) {
    index.Bundles = BuildBundles(catalog, filesDir, bundlesDir);
  } else {
    stdfs::remove_all(bundlesDir);
  }

  // The index last: it switches readers to everything written above.
  fs::AtomicReplace(out / "index.json", feed::ToJson(index));
  result.Index = std::move(index);
  return result;
}

std::vector<FeedBundle> SkillPack::BuildBundles(const FeedCatalog& catalog,
                                                const stdfs::path& filesDir,
                                                const stdfs::path& bundlesDir) {
  stdfs::create_directories(bundlesDir);
  const std::vector<BundleItem> items = BundleItems(catalog);
  const std::vector<std::vector<const BundleItem*>> groups = DealIntoGroups(items);
  std::vector<FeedBundle> result;
  std::set<std::string> kept;
  const time_t entryTime = feed::BundleEntryTime();
  for (size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].empty()) continue;
    result.push_back(WriteBundle(groups[i], i, filesDir, bundlesDir, entryTime, kept));
  }

  // Bundles of earlier runs and leftovers of failed ones.
  for (const stdfs::path& entry : fs::SortedListing(bundlesDir)) {
    std::error_code ec;
    if (kept.contains(entry.native()) || stdfs::is_directory(stdfs::symlink_status(entry, ec))) {
      continue;
    }
    stdfs::remove(entry);
  }
  return result;
}

}  // namespace wf
