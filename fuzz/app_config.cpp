// links: wf_config
// Feeds arbitrary text to the settings-file reader and its rules: only the reader's and the rules'
// own errors may come out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "jobs/config/app_config.h"
#include "jobs/config/invalid_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    wf::AppConfig config = wf::AppConfig::Parse(text);
    config.Validate();
  } catch (const wf::json::JsonException&) {
  } catch (const wf::InvalidDataException&) {
  }
  return 0;
}
