// Handlers that wait on something slow run on threads of their own, up to a limit, and never take
// the workers the other routes need.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/server/http_server.h"
#include "app/server/server_test_support.h"

namespace wf::server::testing {
namespace {

using namespace std::chrono_literals;

TEST(WaitingHandlersTest, WaitersTakeThreadsOfTheirOwnUpToTheLimit) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  std::atomic<int> started{0};
  Router router;
  router.Get(
      "/slow",
      [&](Request&) {
        ++started;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
        return Response::Text(200, "text/plain", "slow");
      },
      HandlerKind::Waiting);
  router.Get("/list", [](Request&) { return Response::Text(200, "text/plain", "list"); });
  HttpServer server({.Port = 0, .WorkerThreads = 1, .WaitingThreads = 3}, std::move(router));
  server.Start();

  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.Port()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  for (int i = 0; i < 2500 && started < 3; ++i)
    std::this_thread::sleep_for(2ms);
  // The one worker answers while three waiters wait and two more wait in line.
  const auto list = Exchange(server.Port(), "GET /list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(list.Body, "list");
  EXPECT_EQ(started, 3);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& c : slow)
    EXPECT_EQ(c->ReadResponse().Body, "slow");
  EXPECT_EQ(started, 5);
  server.Stop();
}

}  // namespace
}  // namespace wf::server::testing
