#pragma once

// JSON-RPC 2.0 frames, one per line, as the agent protocol client and the approval server write
// them: requests and notifications out, results and errors in answer to a request of the peer.
//
// An answer repeats the request's id as it came: its source text when it has one (so 7, "7" and
// 7.0 stay apart), null when the request had none.
//
// Threads: free functions without state.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace wf::jsonrpc {

// The standard error codes the two sides use.
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;

// {"jsonrpc":"2.0","id":id,"method":method,"params":paramsJson}
std::string Request(int64_t id, std::string_view method, std::string_view paramsJson);
// {"jsonrpc":"2.0","method":method,"params":paramsJson}: no id, no answer expected.
std::string Notification(std::string_view method, std::string_view paramsJson);
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
std::string Error(const json::Value* id, int code, std::string_view message);

// {"jsonrpc":"2.0","id":id,"result":{...}}, the result object's members written by writeMembers.
template <class WriteMembers>
std::string Result(const json::Value* id, WriteMembers&& writeMembers);

// Opens an answer's object and writes its "jsonrpc" and "id" members; the id is the request's
// source text, its value, or null when it had none.
void StartAnswer(json::Writer& w, const json::Value* id);

template <class WriteMembers>
std::string Result(const json::Value* id, WriteMembers&& writeMembers) {
  json::Writer w;
  StartAnswer(w, id);
  w.Name("result");
  w.StartObject();
  writeMembers(w);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace wf::jsonrpc
