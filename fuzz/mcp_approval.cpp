// links: wf_agents
// Feeds arbitrary lines to the approval MCP server, with no program to ask (questions are denied at
// once). Every reply it makes must be well-formed JSON.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/mcp_approval.h"
#include "base/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto reply = wf::ApprovalMcpServer::HandleLine(line, std::nullopt, std::nullopt,
                                                 std::chrono::milliseconds(1));
  if (reply) {
    try {
      (void)wf::json::Document::Parse(*reply);
    } catch (const wf::json::JsonException&) {
      __builtin_trap();
    }
  }
  return 0;
}
