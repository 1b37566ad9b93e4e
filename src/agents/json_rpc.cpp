#include "agents/json_rpc.h"

namespace wf::jsonrpc {

namespace {

void Call(json::Writer& w, std::string_view method, std::string_view paramsJson) {
  w.Name("method");
  w.String(method);
  w.Name("params");
  w.RawValue(paramsJson);
}

}  // namespace

std::string Request(int64_t id, std::string_view method, std::string_view paramsJson) {
  json::Writer w;
  w.StartObject();
  w.Name("jsonrpc");
  w.String("2.0");
  w.Name("id");
  w.Int(id);
  Call(w, method, paramsJson);
  w.EndObject();
  return w.Take();
}

std::string Notification(std::string_view method, std::string_view paramsJson) {
  json::Writer w;
  w.StartObject();
  w.Name("jsonrpc");
  w.String("2.0");
  Call(w, method, paramsJson);
  w.EndObject();
  return w.Take();
}

std::string Error(const json::Value* id, int code, std::string_view message) {
  json::Writer w;
  StartAnswer(w, id);
  w.Name("error");
  w.StartObject();
  w.Name("code");
  w.Int(code);
  w.Name("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

void StartAnswer(json::Writer& w, const json::Value* id) {
  w.StartObject();
  w.Name("jsonrpc");
  w.String("2.0");
  w.Name("id");
  if (id && !id->Raw().empty())
    w.RawValue(id->Raw());
  else if (id)
    id->Write(w);
  else
    w.Null();
}

}  // namespace wf::jsonrpc
