#pragma once

// A program sandbox whose skills feed and tools manifest are on a loopback server, with a fixed
// access token, so a test reaches the started program's API and nothing outside the machine.

#include <string>
#include <string_view>

#include "program_runner.h"
#include "support/http_test_server.h"

namespace wf::testing {

struct LoopbackBox {
  ProgramSandbox Box;
  test::HttpTestServer Server;
  explicit LoopbackBox(std::string_view token) {
    Server.ServeStatic("/tools/manifest.json", {.Body = R"({"schema": 1, "tools": []})"});
    Box.Env()["WRENFOLD_SKILLS_FEED"] = Server.Url("/feed/index.json");
    Box.Env()["WRENFOLD_TOOLS_DIR"] = Box.Dir().Str() + "/tools";
    Box.Env()["WRENFOLD_TOKEN"] = std::string(token);
    Box.Dir().Write("config/Wrenfold/config.json",
                    R"({"UpdateFeedUrl": "off", "ToolsManifestUrl": ")" +
                        Server.Url("/tools/manifest.json") + R"("})");
  }
};

}  // namespace wf::testing
