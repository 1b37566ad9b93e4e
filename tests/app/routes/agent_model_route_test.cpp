// A model and effort chosen for an agent tool are saved where the next start of the program
// reads them; a choice the agents page sends that the tool cannot take is refused and not kept.

#include <gtest/gtest.h>

#include "app/host_test_env.h"
#include "app/routes/agent_routes.h"
#include "jobs/installers/agent_manager.h"
#include "support/test_files.h"

namespace wf {
namespace {

struct Machine {
  testing::TempDir Dir;

  std::unique_ptr<AppHost> Start() const { return testing::CreateHostIn(Dir, "config"); }
};

server::Response Put(server::Router& router, const std::string& path, std::string body) {
  auto match = router.Find("PUT", path);
  EXPECT_EQ(match.Kind, server::Router::Outcome::Found) << path;
  server::Request request{.Method = "PUT", .Path = path, .Body = std::move(body)};
  request.RouteValues = match.Values;
  return (*match.Target)(request);
}

// The success path goes through the manager: the route's answer probes the real PATH.
TEST(AgentModelRoute, AChoiceIsKeptForTheNextStartAndARefusedOneIsNot) {
  Machine machine;
  {
    auto host = machine.Start();
    server::Router router;
    AddAgentRoutes(router, *host->Agents, [](const std::string&) {});
    auto refused =
        Put(router, "/api/agents/claude-code/model", R"({"model":"haiku","effort":"ultra"})");
    EXPECT_EQ(refused.Status, 400);
    EXPECT_NE(refused.Body.find("unknown agent or unsupported model/effort"), std::string::npos)
        << refused.Body;
    EXPECT_EQ(host->Agents->ModelFor("claude-code"), std::nullopt);
    EXPECT_TRUE(host->Agents->SetModel("claude-code", " opus ", "high"));
  }
  auto next = machine.Start();
  EXPECT_EQ(next->Agents->ModelFor("claude-code"), "opus");
  EXPECT_EQ(next->Agents->EffortFor("claude-code"), "high");
}

}  // namespace
}  // namespace wf
