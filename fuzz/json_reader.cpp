// Feeds arbitrary bytes to the JSON reader under every profile. Any input must either parse or
// throw JsonException; a parsed document must write back to text that parses again to the same
// text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wf::json;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const ReadOptions& options :
       {ReadOptions::Strict(), ReadOptions::Lenient(), ReadOptions::Settings()}) {
    try {
      Document d = Document::Parse(text, options);
      std::string written = d.Root().ToJson();
      Document again = Document::Parse(written);
      if (again.Root().ToJson() != written) __builtin_trap();
      (void)d.Root().ToJson(Layout::Indented);
    } catch (const JsonException&) {
    }
  }
  return 0;
}
