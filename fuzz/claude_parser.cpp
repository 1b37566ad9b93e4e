// links: wf_agents
// Fuzzes the Claude output parser.
#include "agents/claude_parser.h"
#include "parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzAgentParser<wf::ClaudeParser>(data, size);
}
