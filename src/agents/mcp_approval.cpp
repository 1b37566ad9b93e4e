#include "agents/mcp_approval.h"

#include <istream>
#include <ostream>
#include <utility>

#include "agents/json_rpc.h"
#include "base/text/text.h"

namespace wf {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A request that is valid JSON but not of the shape the server can handle.
struct WrongShape {};

// The member when present and not null; WrongShape when it is present but not an object.
const json::Value* ObjectOrAbsent(const json::Value& parent, std::string_view name) {
  const json::Value* member = parent.Find(name);
  if (!member || member->IsNull()) return nullptr;
  if (!member->IsObject()) throw WrongShape{};
  return member;
}

// The member's text; absent when missing or null; WrongShape for any other kind.
std::optional<std::string> TextOrAbsent(const json::Value& parent, std::string_view name) {
  const json::Value* member = parent.Find(name);
  if (!member || member->IsNull()) return std::nullopt;
  if (!member->IsString()) throw WrongShape{};
  return member->Str();
}

std::string InitializeResult(const json::Value* id, const json::Value& root) {
  // The client's protocol version is echoed (null stays null); without one, ours.
  std::optional<std::optional<std::string>> version;
  if (const json::Value* params = ObjectOrAbsent(root, "params")) {
    if (params->Find("protocolVersion")) version = TextOrAbsent(*params, "protocolVersion");
  }
  return jsonrpc::Result(id, [&](json::Writer& w) {
    w.Name("protocolVersion");
    if (!version)
      w.String(ApprovalMcpServer::DefaultProtocolVersion);
    else if (*version)
      w.String(**version);
    else
      w.Null();
    w.Name("capabilities");
    w.StartObject();
    w.Name("tools");
    w.StartObject();
    w.EndObject();
    w.EndObject();
    w.Name("serverInfo");
    w.StartObject();
    w.Name("name");
    w.String("wrenfold");
    w.Name("version");
    w.String("1");
    w.EndObject();
  });
}

std::string ToolsListResult(const json::Value* id) {
  return jsonrpc::Result(id, [](json::Writer& w) {
    auto typed = [&](std::string_view name, std::string_view type) {
      w.Name(name);
      w.StartObject();
      w.Name("type");
      w.String(type);
      w.EndObject();
    };
    w.Name("tools");
    w.StartArray();
    w.StartObject();
    w.Name("name");
    w.String("approve");
    w.Name("description");
    w.String("Ask the Wrenfold user to allow or deny a tool call.");
    w.Name("inputSchema");
    w.StartObject();
    w.Name("type");
    w.String("object");
    w.Name("properties");
    w.StartObject();
    typed("tool_name", "string");
    typed("input", "object");
    typed("tool_use_id", "string");
    w.EndObject();
    w.Name("required");
    w.StartArray();
    w.String("tool_name");
    w.String("input");
    w.EndArray();
    w.EndObject();
    w.EndObject();
    w.EndArray();
  });
}

std::string CallResult(const json::Value* id, const json::Value& root,
                       const std::optional<std::string>& pipe,
                       const std::optional<std::string>& secret,
                       std::chrono::milliseconds timeLimit) {
  std::string tool = "tool";
  static const json::Value kEmptyObject = json::Value::MakeObject();
  const json::Value* input = &kEmptyObject;
  // Every call is a call of "approve": the tool's name and "tool_use_id" are not read.
  if (const json::Value* params = ObjectOrAbsent(root, "params")) {
    if (const json::Value* arguments = ObjectOrAbsent(*params, "arguments")) {
      tool = TextOrAbsent(*arguments, "tool_name").value_or("tool");
      if (const json::Value* given = arguments->Find("input")) input = given;
    }
  }
  bool allowed = false;
  if (pipe && secret) {
    std::string inputText = input->Raw().empty() ? input->ToJson() : std::string(input->Raw());
    allowed = ApprovalBridge::Ask(*pipe, *secret, tool, inputText, timeLimit);
  }
  std::string decision = ApprovalMcpServer::DecisionText(allowed, *input);
  return jsonrpc::Result(id, [&](json::Writer& w) {
    w.Name("content");
    w.StartArray();
    w.StartObject();
    w.Name("type");
    w.String("text");
    w.Name("text");
    w.String(decision);
    w.EndObject();
    w.EndArray();
  });
}

}  // namespace

std::string ApprovalMcpServer::DecisionText(bool allowed, const json::Value& input) {
  json::Writer w;
  w.StartObject();
  w.Name("behavior");
  if (allowed) {
    w.String("allow");
    w.Name("updatedInput");
    input.Write(w);
  } else {
    w.String("deny");
    w.Name("message");
    w.String(DenyMessage);
  }
  w.EndObject();
  return w.Take();
}

std::optional<std::string> ApprovalMcpServer::HandleLine(std::string_view line,
                                                         const std::optional<std::string>& pipe,
                                                         const std::optional<std::string>& secret,
                                                         std::chrono::milliseconds timeLimit) {
  while (line.starts_with(kBom))
    line.remove_prefix(kBom.size());
  if (text::IsNullOrWhiteSpace(line)) return std::nullopt;
  json::Document doc;
  try {
    doc = json::Document::Parse(std::string(line));
  } catch (const json::JsonException&) {
    return std::nullopt;
  }
  const json::Value& root = doc.Root();
  if (!root.IsObject()) return jsonrpc::Error(nullptr, jsonrpc::kInvalidRequest, "invalid request");
  const json::Value* id = root.Find("id");
  if (id && !id->IsString() && !id->IsNumber() && !id->IsNull())
    return jsonrpc::Error(nullptr, jsonrpc::kInvalidRequest, "invalid request");
  try {
    std::optional<std::string> method = TextOrAbsent(root, "method");
    if (!id) return std::nullopt;  // a notification
    if (method == "initialize") return InitializeResult(id, root);
    if (method == "tools/list") return ToolsListResult(id);
    if (method == "tools/call") return CallResult(id, root, pipe, secret, timeLimit);
    return jsonrpc::Error(id, jsonrpc::kMethodNotFound, "method not found");
  } catch (const WrongShape&) {
    if (!id) return std::nullopt;
    return jsonrpc::Error(id, jsonrpc::kInvalidRequest, "invalid request");
  }
}

int ApprovalMcpServer::Run(std::istream& in, std::ostream& out,
                           const std::optional<std::string>& pipe,
                           const std::optional<std::string>& secret,
                           std::chrono::milliseconds timeLimit) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto reply = HandleLine(line, pipe, secret, timeLimit);
    if (!reply) continue;
    out << *reply << '\n';
    out.flush();
    if (!out) return 1;
  }
  return 0;
}

int RunMcpApprovalServer(std::istream& in, std::ostream& out,
                         const EnvironmentSnapshot& environment, McpApprovalOptions options) {
  return ApprovalMcpServer::Run(in, out, environment.GetNonEmpty(ApprovalBridge::PipeEnv),
                                environment.GetNonEmpty(ApprovalBridge::SecretEnv),
                                options.TimeLimit);
}

}  // namespace wf
