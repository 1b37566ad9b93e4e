#include "base/http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/http/url.h"
#include "support/http_test_server.h"

namespace wf::http {
namespace {

using std::chrono::milliseconds;
using test::HttpTestServer;
using test::StaticContent;
using test::TestRequest;
using test::TestResponse;
using ::testing::HasSubstr;

using Clock = std::chrono::steady_clock;

// A body long enough to cross several reads and to compress well.
std::string Payload(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpRequest Get(std::string_view path) const {
    return HttpRequest{.Url = server.Url(path), .AllowLoopbackHttp = true};
  }

  // Runs `call` and returns the HttpError it throws.
  template <class F>
  static HttpError ErrorOf(F&& call) {
    try {
      call();
    } catch (const HttpError& e) {
      return e;
    }
    ADD_FAILURE() << "no HttpError thrown";
    return HttpError(HttpErrorKind::Other, "none");
  }

  HttpTestServer server;
  HttpClient client{HttpClientOptions{.UserAgent = "wf-test/1",
                                      .ConnectTimeout = milliseconds(2000),
                                      .RequestTimeout = milliseconds(10000)}};
};

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  server.Handle("/hello", [](const TestRequest& request) {
    TestResponse response{.Status = 201,
                          .Body = "hi " + request.Headers.Get("X-Name").value_or("?")};
    response.Headers.Add("X-Reply", "one");
    response.Headers.Add("x-reply", "two");
    return response;
  });
  HttpRequest request = Get("/hello?q=1");
  request.Headers.Add("X-Name", "wren");
  HttpResponse response = client.Send(request);

  EXPECT_EQ(response.Status, 201);
  EXPECT_EQ(response.Body, "hi wren");
  EXPECT_EQ(response.Headers.GetAll("X-REPLY"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(response.ContentLength, 7);
  EXPECT_EQ(response.EffectiveUrl, server.Url("/hello?q=1"));

  auto log = server.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Method, "GET");
  EXPECT_EQ(log[0].Target, "/hello?q=1");
  EXPECT_EQ(log[0].Headers.Get("User-Agent"), "wf-test/1");
}

TEST_F(HttpClientTest, StatusCodesAreAnswersNotErrors) {
  HttpResponse response = client.Send(Get("/missing"));
  EXPECT_EQ(response.Status, 404);
  EXPECT_EQ(response.Body, "not found");
  EXPECT_THROW(EnsureSuccess(response), HttpError);
}

TEST_F(HttpClientTest, PostSendsBodyAndMethod) {
  server.Handle("/echo", [](const TestRequest& request) {
    return TestResponse{.Body = request.Method + " " + request.Body + " " +
                                request.Headers.Get("Content-Type").value_or("-")};
  });
  HttpRequest request = Get("/echo");
  request.Method = "POST";
  request.Body = R"({"a":1})";
  request.Headers.Add("Content-Type", "application/json");
  EXPECT_EQ(client.Send(request).Body, R"(POST {"a":1} application/json)");

  request.Method = "PUT";
  request.Headers = {};
  EXPECT_EQ(client.Send(request).Body, R"(PUT {"a":1} -)");
}

TEST_F(HttpClientTest, RefusesMethodsAndFieldsThatWouldSplitTheRequest) {
  struct Case {
    std::string Method;
    std::string Name;
    std::string Value;
  };
  const Case cases[] = {
      {"GET", "X-Evil", "a\r\nHost: elsewhere"},
      {"GET", "X-Evil\r\nHost", "b"},
      {"GET", "X-Evil: c", "d"},
      {"GET / HTTP/1.1\r\nX:", "X-Ok", "e"},
  };
  for (const auto& c : cases) {
    HttpRequest request = Get("/x");
    request.Method = c.Method;
    request.Headers.Add(c.Name, c.Value);
    EXPECT_EQ(ErrorOf([&] { client.Send(request); }).Kind(), HttpErrorKind::Other) << c.Name;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpClientTest, ConditionalRequestGets304) {
  server.ServeStatic("/index.json", StaticContent{.Body = "{}", .ETag = "W/\"rev-1\""});
  HttpResponse first = client.Send(Get("/index.json"));
  ASSERT_EQ(first.Status, 200);
  ASSERT_EQ(first.Headers.Get("etag"), "W/\"rev-1\"");

  HttpRequest again = Get("/index.json");
  again.IfNoneMatch = first.Headers.Get("ETag");
  again.IfModifiedSince = "Sun, 06 Nov 1994 08:49:37 GMT";
  HttpResponse second = client.Send(again);
  EXPECT_EQ(second.Status, 304);
  EXPECT_EQ(second.Body, "");

  auto log = server.RequestsFor("/index.json");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].Headers.Contains("If-None-Match"));
  EXPECT_EQ(log[1].Headers.Get("If-None-Match"), "W/\"rev-1\"");  // sent exactly as stored
  EXPECT_EQ(log[1].Headers.Get("If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");

  again.IfNoneMatch = "\"rev-2\"";
  EXPECT_EQ(client.Send(again).Status, 200);
}

TEST_F(HttpClientTest, RangeRequests) {
  const std::string body = Payload(1000);
  server.ServeStatic("/file.bin", StaticContent{.Body = body, .Ranges = true});

  HttpRequest head = Get("/file.bin");
  head.Method = "HEAD";
  HttpResponse probe = client.Send(head);
  EXPECT_EQ(probe.Status, 200);
  EXPECT_EQ(probe.Body, "");
  EXPECT_EQ(probe.ContentLength, 1000);
  EXPECT_EQ(probe.Headers.Get("Accept-Ranges"), "bytes");

  struct Case {
    ByteRange Range;
    std::string ContentRange;
    std::string Body;
  };
  const Case cases[] = {
      {{.From = 600}, "bytes 600-999/1000", body.substr(600)},
      {{.From = 10, .To = 19}, "bytes 10-19/1000", body.substr(10, 10)},
      {{.From = 990, .To = 5000}, "bytes 990-999/1000", body.substr(990)},
  };
  for (const auto& c : cases) {
    HttpRequest request = Get("/file.bin");
    request.Range = c.Range;
    HttpResponse response = client.Send(request);
    EXPECT_EQ(response.Status, 206);
    EXPECT_EQ(response.Headers.Get("Content-Range"), c.ContentRange);
    EXPECT_EQ(response.Body, c.Body);
    EXPECT_EQ(response.ContentLength, static_cast<int64_t>(c.Body.size()));
  }
  HttpRequest past = Get("/file.bin");
  past.Range = ByteRange{.From = 1000};
  EXPECT_EQ(client.Send(past).Status, 416);
  EXPECT_EQ(server.Requests().back().Headers.Get("Range"), "bytes=1000-");
}

TEST_F(HttpClientTest, TimeLimitEndsASlowAnswer) {
  server.Handle("/slow", [](const TestRequest&) {
    return TestResponse{.Body = "late", .Delay = milliseconds(5000)};
  });
  HttpRequest request = Get("/slow");
  request.Timeout = milliseconds(200);
  auto start = Clock::now();
  HttpError error = ErrorOf([&] { client.Send(request); });
  EXPECT_EQ(error.Kind(), HttpErrorKind::Timeout);
  EXPECT_THAT(error.what(), HasSubstr("200 ms"));
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
}

TEST_F(HttpClientTest, TimeoutScopeDecidesWhetherTheBodyIsTimed) {
  // The headers come at once; the body only after a pause longer than the limit.
  server.Handle("/stalls", [](const TestRequest&) {
    return TestResponse{.Body = "body", .BodyDelay = milliseconds(700)};
  });
  HttpRequest request = Get("/stalls");
  request.Timeout = milliseconds(250);

  EXPECT_EQ(ErrorOf([&] { client.Send(request); }).Kind(), HttpErrorKind::Timeout);

  HttpClient downloads(HttpClientOptions{.TimeoutCovers = TimeoutScope::UntilHeaders});
  EXPECT_EQ(downloads.Send(request).Body, "body");

  // Under either scope, headers that do not come in time are a time-out.
  server.Handle("/stalls", [](const TestRequest&) {
    return TestResponse{.Body = "body", .Delay = milliseconds(3000)};
  });
  EXPECT_EQ(ErrorOf([&] { downloads.Send(request); }).Kind(), HttpErrorKind::Timeout);
}

TEST_F(HttpClientTest, LowSpeedLimitEndsAStalledBody) {
  // Headers at once, then silence far longer than the window: an untimed body would hang.
  server.Handle("/stalls", [](const TestRequest&) {
    return TestResponse{.Body = "body", .BodyDelay = milliseconds(5000)};
  });
  server.Handle("/pauses", [](const TestRequest&) {
    return TestResponse{.Body = "body", .BodyDelay = milliseconds(100)};
  });
  HttpClient downloads(HttpClientOptions{.TimeoutCovers = TimeoutScope::UntilHeaders,
                                         .LowSpeed = LowSpeedLimit{.Window = milliseconds(300)}});
  auto start = Clock::now();
  HttpError error = ErrorOf([&] { downloads.Send(Get("/stalls")); });
  EXPECT_EQ(error.Kind(), HttpErrorKind::Timeout);
  EXPECT_THAT(error.what(), HasSubstr("no data received in 300 ms"));
  EXPECT_LT(Clock::now() - start, milliseconds(3000));

  // A pause shorter than the window is not a stall.
  EXPECT_EQ(downloads.Send(Get("/pauses")).Body, "body");

  // The window starts when the headers have ended: a body that comes one and a half windows
  // after them has stalled, however quickly the headers came.
  server.Handle("/late", [](const TestRequest&) {
    return TestResponse{.Body = "body", .BodyDelay = milliseconds(900)};
  });
  HttpRequest late = Get("/late");
  late.LowSpeed = LowSpeedLimit{.Window = milliseconds(600)};
  HttpError lateError = ErrorOf([&] { downloads.Send(late); });
  EXPECT_EQ(lateError.Kind(), HttpErrorKind::Timeout);
  EXPECT_THAT(lateError.what(), HasSubstr("no data received in 600 ms"));

  // A request's own limit wins over the client's, and sets one where the client has none.
  HttpRequest strict = Get("/pauses");
  strict.LowSpeed = LowSpeedLimit{.MinBytes = 1000, .Window = milliseconds(50)};
  EXPECT_THAT(ErrorOf([&] { downloads.Send(strict); }).what(),
              HasSubstr("fewer than 1000 bytes received in 50 ms"));
  HttpClient untimed(HttpClientOptions{.TimeoutCovers = TimeoutScope::UntilHeaders});
  HttpRequest stalls = Get("/stalls");
  stalls.LowSpeed = LowSpeedLimit{.Window = milliseconds(200)};
  EXPECT_EQ(ErrorOf([&] { untimed.Send(stalls); }).Kind(), HttpErrorKind::Timeout);
}

TEST_F(HttpClientTest, SizeCapRefusesLargeBodies) {
  server.ServeStatic("/big", StaticContent{.Body = Payload(5000)});
  HttpRequest request = Get("/big");
  request.MaxBodyBytes = 4999;
  HttpError declared = ErrorOf([&] { client.Send(request); });
  EXPECT_EQ(declared.Kind(), HttpErrorKind::TooLarge);
  EXPECT_THAT(declared.what(), HasSubstr("5000 bytes"));

  request.MaxBodyBytes = 5000;
  EXPECT_EQ(client.Send(request).Body.size(), 5000u);

  // Without a Content-Length to judge by, the cap applies to the bytes as they arrive, and to
  // the decoded bytes of a compressed body (a small download must not inflate without bound).
  server.ServeStatic("/bomb", StaticContent{.Body = std::string(1 << 20, '\0'), .Gzip = true});
  HttpRequest bomb = Get("/bomb");
  bomb.MaxBodyBytes = 64 * 1024;
  std::atomic<int64_t> seen{0};
  HttpError streamed = ErrorOf([&] {
    client.Stream(bomb,
                  HttpStreamHandlers{.OnData = [&](std::string_view b) { seen += b.size(); }});
  });
  EXPECT_EQ(streamed.Kind(), HttpErrorKind::TooLarge);
  EXPECT_LE(seen.load(), 64 * 1024);
}

TEST_F(HttpClientTest, ConnectionDroppedMidBodyIsAConnectionError) {
  server.Handle("/cut", [](const TestRequest&) {
    return TestResponse{.Body = Payload(10000), .CutAfter = 4000};
  });
  std::string received;
  HttpError error = ErrorOf([&] {
    client.Stream(Get("/cut"),
                  HttpStreamHandlers{.OnData = [&](std::string_view b) { received.append(b); }});
  });
  EXPECT_EQ(error.Kind(), HttpErrorKind::Connection);
  EXPECT_LE(received.size(), 4000u);
  EXPECT_EQ(received, Payload(10000).substr(0, received.size()));
  // The client stays usable.
  server.ServeStatic("/ok", StaticContent{.Body = "ok"});
  EXPECT_EQ(client.Send(Get("/ok")).Body, "ok");
}

bool LibcurlIsMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libcurl.so") != std::string::npos) return true;
  return false;
}

// Making clients and reading addresses must not load libcurl: every command makes both, and the
// library with its dependencies is most of the program's start-up time. The check runs in a fresh
// process, where no earlier test has loaded it.
TEST(HttpClientDeathTest, LibcurlLoadsWithTheFirstRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        uint16_t port = 0;
        {
          HttpTestServer gone;
          port = gone.Port();
        }
        HttpClient client;
        (void)ParseUrl("https://example.com/feed/index.json");
        (void)ResolveUrl("https://example.com/feed/index.json", "../music/index.json");
        try {
          client.Send(HttpRequest{.Url = "ftp://127.0.0.1/", .AllowLoopbackHttp = true});
        } catch (const HttpError&) {
          // refused before anything is sent
        }
        if (LibcurlIsMapped()) std::_Exit(3);
        try {
          client.Send(HttpRequest{.Url = "http://127.0.0.1:" + std::to_string(port) + "/",
                                  .AllowLoopbackHttp = true});
        } catch (const HttpError&) {
          // nothing listens there
        }
        std::_Exit(LibcurlIsMapped() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpClientTest, NothingListeningIsAConnectionError) {
  uint16_t port = 0;
  {
    HttpTestServer gone;
    port = gone.Port();
  }
  HttpRequest request{.Url = "http://127.0.0.1:" + std::to_string(port) + "/",
                      .AllowLoopbackHttp = true};
  EXPECT_EQ(ErrorOf([&] { client.Send(request); }).Kind(), HttpErrorKind::Connection);
}

TEST_F(HttpClientTest, ContentDecoding) {
  const std::string body = Payload(20000);
  server.ServeStatic("/text",
                     StaticContent{.Body = body, .ContentType = "text/plain", .Gzip = true});

  HttpResponse decoded = client.Send(Get("/text"));
  EXPECT_EQ(decoded.Body, body);
  EXPECT_EQ(decoded.Headers.Get("Content-Encoding"), "gzip");
  EXPECT_FALSE(decoded.ContentLength.has_value());  // it counted the compressed bytes
  auto asked = server.Requests().back().Headers.Get("Accept-Encoding");
  ASSERT_TRUE(asked.has_value());
  EXPECT_THAT(*asked, HasSubstr("gzip"));
  EXPECT_THAT(*asked, HasSubstr("br"));

  HttpClient raw(HttpClientOptions{.AutomaticDecoding = false});
  HttpResponse plain = raw.Send(Get("/text"));
  EXPECT_FALSE(server.Requests().back().Headers.Contains("Accept-Encoding"));
  EXPECT_EQ(plain.Body, body);
  EXPECT_EQ(plain.ContentLength, static_cast<int64_t>(body.size()));
}

TEST_F(HttpClientTest, StreamingHandsOverTheBodyWithProgress) {
  const std::string body = Payload(300000);
  server.ServeStatic("/file", StaticContent{.Body = body});
  std::string received;
  std::vector<std::pair<int64_t, std::optional<int64_t>>> progress;
  std::optional<HttpResponse> head;
  HttpResponse response = client.Stream(
      Get("/file"), HttpStreamHandlers{.OnHead =
                                           [&](const HttpResponse& h) {
                                             EXPECT_TRUE(received.empty());
                                             head = h;
                                             return BodyAction::Read;
                                           },
                                       .OnData = [&](std::string_view b) { received.append(b); },
                                       .OnProgress =
                                           [&](int64_t n, std::optional<int64_t> total) {
                                             progress.emplace_back(n, total);
                                           }});
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, "");
  EXPECT_EQ(received, body);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->ContentLength, 300000);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, 300000);
  EXPECT_EQ(progress.back().second, 300000);
  for (size_t i = 1; i < progress.size(); ++i)
    EXPECT_GT(progress[i].first, progress[i - 1].first);
}

TEST_F(HttpClientTest, HeadCallbackCanSkipTheBodyOrFail) {
  server.Handle("/busy", test::FailingHandler(100, 503, "7", nullptr));
  int bodyCalls = 0;
  HttpResponse skipped = client.Stream(
      Get("/busy"),
      HttpStreamHandlers{.OnHead = [](const HttpResponse&) { return BodyAction::Skip; },
                         .OnData = [&](std::string_view) { ++bodyCalls; }});
  EXPECT_EQ(skipped.Status, 503);
  EXPECT_EQ(skipped.Headers.Get("Retry-After"), "7");
  EXPECT_EQ(bodyCalls, 0);

  // An exception from a handler comes out of Stream unchanged.
  struct Mine : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(client.Stream(Get("/busy"),
                             HttpStreamHandlers{.OnHead = [](const HttpResponse& h) -> BodyAction {
                               throw Mine("HTTP " + std::to_string(h.Status));
                             }}),
               Mine);
  server.ServeStatic("/file", StaticContent{.Body = Payload(100000)});
  EXPECT_THROW(client.Stream(
                   Get("/file"),
                   HttpStreamHandlers{.OnData = [](std::string_view) { throw Mine("disk full"); }}),
               Mine);
}

TEST_F(HttpClientTest, CancellationAbortsPromptly) {
  // Cancelled while waiting for the headers.
  server.Handle("/never", [](const TestRequest&) {
    return TestResponse{.Body = "x", .Delay = milliseconds(10000)};
  });
  std::stop_source source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(150));
    source.request_stop();
  });
  auto start = Clock::now();
  EXPECT_EQ(ErrorOf([&] { client.Send(Get("/never"), source.get_token()); }).Kind(),
            HttpErrorKind::Cancelled);
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  canceller.join();

  // Cancelled mid-body, from the thread that reads it.
  server.Handle("/stalls", [](const TestRequest&) {
    return TestResponse{.Body = "x", .BodyDelay = milliseconds(10000)};
  });
  std::stop_source midBody;
  start = Clock::now();
  HttpError error = ErrorOf([&] {
    client.Stream(Get("/stalls"),
                  HttpStreamHandlers{.OnHead =
                                         [&](const HttpResponse&) {
                                           midBody.request_stop();
                                           return BodyAction::Read;
                                         }},
                  midBody.get_token());
  });
  EXPECT_EQ(error.Kind(), HttpErrorKind::Cancelled);
  EXPECT_LT(Clock::now() - start, milliseconds(2000));

  // Already cancelled: nothing is sent.
  size_t before = server.Requests().size();
  EXPECT_EQ(ErrorOf([&] { client.Send(Get("/never"), midBody.get_token()); }).Kind(),
            HttpErrorKind::Cancelled);
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(HttpClientTest, SchemePolicyRefusesBeforeConnecting) {
  struct Case {
    std::string Url;
    bool AllowLoopbackHttp;
    HttpErrorKind Kind;
  };
  const Case cases[] = {
      // http to a host that is not loopback is refused before any lookup or connection.
      {"http://example.com/feed/index.json", true, HttpErrorKind::SchemeRefused},
      {"http://10.1.2.3/x", true, HttpErrorKind::SchemeRefused},
      // Loopback http only when the caller allows it.
      {server.Url("/x"), false, HttpErrorKind::SchemeRefused},
      {"ftp://127.0.0.1/x", true, HttpErrorKind::SchemeRefused},
      {"file:///etc/passwd", true, HttpErrorKind::SchemeRefused},
      {"not a url", true, HttpErrorKind::Other},
  };
  for (const auto& c : cases) {
    HttpRequest request{.Url = c.Url, .AllowLoopbackHttp = c.AllowLoopbackHttp};
    HttpError error = ErrorOf([&] { client.Send(request); });
    EXPECT_EQ(error.Kind(), c.Kind) << c.Url;
    if (c.Kind == HttpErrorKind::SchemeRefused) {
      EXPECT_THAT(error.what(), HasSubstr("https"));
    }
  }
  EXPECT_TRUE(server.Requests().empty());

  HttpRequest viaName{.Url = "http://localhost:" + std::to_string(server.Port()) + "/x",
                      .AllowLoopbackHttp = true};
  EXPECT_EQ(client.Send(viaName).Status, 404);
}

TEST_F(HttpClientTest, HttpsFailuresAreCleanConnectionErrors) {
  // A 64-character label is longer than DNS allows, so the resolver fails without sending a query.
  HttpRequest unresolvable{.Url = "https://" + std::string(64, 'a') + ".invalid/index.json"};
  EXPECT_EQ(ErrorOf([&] { client.Send(unresolvable); }).Kind(), HttpErrorKind::Connection);

  // A TLS handshake against a plain-HTTP server fails.
  HttpRequest notTls{.Url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/x"};
  EXPECT_EQ(ErrorOf([&] { client.Send(notTls); }).Kind(), HttpErrorKind::Connection);
}

TEST_F(HttpClientTest, FollowsRedirectsAndChecksEveryHop) {
  server.ServeStatic("/target", StaticContent{.Body = "arrived"});
  server.Handle("/relative", test::RedirectHandler("target", 302));
  server.Handle("/absolute", test::RedirectHandler(server.Url("/relative"), 301));
  HttpResponse response = client.Send(Get("/absolute"));
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, "arrived");
  EXPECT_EQ(response.EffectiveUrl, server.Url("/target"));

  // A hop to plain http elsewhere, or to another scheme, is refused like a first address.
  for (const char* location : {"http://example.com/x", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    server.Handle("/away", test::RedirectHandler(location));
    HttpError error = ErrorOf([&] { client.Send(Get("/away")); });
    EXPECT_EQ(error.Kind(), HttpErrorKind::SchemeRefused) << location;
    EXPECT_THAT(error.what(), HasSubstr("redirect")) << location;
  }

  server.Handle("/loop", test::RedirectHandler("/loop", 307));
  HttpClient few(HttpClientOptions{.MaxRedirects = 3});
  HttpError loop = ErrorOf([&] { few.Send(Get("/loop")); });
  EXPECT_EQ(loop.Kind(), HttpErrorKind::Other);
  EXPECT_THAT(loop.what(), HasSubstr("redirects"));
  EXPECT_EQ(server.RequestsFor("/loop").size(), 4u);

  HttpClient none(HttpClientOptions{.MaxRedirects = 0});
  HttpResponse raw = none.Send(Get("/loop"));
  EXPECT_EQ(raw.Status, 307);
  EXPECT_EQ(raw.Headers.Get("Location"), "/loop");
}

TEST_F(HttpClientTest, RedirectRewritesMethodAndDropsCredentialsAcrossOrigins) {
  server.Handle("/echo", [](const TestRequest& request) {
    return TestResponse{.Body = request.Method + ":" + request.Body};
  });
  server.Handle("/see-other", test::RedirectHandler("/echo", 303));
  server.Handle("/temporary", test::RedirectHandler("/echo", 307));
  HttpRequest post = Get("/see-other");
  post.Method = "POST";
  post.Body = "data";
  EXPECT_EQ(client.Send(post).Body, "GET:");
  post.Url = server.Url("/temporary");
  EXPECT_EQ(client.Send(post).Body, "POST:data");

  // 127.0.0.1 and localhost are different origins.
  std::string elsewhere = "http://localhost:" + std::to_string(server.Port()) + "/echo";
  server.Handle("/cross", test::RedirectHandler(elsewhere));
  server.Handle("/same", test::RedirectHandler("/echo"));
  for (const char* path : {"/cross", "/same"}) {
    HttpRequest request = Get(path);
    request.Headers.Add("Authorization", "Bearer secret");
    request.Headers.Add("X-Other", "kept");
    client.Send(request);
    const TestRequest last = server.Requests().back();
    EXPECT_EQ(last.Path, "/echo");
    EXPECT_EQ(last.Headers.Contains("Authorization"), std::string_view(path) == "/same") << path;
    EXPECT_EQ(last.Headers.Get("X-Other"), "kept");
  }
}

TEST_F(HttpClientTest, ReusesConnections) {
  server.ServeStatic("/a", StaticContent{.Body = "a"});
  for (int i = 0; i < 3; ++i)
    client.Send(Get("/a"));
  auto log = server.RequestsFor("/a");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].ConnectionId, log[0].ConnectionId);
  EXPECT_EQ(log[2].ConnectionId, log[0].ConnectionId);
}

TEST_F(HttpClientTest, LimitsConnectionsPerHost) {
  server.Handle("/slow", [](const TestRequest&) {
    return TestResponse{.Body = "x", .Delay = milliseconds(800)};
  });
  HttpClient limited(HttpClientOptions{.MaxConnectionsPerHost = 1});
  std::jthread first([&] { EXPECT_EQ(limited.Send(Get("/slow")).Body, "x"); });
  while (server.RequestsFor("/slow").empty())
    std::this_thread::sleep_for(milliseconds(5));

  // The second exchange waits for the slot and runs out of time before it reaches the server.
  HttpRequest second = Get("/slow");
  second.Timeout = milliseconds(200);
  EXPECT_EQ(ErrorOf([&] { limited.Send(second); }).Kind(), HttpErrorKind::Timeout);
  EXPECT_EQ(server.RequestsFor("/slow").size(), 1u);
  first.join();
}

TEST_F(HttpClientTest, LoopbackBypassesAConfiguredProxy) {
  // A proxy that does not exist: a request sent through it would fail to connect.
  const char* saved = std::getenv("http_proxy");
  std::string restore = saved ? saved : "";
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  server.ServeStatic("/direct", StaticContent{.Body = "direct"});
  HttpClient proxied;
  std::optional<HttpResponse> response;
  EXPECT_NO_THROW(response = proxied.Send(Get("/direct")));
  if (saved) {
    setenv("http_proxy", restore.c_str(), 1);
  } else {
    unsetenv("http_proxy");
  }
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->Body, "direct");
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
  const std::string body = Payload(50000);
  server.ServeStatic("/shared", StaticContent{.Body = body, .Gzip = true});
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          if (client.Send(Get("/shared")).Body == body) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace wf::http
