// links: wf_agents
// Runs the program's mcp-approval mode on standard input and output, as the real entry point will
// once it exists. Claude Code (or a test's stand-in) starts it from the workspace's
// .wrenfold/mcp-approval.json with the single argument "mcp-approval".
//
// WRENFOLD_TEST_APPROVAL_TIME_LIMIT_MS, when set, replaces the 600-second wait for an answer so
// that tests of the time-out stay short.

#include <iostream>
#include <string>

#include "agents/mcp_approval.h"
#include "base/text/text.h"
#include "platform/environment.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "mcp-approval") {
    std::cerr << "usage: mcp_approval_host mcp-approval\n";
    return 2;
  }
  auto environment = wf::EnvironmentSnapshot::Process();
  wf::McpApprovalOptions options;
  if (auto limit = environment->GetNonEmpty("WRENFOLD_TEST_APPROVAL_TIME_LIMIT_MS")) {
    if (auto ms = wf::text::ParseInt64(*limit)) options.TimeLimit = std::chrono::milliseconds(*ms);
  }
  return wf::RunMcpApprovalServer(std::cin, std::cout, *environment, options);
}
