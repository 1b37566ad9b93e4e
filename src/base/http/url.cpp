#include "base/http/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "base/text/text.h"

namespace wf::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Schemes curl does not build in still parse, so that an ftp:// address is refused by the policy
// with a clear message rather than reported as malformed.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

std::optional<std::string> GetPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

bool SetUrl(CURLU* u, std::string_view url) {
  // curl wants a terminated string and refuses embedded NULs, which no address may hold anyway.
  if (url.find('\0') != std::string_view::npos) return false;
  std::string copy(url);
  return curl_url_set(u, CURLUPART_URL, copy.c_str(), kParseFlags) == CURLUE_OK;
}

}  // namespace

std::optional<UrlParts> ParseUrl(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u || !SetUrl(u.get(), url)) return std::nullopt;
  auto scheme = GetPart(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  // file:///x has no host; the policy refuses it by its scheme.
  auto host = GetPart(u.get(), CURLUPART_HOST);
  auto port = GetPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  UrlParts parts{.Scheme = text::ToLowerInvariant(*scheme), .Host = host.value_or("")};
  if (port) parts.Port = text::ParseInt32(*port).value_or(0);
  return parts;
}

bool IsLoopbackHost(std::string_view host) {
  if (text::EqualsIgnoreCase(host, "localhost")) return true;
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

bool IsPermittedUrl(std::string_view url, bool allowLoopbackHttp) {
  auto parts = ParseUrl(url);
  if (!parts) return false;
  if (parts->Scheme == "https") return true;
  return parts->Scheme == "http" && allowLoopbackHttp && IsLoopbackHost(parts->Host);
}

std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference) {
  UrlHandle u(curl_url());
  if (!u || !SetUrl(u.get(), base)) return std::nullopt;
  // With a URL already held, curl_url_set reads a relative reference against it.
  if (!SetUrl(u.get(), reference)) return std::nullopt;
  return GetPart(u.get(), CURLUPART_URL);
}

}  // namespace wf::http
