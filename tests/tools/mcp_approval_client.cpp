// links: wf_platform
// A stand-in for Claude Code that does what the approval route needs of it: it starts the MCP
// server registered as "wrenfold" in the file given by --mcp-config (with that entry's arguments
// and environment), performs the MCP handshake, and asks its "approve" tool about each tool use of
// the prompt. It prints stream-json lines as `claude -p --output-format stream-json` does: the
// session, then for every question a tool_use and a tool_result whose content is the server's
// decision text (is_error when denied), then a successful result.
//
// The prompt (standard input) holds one question per line: "ask <tool name> <input JSON>".
// Exit codes: 0 done, 3 a protocol step failed (message on standard error).

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "base/json/json.h"
#include "platform/process_host.h"

namespace {

using wf::json::Document;
using wf::json::Value;

std::string Quote(const std::string& text) {
  return Value::MakeString(text).ToJson();
}

int Fail(const std::string& why) {
  std::cerr << "mcp_approval_client: " << why << '\n';
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  std::string promptTool;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--mcp-config") configPath = argv[++i];
    if (arg == "--permission-prompt-tool") promptTool = argv[++i];
  }
  std::string prompt((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::cout << R"({"type":"system","subtype":"init","session_id":"sess-mcp","model":"fake"})"
            << std::endl;
  if (configPath.empty() || promptTool != "mcp__wrenfold__approve")
    return Fail("no approval route was configured");

  std::ifstream file(configPath, std::ios::binary);
  std::string configText((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Document config = Document::Parse(configText);
  const Value& server = config.Root()["mcpServers"]["wrenfold"];
  std::string command = server["command"].Str();
  wf::ProcessSpec spec{.Command = {.FileName = command, .PrefixArgs = {}, .Display = command}};
  for (const Value& arg : server["args"].Items())
    spec.Args.push_back(arg.Str());
  for (const auto& [name, value] : server["env"].Members())
    spec.Env[name] = value.Str();

  wf::ProcessHost host;
  auto child = host.Start(spec);
  auto lines = child->Lines();
  // Sends one request and reads standard output until its answer comes.
  auto request = [&](int id, const std::string& method,
                     const std::string& params) -> std::optional<Document> {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                       method + R"(","params":)" + params + "}";
    if (!child->WriteLine(line)) return std::nullopt;
    while (auto read = lines.Read()) {
      if (read->IsStderr) continue;
      Document answer = Document::Parse(read->Text);
      if (answer.Root()["id"].AsInt64() == id) return answer;
    }
    return std::nullopt;
  };

  auto init = request(
      1, "initialize",
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"0"}})");
  if (!init || init->Root()["result"]["protocolVersion"].Str() != "2025-06-18")
    return Fail("initialize failed");
  child->WriteLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  auto tools = request(2, "tools/list", "{}");
  if (!tools || tools->Root()["result"]["tools"].Items().empty() ||
      tools->Root()["result"]["tools"].Items()[0]["name"].Str() != "approve")
    return Fail("the approve tool is missing");

  std::istringstream questions(prompt);
  int n = 0;
  for (std::string line; std::getline(questions, line);) {
    if (!line.starts_with("ask ")) continue;
    auto space = line.find(' ', 4);
    std::string tool = line.substr(4, space - 4);
    std::string input = space == std::string::npos ? "{}" : line.substr(space + 1);
    std::string useId = "t" + std::to_string(++n);
    std::cout << R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":)"
              << Quote(useId) << R"(,"name":)" << Quote(tool) << R"(,"input":)" << input << "}]}}"
              << std::endl;
    auto answer = request(10 + n, "tools/call",
                          R"({"name":"approve","arguments":{"tool_name":)" + Quote(tool) +
                              R"(,"input":)" + input + R"(,"tool_use_id":)" + Quote(useId) + "}}");
    if (!answer) return Fail("tools/call failed");
    std::string decision = answer->Root()["result"]["content"].Items().at(0)["text"].Str();
    bool denied = Document::Parse(decision).Root()["behavior"].Str() != "allow";
    std::cout << R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":)"
              << Quote(useId) << R"(,"content":)" << Quote(decision) << R"(,"is_error":)"
              << (denied ? "true" : "false") << "}]}}" << std::endl;
  }
  child->Stop(wf::StopRequest::None, std::chrono::seconds(2)).Wait();
  std::cout
      << R"({"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"sess-mcp"})"
      << std::endl;
  return 0;
}
