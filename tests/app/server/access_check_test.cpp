/*
 * Sends handwritten HTTP/1.1 requests to the fixture's server and checks the status, headers and
 * body that come back; only the token-choosing test needs no server. The tests share the fixture's
 * token, its access object, a clock they can move forward and a language setting guarded by a
 * mutex. Because a request is plain text, a case can repeat, misspell or leave out a header. A
 * browser's path runs through several tests: an address with a token or one-time code gives a
 * redirect and a cookie, and that cookie then opens the page and the API.
 */
#include "app/server/access_check.h"

#include <gtest/gtest.h>

#include "app/server/server_fixture.h"

namespace wf::server::testing {
namespace {

using AccessTest = ServerFixture;

// Sixteen characters is the shortest environment token taken unchanged. With fifteen, or none at
// all, the result is a generated token of 32 lowercase hex digits.
TEST(AccessTokenTest, EnvironmentTokenNeedsSixteenCharacters) {
  EXPECT_EQ(AccessCheck::ChooseToken(std::string(16, 'x')), std::string(16, 'x'));
  const std::string random = AccessCheck::ChooseToken(std::string(15, 'x'));
  EXPECT_EQ(random.size(), 32u);
  EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two generated tokens must differ, which rules out a constant fallback.
  EXPECT_NE(random, AccessCheck::ChooseToken(std::nullopt));
}

// The expected statuses show the order of the checks. A bad Host gives 421 even with a valid
// token; next, a missing token or foreign origin gives 403, even on an unknown path; only a
// request that passes both can get 404. The root differs: without a valid cookie or t it answers
// 401, and the header token does not count there.
TEST_F(AccessTest, TableOfHostsTokensAndOrigins) {
  // Accepted origins and the cookie name contain the port, so the rows are built from the running
  // server's port.
  const std::string port = std::to_string(Port());
  const std::string cookie = CookieHeader();
  const std::string header = TokenHeader();
  struct Case {
    std::string Name;
    std::string Method;
    std::string Target;
    // Each line must bring its own line ending, since the loop adds only the blank line that
    // closes the header block.
    std::string Headers;  // complete header lines, Host included
    int Status;
  };
  const std::vector<Case> cases = {
      {"header, no origin", "GET", "/api/ping", "Host: 127.0.0.1:" + port + "\r\n" + header, 200},
      {"cookie, own origin", "GET", "/api/ping",
       "Host: 127.0.0.1:" + port + "\r\n" + cookie + "Origin: http://127.0.0.1:" + port + "\r\n",
       200},
      {"cookie, localhost origin", "GET", "/api/ping",
       "Host: localhost:" + port + "\r\n" + cookie + "Origin: http://localhost:" + port + "\r\n",
       200},
      {"host without port", "GET", "/api/ping", "Host: localhost\r\n" + header, 200},
      {"no token", "GET", "/api/ping", "Host: 127.0.0.1:" + port + "\r\n", 403},
      {"no token on a script", "GET", "/app.js", "Host: 127.0.0.1:" + port + "\r\n", 403},
      {"no token, unknown path", "GET", "/nowhere", "Host: 127.0.0.1:" + port + "\r\n", 403},
      {"token, unknown path", "GET", "/nowhere", "Host: 127.0.0.1:" + port + "\r\n" + header, 404},
      {"wrong token", "GET", "/api/ping",
       "Host: 127.0.0.1:" + port + "\r\nX-Wrenfold-Token: tok+en/0123456789abcdeF\r\n", 403},
      {"token as a prefix", "GET", "/api/ping",
       "Host: 127.0.0.1:" + port + "\r\nX-Wrenfold-Token: tok+en/0123456789abcde\r\n", 403},
      {"two token headers", "GET", "/api/ping",
       "Host: 127.0.0.1:" + port + "\r\n" + header + header, 403},
      {"cookie of another port", "GET", "/api/ping",
       "Host: 127.0.0.1:" + port + "\r\nCookie: wf_token_1=" + PercentEncode(std::string(kToken)) +
           "\r\n",
       403},
      {"cookie named as before", "GET", "/api/ping",
       "Host: 127.0.0.1:" + port + "\r\nCookie: wf_token=" + PercentEncode(std::string(kToken)) +
           "\r\n",
       403},
      {"origin null", "GET", "/api/ping",
       "Host: 127.0.0.1:" + port + "\r\n" + cookie + "Origin: null\r\n", 403},
      {"origin of another port", "GET", "/api/ping",
       "Host: 127.0.0.1:" + port + "\r\n" + cookie + "Origin: http://127.0.0.1:1\r\n", 403},
      {"foreign origin", "POST", "/api/answer",
       "Host: 127.0.0.1:" + port + "\r\n" + header + "Origin: http://evil.example\r\n", 403},
      {"origin with a path", "GET", "/api/ping",
       "Host: 127.0.0.1:" + port + "\r\n" + header + "Origin: http://127.0.0.1:" + port + "/\r\n",
       403},
      {"localhost in capitals", "GET", "/api/ping", "Host: LOCALHOST:" + port + "\r\n" + header,
       421},
      {"IPv6 loopback", "GET", "/api/ping", "Host: [::1]:" + port + "\r\n" + header, 421},
      {"foreign host", "GET", "/api/ping", "Host: evil.example\r\n" + header, 421},
      {"rebinding host", "GET", "/api/ping", "Host: 127.0.0.1.evil.example\r\n" + header, 421},
      {"no host", "GET", "/api/ping", header, 421},
      {"empty host", "GET", "/api/ping", "Host: \r\n" + header, 421},
      {"two hosts", "GET", "/api/ping",
       "Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n" + header, 421},
      {"foreign host at the root with t", "GET", "/?t=" + PercentEncode(std::string(kToken)),
       "Host: [::1]:" + port + "\r\n", 421},
      {"root with only the header", "GET", "/", "Host: 127.0.0.1:" + port + "\r\n" + header, 401},
      {"root with cookie", "GET", "/", "Host: 127.0.0.1:" + port + "\r\n" + cookie, 200},
      {"root, wrong t, cookie", "GET", "/?t=nope", "Host: 127.0.0.1:" + port + "\r\n" + cookie,
       200},
      {"root, wrong t", "GET", "/?t=nope", "Host: 127.0.0.1:" + port + "\r\n", 401},
      {"root, t twice", "GET",
       "/?t=" + PercentEncode(std::string(kToken)) + "&t=" + PercentEncode(std::string(kToken)),
       "Host: 127.0.0.1:" + port + "\r\n", 401},
      {"post to root with t", "POST", "/?t=" + PercentEncode(std::string(kToken)),
       "Host: 127.0.0.1:" + port + "\r\n", 302},
      {"method the check ignores", "DELETE", "/api/ping", "Host: 127.0.0.1:" + port + "\r\n", 403},
  };
  for (const Case& c : cases) {
    const auto r =
        Exchange(Port(), c.Method + " " + c.Target + " HTTP/1.1\r\n" + c.Headers + "\r\n");
    EXPECT_EQ(r.Status, c.Status) << c.Name;
    // These refusals carry no body. The 401 at the root is left out because it comes with a page
    // for the user.
    if (c.Status == 421 || c.Status == 403) {
      EXPECT_EQ(r.Body, "") << c.Name;
    }
  }
}

// The redirect to "/" takes the token out of the address, and the cookie carries it from then on.
TEST_F(AccessTest, TokenInTheQuerySetsThePortCookieAndRedirects) {
  // Sent with a valid cookie too: the cookie is set again anyway.
  const auto r = Get("/?t=" + PercentEncode(std::string(kToken)), CookieHeader());
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Header("location"), "/");
  const std::string cookie = r.Header("set-cookie");
  // Browsers do not separate cookies by port, so the port in the name keeps servers on one host
  // from overwriting each other's cookie. The token's "+" and "/" are stored as %2B and %2F.
  EXPECT_EQ(cookie, "wf_token_" + std::to_string(Port()) +
                        "=tok%2Ben%2F0123456789abcdef; path=/; samesite=strict; httponly");
  // The cookie as the browser sends it back opens the API.
  const std::string value = cookie.substr(0, cookie.find(';'));
  // A browser returns only the part before the first semicolon, without the attributes. The 200
  // also shows that the server decodes the value before comparing it.
  const auto api = Exchange(
      Port(), "GET /api/ping HTTP/1.1\r\nHost: " + Host() + "\r\nCookie: " + value + "\r\n\r\n");
  EXPECT_EQ(api.Status, 200);
  EXPECT_EQ(access_->OpenAddress(),
            "http://127.0.0.1:" + std::to_string(Port()) + "/?t=tok%2Ben%2F0123456789abcdef");
}

TEST_F(AccessTest, OneTimeCodeWorksOnceAndOnlyWithinItsLifetime) {
  // Keeps everything from "?code=" on, ready to go after "/" in a request line. An address without
  // that text would make substr throw.
  auto codeOf = [](const std::string& address) { return address.substr(address.find("?code=")); };
  const std::string address = access_->IssueOneTimeCode();
  EXPECT_TRUE(address.starts_with("http://127.0.0.1:" + std::to_string(Port()) + "/?code="));
  EXPECT_EQ(address.find(std::string(kToken)), std::string::npos);
  const std::string code = codeOf(address);
  const auto first = Exchange(Port(), "GET /" + code + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  EXPECT_EQ(first.Status, 302);
  EXPECT_TRUE(first.Header("set-cookie").starts_with(access_->CookieName() + "="));
  // The first exchange used the code up, so the identical request now gets 401.
  const auto again = Exchange(Port(), "GET /" + code + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  EXPECT_EQ(again.Status, 401);

  const std::string late = codeOf(access_->IssueOneTimeCode());
  // Moving the clock avoids a real wait. This second code has not been used, so its age alone must
  // cause the 401.
  now_ = now_.load() + std::chrono::seconds(61);
  EXPECT_EQ(Exchange(Port(), "GET /" + late + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n").Status,
            401);
}

TEST_F(AccessTest, InterfaceFilesNeedTheCookie) {
  auto r = Exchange(Port(), "GET / HTTP/1.1\r\nHost: " + Host() + "\r\n" + CookieHeader() + "\r\n");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "index");
  EXPECT_EQ(r.Header("content-security-policy"), std::string(kInterfacePolicy));
  r = Exchange(Port(),
               "GET /app.css HTTP/1.1\r\nHost: " + Host() + "\r\n" + CookieHeader() + "\r\n");
  EXPECT_EQ(r.Body, "css");
  EXPECT_EQ(r.Header("content-type"), "text/css; charset=utf-8");
  // The policy header goes out with the page, not with the stylesheet.
  EXPECT_EQ(r.Header("content-security-policy"), "");
}

TEST_F(AccessTest, UnauthorizedPageFollowsTheLanguagePreference) {
  const std::string request = "GET / HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  auto r = Exchange(Port(), request);
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.Body.find("open the exact link"), std::string::npos);
  {
    // The braces release the lock before the next request. Held across it, the lock could block a
    // server thread that needs the language while this test waits for the answer.
    std::lock_guard lock(mu_);
    language_ = "vi";
  }
  // The same request now gives the other text, so the language is read anew and not fixed at
  // startup.
  r = Exchange(Port(), request);
  EXPECT_NE(r.Body.find("mở đúng đường dẫn"), std::string::npos);
}

// Each job's files are served without the token under the job's own prefix, for GET only; the
// prefix a page learns from its own address opens no other job's files.
TEST_F(AccessTest, JobFilesPrefixServesOnlyItsOwnJobWithoutToken) {
  dir_.Write("jobs/job1/output/index.html", "<p>hi</p>");
  dir_.Write("jobs/job2/output/secret.html", "<p>other job</p>");
  const std::string own = access_->JobFilesPrefix("job1");
  EXPECT_TRUE(own.starts_with("/p/"));
  EXPECT_NE(own, access_->JobFilesPrefix("job2"));
  // Asking again must give the same prefix, or links already handed out would stop working.
  EXPECT_EQ(own, access_->JobFilesPrefix("job1"));
  // A page sandboxed without allow-same-origin, as under the policy checked below, sends "Origin:
  // null". The API refuses that origin, but this route has to accept it.
  auto get = [&](const std::string& path, const std::string& extra = "") {
    return Exchange(Port(), "GET " + path + " HTTP/1.1\r\nHost: " + Host() +
                                "\r\nOrigin: null\r\n" + extra + "\r\n");
  };
  auto r = get(own + "files/job1/output/index.html");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "<p>hi</p>");
  EXPECT_EQ(r.Header("content-security-policy"), "sandbox allow-scripts allow-popups allow-forms");
  // %31 is the digit 1, so the id is compared after decoding: job%31 counts as job1.
  EXPECT_EQ(get(own + "files/job%31/output/index.html").Status,
            200);  // the id as the router reads it
  r = Exchange(Port(), "POST " + own + "files/job1/output/index.html HTTP/1.1\r\nHost: " + Host() +
                           "\r\n\r\n");
  EXPECT_EQ(r.Status, 403);
  // Another job through this job's prefix, or any made-up prefix: refused without the token, and
  // not found with it.
  std::string wrong = own;
  // The last character is the closing slash, so this changes the one before it: "a/" becomes "0/",
  // and "0/" becomes "1/". The result keeps its length and form but belongs to no job here.
  wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == '0' ? '1' : '0';
  for (const std::string& path :
       std::vector<std::string>{own + "files/job2/output/secret.html",
                                std::string("/p/0000/files/job1/output/index.html"),
                                wrong + "files/job1/output/index.html"}) {
    EXPECT_EQ(get(path).Status, 403) << path;
    // Unlike the lambda above, Get sends the token. The answer is still 404, so the token does not
    // make up for a wrong prefix.
    EXPECT_EQ(Get(path).Status, 404) << path;
  }
  EXPECT_EQ(get(own + "FILES/job1/output/index.html").Status, 403);
  // Only the file route lives under the prefix: climbing out of it reaches nothing else.
  for (const std::string& tail : std::vector<std::string>{
           "../api/ping", "%2e%2e/api/ping", "files/job1/../../api/ping",
           "files/job1/..%2F..%2Fapi/ping", "api/ping", "files/job1/../../job2/output/secret.html",
           "files/job1/..%2F..%2Fjob2%2Foutput%2Fsecret.html"}) {
    const int status = get(own + tail).Status;
    // Either status will do, as it depends on whether the path fails at the access check or at
    // routing. A 200 would mean that a plain or encoded ".." had reached the API or the other
    // job's file, which does exist.
    EXPECT_TRUE(status == 403 || status == 404) << tail << " " << status;
  }
}

}  // namespace
}  // namespace wf::server::testing
