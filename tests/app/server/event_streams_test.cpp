#include "app/server/event_streams.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/server/server_fixture.h"

namespace wf::server::testing {
namespace {

using namespace std::chrono_literals;

SessionEvent Notice(int i) {
  return RunnerNotice{.Level = "info", .Text = "n" + std::to_string(i)};
}

// The ids of the complete messages in a stream's text.
std::vector<int64_t> Ids(const std::string& text) {
  std::vector<int64_t> ids;
  size_t pos = 0;
  while ((pos = text.find("id: ", pos)) != std::string::npos) {
    const size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) break;
    ids.push_back(std::stoll(text.substr(pos + 4, text.find('\n', pos) - pos - 4)));
    pos = end;
  }
  return ids;
}

std::vector<int64_t> Range(int64_t first, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t i = first; i <= last; ++i)
    out.push_back(i);
  return out;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using EventStreamTest = ServerFixture;

TEST_F(EventStreamTest, GlobalStreamDeliversLaterBroadcastsAndNoticesClientsLeaving) {
  RawConnection early(Port());
  early.Send(Req("GET", "/api/events"));
  ASSERT_TRUE(early.ReadUntil(": connected\n\n"));
  EXPECT_NE(early.Buffer().find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(early.Buffer().find("Cache-Control: no-cache\r\n"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return hub_.ClientCount() == 1; }));
  hub_.Broadcast("jobs-changed", json::ToJson(std::string("job \"1\"")));

  RawConnection late(Port());
  late.Send(Req("GET", "/api/events"));
  ASSERT_TRUE(late.ReadUntil(": connected\n\n"));
  ASSERT_TRUE(Eventually([&] { return hub_.ClientCount() == 2; }));
  hub_.Broadcast("approvals-changed", "{}");

  ASSERT_TRUE(late.ReadUntil("approvals-changed"));
  ASSERT_TRUE(early.ReadUntil("approvals-changed"));
  const std::string body = early.Buffer().substr(early.Buffer().find(": connected"));
  EXPECT_EQ(body,
            ": connected\n\nevent: jobs-changed\ndata: \"job \\u00221\\u0022\"\n\n"
            "event: approvals-changed\ndata: {}\n\n");
  EXPECT_EQ(late.Buffer().find("jobs-changed"), std::string::npos);

  // An idle stream whose client went away leaves the list without any broadcast.
  early.Close();
  EXPECT_TRUE(Eventually([&] { return hub_.ClientCount() == 1; }));
  late.Close();
  EXPECT_TRUE(Eventually([&] { return hub_.ClientCount() == 0; }));
}

TEST_F(EventStreamTest, SkillsChangeIsAnnouncedOncePerNewSignature) {
  hub_.SetSkillsSignature("a");
  EXPECT_FALSE(hub_.SkillsMaybeChanged("a"));
  std::atomic<int> announced{0};
  std::vector<std::jthread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] { announced += hub_.SkillsMaybeChanged("b") ? 1 : 0; });
  }
  racers.clear();
  EXPECT_EQ(announced.load(), 1);
}

TEST_F(EventStreamTest, JobStreamRefusesBeforeAnyHeader) {
  AddJob("j1");
  auto r = Get("/api/jobs/nope/events");
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, "");
  r = Get("/api/jobs/j1/events?from=abc");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "");
  r = Get("/api/jobs/J1/events");  // ids compare exactly
  EXPECT_EQ(r.Status, 404);
}

TEST_F(EventStreamTest, JobStreamStartsAfterTheLargerOfFromAndLastEventId) {
  JobLog& log = AddJob("j1");
  for (int i = 1; i <= 12; ++i)
    log.Append(Notice(i));
  struct Case {
    std::string Query, Extra;
    int64_t First;
  };
  const std::vector<Case> cases = {
      {"", "", 1},
      {"?from=", "", 1},
      {"?from=5", "Last-Event-ID: 9\r\n", 10},
      {"?from=9", "Last-Event-ID: 5\r\n", 10},
      {"?from=9", "Last-Event-ID: x\r\n", 10},
      {"", "Last-Event-ID:  11 \r\n", 12},
  };
  for (const Case& c : cases) {
    RawConnection conn(Port());
    conn.Send(Req("GET", "/api/jobs/j1/events" + c.Query, c.Extra));
    ASSERT_TRUE(conn.ReadUntil("id: 12\n")) << c.Query << c.Extra;
    ASSERT_TRUE(conn.ReadUntil("\n\n", conn.Buffer().find("id: 12\n")));
    EXPECT_EQ(Ids(conn.Buffer()), Range(c.First, 12)) << c.Query << c.Extra;
  }
  RawConnection conn(Port());
  conn.Send(Req("GET", "/api/jobs/j1/events?from=11"));
  ASSERT_TRUE(conn.ReadUntil("id: 12\n"));
  ASSERT_TRUE(conn.ReadUntil("\n\n", conn.Buffer().find("id: 12\n")));
  const std::string body = conn.Buffer().substr(conn.Buffer().find(": connected"));
  EXPECT_EQ(body.substr(0, 36), ": connected\n\nid: 12\nevent: ev\ndata: ");
  EXPECT_NE(body.find(R"({"kind":"runner/notice")"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("\"turn\":0}\n\n")) << body;
}

TEST_F(EventStreamTest, JobStreamEndsWhenTheLogCloses) {
  JobLog& log = AddJob("j1");
  log.Append(Notice(1));
  RawConnection conn(Port());
  conn.Send(Req("GET", "/api/jobs/j1/events"));
  ASSERT_TRUE(conn.ReadUntil("id: 1\n"));
  log.Append(Notice(2));
  log.Dispose();
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_EQ(Ids(conn.Buffer()), Range(1, 2));
}

TEST_F(EventStreamTest, ResumingAfterDroppedConnectionsLosesAndRepeatsNothing) {
  JobLog& log = AddJob("j1");
  constexpr int kEvents = 400;
  std::jthread writer([&] {
    for (int i = 1; i <= kEvents; ++i) {
      log.Append(Notice(i));
      if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<int64_t> seen;
  int reconnects = 0;
  while ((seen.empty() || seen.back() < kEvents) && reconnects < 1000) {
    RawConnection conn(Port());
    const std::string resume =
        seen.empty() ? "" : "Last-Event-ID: " + std::to_string(seen.back()) + "\r\n";
    conn.Send(Req("GET", "/api/jobs/j1/events", resume));
    // Read a little, then drop the connection wherever it stands, maybe mid-message.
    conn.ReadUntil("id: ", 0, 200ms);
    conn.ReadMore(5ms);
    for (int64_t id : Ids(conn.Buffer()))
      seen.push_back(id);
    ++reconnects;
  }
  EXPECT_EQ(seen, Range(1, kEvents));
  EXPECT_GT(reconnects, 1);
}

// Reads until the buffer holds the whole message that begins with `text` (looked for only in
// what came last, so a long stream stays linear); false when it never came.
bool ReadToEnd(RawConnection& c, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t from = c.Buffer().size() > 16384 ? c.Buffer().size() - 16384 : 0;
    const size_t at = c.Buffer().find(text, from);
    if (at != std::string::npos && c.Buffer().find("\n\n", at) != std::string::npos) return true;
    if (!c.ReadMore(1s) && c.WaitClosed(0ms)) return false;
  }
  return false;
}

// Param 0: the limit of waiting messages; 1: the limit of time without taking anything.
class SlowStreamTest : public ServerFixture, public ::testing::WithParamInterface<int> {
 protected:
  SlowStreamTest() {
    if (GetParam() == 0) {
      streamMaxBehind_ = 512;
    } else {
      streamStallTimeout_ = 300ms;
    }
  }
};
INSTANTIATE_TEST_SUITE_P(Limits, SlowStreamTest, ::testing::Values(0, 1));

// A client that stops reading while a job streams is dropped once it is far behind (memory stays
// bounded), resumes from its Last-Event-ID without a gap, and a client that keeps up is never
// dropped.
TEST_P(SlowStreamTest, AClientThatStopsReadingIsDroppedAndResumes) {
  JobLog& log = AddJob("j1");
  constexpr int kEvents = 8001;  // 32 MB: more than the sockets' buffers and the limit hold
  const std::string text(4000, 'x');
  RawConnection stalled(Port());
  stalled.Send(Req("GET", "/api/jobs/j1/events"));
  RawConnection reader(Port());
  reader.Send(Req("GET", "/api/jobs/j1/events"));
  ASSERT_TRUE(stalled.ReadUntil(": connected\n\n"));
  ASSERT_TRUE(reader.ReadUntil(": connected\n\n"));
  std::jthread writer([&] {
    // A job's pace, in short bursts, that a reading client keeps up with.
    for (int i = 1; i < kEvents; ++i) {
      log.Append(RunnerNotice{.Level = "info", .Text = text + std::to_string(i)});
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
    // One more after a pause, such as a job's next step, finds the stalled client still stuck.
    std::this_thread::sleep_for(500ms);
    log.Append(RunnerNotice{.Level = "info", .Text = "last"});
  });
  const std::string last = "id: " + std::to_string(kEvents) + "\n";
  EXPECT_TRUE(ReadToEnd(reader, last));
  writer.join();
  EXPECT_EQ(Ids(reader.Buffer()), Range(1, kEvents));

  // Reading now finds the stream cut off short of the end, on a whole message or in one.
  EXPECT_FALSE(ReadToEnd(stalled, last));
  EXPECT_TRUE(stalled.WaitClosed(0ms));
  const auto got = Ids(stalled.Buffer());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, Range(1, got.back()));
  RawConnection resumed(Port());
  resumed.Send(
      Req("GET", "/api/jobs/j1/events", "Last-Event-ID: " + std::to_string(got.back()) + "\r\n"));
  EXPECT_TRUE(ReadToEnd(resumed, last));
  EXPECT_EQ(Ids(resumed.Buffer()), Range(got.back() + 1, kEvents));

  // The global stream drops a client that stops reading the same way.
  RawConnection global(Port());
  global.Send(Req("GET", "/api/events"));
  ASSERT_TRUE(global.ReadUntil(": connected\n\n"));
  ASSERT_TRUE(Eventually([&] { return hub_.ClientCount() == 1; }));
  for (int i = 0; i < kEvents; ++i)
    hub_.Broadcast("jobs-changed", "\"" + text + "\"");
  std::this_thread::sleep_for(500ms);
  hub_.Broadcast("jobs-changed", "\"last\"");
  EXPECT_TRUE(Eventually([&] { return hub_.ClientCount() == 0; }));
}

TEST_F(EventStreamTest, HundredClientsFollowOneJob) {
  JobLog& log = AddJob("j1");
  log.Append(Notice(0));
  constexpr int kClients = 100;
  constexpr int kEvents = 60;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConnection>(Port()));
    clients.back()->Send(Req("GET", "/api/jobs/j1/events"));
  }
  for (auto& c : clients)
    ASSERT_TRUE(c->ReadUntil("id: 1\n"));
  std::jthread writer([&] {
    for (int i = 1; i < kEvents; ++i)
      log.Append(Notice(i));
    log.Dispose();
  });
  for (auto& c : clients) {
    ASSERT_TRUE(c->WaitClosed(10s));
    EXPECT_EQ(Ids(c->Buffer()), Range(1, kEvents));
  }
}

TEST_F(EventStreamTest, StoppingTheServerEndsOpenStreams) {
  AddJob("j1");
  RawConnection global(Port());
  global.Send(Req("GET", "/api/events"));
  RawConnection job(Port());
  job.Send(Req("GET", "/api/jobs/j1/events"));
  ASSERT_TRUE(global.ReadUntil(": connected"));
  ASSERT_TRUE(job.ReadUntil(": connected"));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(global.WaitClosed(1s));
  EXPECT_TRUE(job.WaitClosed(1s));
  EXPECT_EQ(hub_.ClientCount(), 0u);
}

}  // namespace
}  // namespace wf::server::testing
