/*
 * Decides, before routing, whether a request may go on, and makes the links, codes and keys that
 * let one in. A token or one-time code presented at "/" is traded for a cookie, and later requests
 * pass on that cookie or on a token header. Job files have their own keys, derived from a secret
 * drawn at construction, so no list of them is kept. The options and the secret are constant, the
 * port is atomic, and only the one-time codes need the mutex.
 */
#include "app/server/access_check.h"

#include "base/crypto/crypto.h"

namespace wf::server {

namespace {

constexpr std::string_view kPageEnglish =
    "<p style='font-family:sans-serif'>Wrenfold: open the exact link with <code>?t=…</code> "
    "printed in the console window.</p>";
constexpr std::string_view kPageVietnamese =
    "<p style='font-family:sans-serif'>Wrenfold: mở đúng đường dẫn có <code>?t=…</code> được in "
    "ra trong cửa sổ console.</p>";

// The host name of a Host header value: "[::1]:80" -> "[::1]", "localhost:80" -> "localhost".
std::string_view HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    // Without a closing bracket the whole value is returned, which matches neither allowed name.
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

AccessCheck::AccessCheck(AccessOptions options)
    : options_(std::move(options)), filesSecret_(crypto::RandomBytes(32)) {}

std::string AccessCheck::JobFilesKey(std::string_view jobId) const {
  // The HMAC-SHA256 gives 64 hexadecimal digits, of which the first 32 (128 bits) form the key.
  // The same job id gives the same key for the life of this object.
  return crypto::HexLower(crypto::HmacSha256Raw(filesSecret_, jobId)).substr(0, 32);
}

std::string AccessCheck::JobFilesPrefix(std::string_view jobId) const {
  return "/p/" + JobFilesKey(jobId) + "/";
}

bool AccessCheck::JobFilesKeyMatches(std::string_view key, std::string_view jobId) const {
  return crypto::ConstantTimeEquals(key, JobFilesKey(jobId));
}

// "/p/<key>/files/<id>/<rest>" whose key is the job's own.
bool AccessCheck::IsJobFilePath(std::string_view path) const {
  constexpr std::string_view kStart = "/p/";
  if (!path.starts_with(kStart)) return false;
  path.remove_prefix(kStart.size());
  // For "/p/ab/files/7/x.css" the key is "ab" and the id "7". The slash after the id is required,
  // so "/p/ab/files/7" does not match.
  const size_t keyEnd = path.find('/');
  if (keyEnd == std::string_view::npos) return false;
  const std::string_view key = path.substr(0, keyEnd);
  path.remove_prefix(keyEnd + 1);
  constexpr std::string_view kFiles = "files/";
  if (!path.starts_with(kFiles)) return false;
  path.remove_prefix(kFiles.size());
  const size_t idEnd = path.find('/');
  if (idEnd == std::string_view::npos || idEnd == 0) return false;
  // The router decodes the id the same way, segment by segment.
  return JobFilesKeyMatches(key, PercentDecode(path.substr(0, idEnd)));
}

std::string AccessCheck::ChooseToken(const std::optional<std::string>& fromEnvironment) {
  if (fromEnvironment && fromEnvironment->size() >= 16) return *fromEnvironment;
  return crypto::RandomHex(32);
}

std::string AccessCheck::BaseAddress() const {
  return "http://127.0.0.1:" + std::to_string(Port());
}

std::string AccessCheck::OpenAddress() const {
  return BaseAddress() + "/?t=" + PercentEncode(options_.Token);
}

std::string AccessCheck::IssueOneTimeCode() {
  std::string code = crypto::RandomHex(32);
  const auto now = options_.Now();
  {
    std::lock_guard lock(mu_);
    // Expired codes are cleared whenever a new one is issued, so unused ones do not pile up. A
    // code whose time equals `now` counts as expired, just as in TakeCode.
    std::erase_if(codes_, [&](const auto& item) { return item.second <= now; });
    codes_[code] = now + options_.CodeLifetime;
  }
  return BaseAddress() + "/?code=" + code;
}

std::string AccessCheck::CookieName() const {
  return "wf_token_" + std::to_string(Port());
}

bool AccessCheck::TokenMatches(std::string_view candidate) const {
  return crypto::ConstantTimeEquals(candidate, options_.Token);
}

bool AccessCheck::TakeCode(std::string_view code) {
  const auto now = options_.Now();
  std::lock_guard lock(mu_);
  // Codes are random and few; looking each up by constant-time comparison keeps timing flat.
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (crypto::ConstantTimeEquals(it->first, code)) {
      // Freshness is read before the erase, which ends the iterator. The code is removed even when
      // it came too late, so no code can be tried twice.
      const bool fresh = now < it->second;
      codes_.erase(it);
      return fresh;
    }
  }
  return false;
}

Response AccessCheck::CookieRedirect() const {
  // Redirecting to the bare "/" takes the token or code out of the address the browser shows.
  Response r = Response::Empty(302);
  r.With("Location", "/");
  r.With("Set-Cookie", CookieName() + "=" + PercentEncode(options_.Token) +
                           "; path=/; samesite=strict; httponly");
  return r;
}

Response AccessCheck::Unauthorized() const {
  const bool vi = options_.Language() == "vi";
  return Response::Text(401, "text/html; charset=utf-8",
                        std::string(vi ? kPageVietnamese : kPageEnglish));
}

std::optional<Response> AccessCheck::Check(const Request& request) {
  const auto hosts = request.HeaderValues("Host");
  // With no Host header or several, the name stays empty and the request ends in 421.
  const std::string_view host = hosts.size() == 1 ? HostName(hosts.front()) : std::string_view();
  if (host != "127.0.0.1" && host != "localhost") return Response::Empty(421);

  const std::optional<std::string> cookie = request.Cookie(CookieName());
  const bool cookieOk = cookie && TokenMatches(*cookie);

  if (request.Path.empty() || request.Path == "/") {
    const auto t = request.QueryValues("t");
    // The token is tried before the code, so a link with a good token does not use up a code.
    if (t.size() == 1 && TokenMatches(t.front())) return CookieRedirect();
    const auto code = request.QueryValues("code");
    if (code.size() == 1 && TakeCode(code.front())) return CookieRedirect();
    if (cookieOk) return std::nullopt;
    return Unauthorized();
  }

  // This must come before the token test, since these requests carry neither cookie nor header.
  // Other methods on the same path still need the token.
  if (request.Method == "GET" && IsJobFilePath(request.Path)) return std::nullopt;

  bool tokenOk = cookieOk;
  if (!tokenOk) {
    const auto header = request.HeaderValues("X-Wrenfold-Token");
    tokenOk = header.size() == 1 && TokenMatches(header.front());
  }
  std::string origin;
  // Several Origin values are joined with commas, and such a joined text equals neither allowed
  // address.
  for (std::string_view value : request.HeaderValues("Origin")) {
    if (!origin.empty()) origin.push_back(',');
    origin += value;
  }
  const std::string port = std::to_string(Port());
  const bool originOk = origin.empty() || origin == "http://127.0.0.1:" + port ||
                        origin == "http://localhost:" + port;
  // The Origin counts even with a good cookie: browsers share cookies between ports of one host,
  // so a page served from another local port could send it along.
  if (tokenOk && originOk) return std::nullopt;
  return Response::Empty(403);
}

}  // namespace wf::server
