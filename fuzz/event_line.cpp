// links: wf_core
// Feeds arbitrary bytes to the event-log line reader. A line must either read, read as nothing, or
// fail with one of the two read errors; an event that reads must write back to a line that reads to
// an equal event.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  try {
    auto ev = wf::ReadEventLine(line);
    if (!ev) return 0;
    std::string written = wf::WriteEventLine(*ev);
    auto again = wf::ReadEventLine(written);
    if (!again || !(*again == *ev)) __builtin_trap();
  } catch (const wf::json::JsonException&) {
  } catch (const wf::json::TypeException&) {
  }
  return 0;
}
