// A style registry refresh over 1,000 generated style folders: every refresh reads each SKILL.md
// and its side files again, builds the manifests, sorts them and hashes their JSON form.
// Throughput is reported as styles per second (items_per_second).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "skills/skill_registry.h"

namespace {

namespace stdfs = std::filesystem;

constexpr int kStyles = 1000;

void Write(const stdfs::path& file, const std::string& content) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// A skills root shaped like a real library: four categories, bodies with all four sections,
// some posters, preview videos, demos, translations and scripts.
class GeneratedLibrary {
 public:
  GeneratedLibrary() {
    std::string pattern = (stdfs::temp_directory_path() / "wf-bench-skills-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const char* categories[] = {"Web", "Image", "Video", "Slides"};
    for (int i = 0; i < kStyles; ++i) {
      const std::string category = categories[i % 4];
      const std::string slug = "style-" + std::to_string(i);
      std::string folder = category;
      for (char& c : folder)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const stdfs::path dir = root_ / folder / slug;
      Write(dir / "SKILL.md",
            "---\nname: " + slug + "\ndescription: A calm, editorial style number " +
                std::to_string(i) + " for landing pages and investor decks.\ncategory: " +
                category + "\nurl: https://example.com/" + slug + "\naccess: free\n---\n# Style " +
                std::to_string(kStyles - i) +
                "\n\nSome words for the agent about the look and the build.\n\n"
                "Prepare before running:\n- Company name\n- Logo (optional)\n"
                "- A longer description of the product, its audience and its tone of voice\n\n"
                "Dependencies:\n- Node.js 18 or newer\n- FFmpeg with ffprobe\n"
                "- FAL_KEY for image generation (optional)\n\n"
                "Good fit:\n- Launches\n- Portfolios\n\nNot for:\n- Dashboards\n\n"
                "Run ./scripts/build.sh to render.\n");
      if (i % 2 == 0) Write(dir / "preview.webp", "webp");
      if (i % 3 == 0) Write(dir / "preview.mp4", std::string(2048, 'v'));
      if (i % 5 == 0) Write(dir / "demo-1.mp4", "mp4");
      if (i % 4 == 0) Write(dir / "skill.vi.json", R"({"description": "Mo ta", "inputs": []})");
      if (i % 7 == 0) Write(dir / "scripts/build.sh", "#!/bin/sh\n");
      if (i % 11 == 0) Write(dir / "meta.json", R"({"preview_video_url": "https://x"})");
    }
  }
  ~GeneratedLibrary() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  const stdfs::path& Root() const { return root_; }

 private:
  stdfs::path root_;
};

void BM_RegistryRefresh(benchmark::State& state) {
  static const GeneratedLibrary library;
  wf::SkillRegistry registry({library.Root()});
  for (auto _ : state) {
    const auto snapshot = registry.Refresh();
    if (snapshot->Skills.size() != kStyles || !snapshot->Problems.empty()) {
      state.SkipWithError("the generated library did not load whole");
      break;
    }
    benchmark::DoNotOptimize(registry.Signature());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kStyles);
}
BENCHMARK(BM_RegistryRefresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
