// links: wf_agents
// Fuzzes the Codex output parser.
#include "agents/codex_parser.h"
#include "parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzAgentParser<wf::CodexParser>(data, size);
}
