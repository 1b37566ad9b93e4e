// Request bodies: taken in pieces by a sink as they arrive, and cut off when they never arrive.

#include <gtest/gtest.h>

#include <thread>

#include "app/server/server_fixture.h"

namespace wf::server::testing {
namespace {

using namespace std::chrono_literals;

// What the pieces route's sinks saw, shared with the test.
struct SinkRecord {
  std::mutex Mu;
  std::vector<std::string> Pieces;  // guarded by Mu
  int Finished = 0;                 // guarded by Mu
  int Dropped = 0;                  // guarded by Mu: sinks destroyed without Finish
};

class RecordingSink final : public IBodySink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkRecord> record) : record_(std::move(record)) {}
  ~RecordingSink() override {
    std::lock_guard lock(record_->Mu);
    if (!finished_) ++record_->Dropped;
  }
  std::optional<Response> Write(std::string_view piece) override {
    std::lock_guard lock(record_->Mu);
    record_->Pieces.emplace_back(piece);
    size_ += piece.size();
    if (size_ > 20) return Bad("too much", 413);
    return std::nullopt;
  }
  Response Finish() override {
    std::lock_guard lock(record_->Mu);
    finished_ = true;
    ++record_->Finished;
    return Response::Text(200, "text/plain", std::to_string(size_));
  }

 private:
  std::shared_ptr<SinkRecord> record_;
  size_t size_ = 0;
  bool finished_ = false;
};

class RequestBodyTest : public ServerFixture {
 protected:
  RequestBodyTest() { bodyTimeout_ = 300ms; }

  void AddRoutes(Router& router) override {
    router.Post(
        "/api/pieces",
        [record = record_](Request& r) {
          RequestBinder bind(r);
          bind.RequiredText("name");
          bind.Check();
          Response answer;
          answer.Sink = std::make_shared<RecordingSink>(record);
          return answer;
        },
        HandlerKind::BodyInPieces);
  }

  SinkRecord& Record() { return *record_; }
  std::string Joined() {
    std::lock_guard lock(record_->Mu);
    std::string all;
    for (const auto& piece : record_->Pieces)
      all += piece;
    return all;
  }
  int Dropped() {
    std::lock_guard lock(record_->Mu);
    return record_->Dropped;
  }

  std::shared_ptr<SinkRecord> record_ = std::make_shared<SinkRecord>();
};

TEST_F(RequestBodyTest, ASinkTakesTheBodyAsItArrives) {
  RawConnection c(Port());
  c.Send(Req("POST", "/api/pieces?name=a", "Content-Length: 10\r\n") + "hello");
  // The first half is handed on before the rest is sent.
  for (int i = 0; i < 500 && Joined() != "hello"; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(Joined(), "hello");
  c.Send("world");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "10");
  EXPECT_EQ(Joined(), "helloworld");

  // Chunked, on a kept-alive connection.
  c.Send(Req("POST", "/api/pieces?name=a", "Transfer-Encoding: chunked\r\n") +
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  r = c.ReadResponse();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "5");
  EXPECT_EQ(Exchange(Port(), Req("POST", "/api/pieces?name=a")).Body, "0");
  EXPECT_EQ(Dropped(), 0);
}

TEST_F(RequestBodyTest, ARefusedOrUnfinishedBodyDropsTheSink) {
  // The handler refuses before any body is read.
  EXPECT_EQ(Exchange(Port(), Req("POST", "/api/pieces", "", "abc")).Status, 400);
  // The sink refuses a piece: its answer, and the rest is not read.
  auto r = Exchange(Port(), Req("POST", "/api/pieces?name=a", "", std::string(30, 'x')));
  EXPECT_EQ(r.Status, 413);
  EXPECT_EQ(r.Body, R"({"error":"too much"})");
  // Over the server's limit (4096 here): by the declared length before the handler, and by a
  // chunked body once it passes the limit.
  EXPECT_EQ(Exchange(Port(), Req("POST", "/api/pieces?name=a", "Content-Length: 4097\r\n")).Status,
            413);
  const int dropped = Dropped();
  std::string chunks;
  for (int i = 0; i < 5; ++i)
    chunks += "3e8\r\n" + std::string(1000, 'y') + "\r\n";
  r = Exchange(Port(), Req("POST", "/api/pieces?name=b", "Transfer-Encoding: chunked\r\n") +
                           chunks + "0\r\n\r\n");
  EXPECT_EQ(r.Status, 413);
  // The client goes away in the middle.
  {
    RawConnection gone(Port());
    gone.Send(Req("POST", "/api/pieces?name=c", "Content-Length: 10\r\n") + "abc");
    for (int i = 0; i < 500 && Joined().find("abc") == std::string::npos; ++i)
      std::this_thread::sleep_for(2ms);
  }
  for (int i = 0; i < 500 && Dropped() < dropped + 2; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(Dropped(), dropped + 2);
  std::lock_guard lock(Record().Mu);
  EXPECT_EQ(Record().Finished, 0);
}

// A body that never arrives whole holds its connection no longer than the body time limit, for a
// handler that takes it whole as for a sink.
TEST_F(RequestBodyTest, ABodyThatNeverArrivesIsCutOff) {
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string Name;
    std::string Head;
    std::string Sent;
    bool Trickle;  // keeps sending a byte of body now and then
  };
  const std::vector<Case> cases = {
      {"lying length", Req("POST", "/api/answer", json + "Content-Length: 100\r\n"), "{\"al",
       false},
      {"lying length, sink", Req("POST", "/api/pieces?name=a", "Content-Length: 100\r\n"), "ab",
       false},
      {"chunks that stop", Req("POST", "/api/answer", json + "Transfer-Encoding: chunked\r\n"),
       "2\r\n{\"\r\n", false},
      {"endless chunks, sink", Req("POST", "/api/pieces?name=a", "Transfer-Encoding: chunked\r\n"),
       "", true},
      {"endless chunks", Req("POST", "/api/answer", json + "Transfer-Encoding: chunked\r\n"), "",
       true},
  };
  for (const Case& c : cases) {
    RawConnection slow(Port());
    slow.Send(c.Head + c.Sent);
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      if (c.Trickle) slow.Send("1\r\n \r\n");
      closed = slow.WaitClosed(50ms);
    }
    EXPECT_TRUE(closed) << c.Name;
    EXPECT_EQ(slow.Buffer(), "") << c.Name;
  }
  // A body that comes at a fair pace is read whole, however long it takes past the limit.
  RawConnection steady(Port());
  const std::string body = R"({"allow": true, "always": false})" + std::string(400, ' ');
  steady.Send(
      Req("POST", "/api/answer", json + "Content-Length: " + std::to_string(body.size()) + "\r\n"));
  for (size_t sent = 0; sent < body.size(); sent += 100) {
    steady.Send(body.substr(sent, 100));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(steady.ReadResponse().Status, 200);
}

}  // namespace
}  // namespace wf::server::testing
