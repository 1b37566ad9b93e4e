// links: wf_skills
// Feeds arbitrary text to the SKILL.md frontmatter splitter: it must answer or refuse, never crash,
// and a lookup of every field it returns must find a value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "skills/frontmatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = wf::Frontmatter::Parse(text);
  if (!result) return 0;
  for (const auto& [key, value] : result->Fields)
    if (result->Find(key) == nullptr) __builtin_trap();
  return 0;
}
