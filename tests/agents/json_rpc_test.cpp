#include "agents/json_rpc.h"

#include <gtest/gtest.h>

#include <string>

namespace wf {
namespace {

TEST(JsonRpcTest, AnswersRepeatTheRequestIdAsItWasWritten) {
  struct Case {
    std::string Request;
    std::string Answer;
  };
  const Case cases[] = {
      {R"({"id":7})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no"}})"},
      {R"({"id":7.0})", R"({"jsonrpc":"2.0","id":7.0,"error":{"code":-32601,"message":"no"}})"},
      {R"({"id":"7"})", R"({"jsonrpc":"2.0","id":"7","error":{"code":-32601,"message":"no"}})"},
      {R"({})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"no"}})"},
  };
  for (const Case& c : cases) {
    auto doc = json::Document::Parse(c.Request);
    EXPECT_EQ(jsonrpc::Error(doc.Root().Find("id"), jsonrpc::kMethodNotFound, "no"), c.Answer)
        << c.Request;
  }
}

TEST(JsonRpcTest, RequestsNotificationsAndResults) {
  EXPECT_EQ(jsonrpc::Request(3, "session/new", R"({"cwd":"/w"})"),
            R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{"cwd":"/w"}})");
  EXPECT_EQ(jsonrpc::Notification("session/cancel", R"({"sessionId":"s"})"),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  auto doc = json::Document::Parse(R"({"id":"a"})");
  EXPECT_EQ(jsonrpc::Result(doc.Root().Find("id"),
                            [](json::Writer& w) {
                              w.Name("ok");
                              w.Bool(true);
                            }),
            R"({"jsonrpc":"2.0","id":"a","result":{"ok":true}})");
}

}  // namespace
}  // namespace wf
