// Feeds arbitrary text to the date-time and time-span readers. What reads must write back to text
// that reads to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time/date_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto when = wf::ParseIso(text)) {
    auto again = wf::ParseIso(wf::FormatIso(*when));
    if (!again || !again->EqualsExact(*when)) __builtin_trap();
  }
  if (auto span = wf::ParseConstant(text)) {
    auto again = wf::ParseConstant(wf::FormatConstant(*span));
    if (!again || *again != *span) __builtin_trap();
  }
  return 0;
}
