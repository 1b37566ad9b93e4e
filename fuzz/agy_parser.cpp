// links: wf_agents
// Fuzzes the agy headless output parser.
#include "agents/agy_parser.h"
#include "parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzAgentParser<wf::AgyParser>(data, size);
}
