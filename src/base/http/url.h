#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wf::http {

// Address helpers shared by the client and by services that check an address up front. Parsing is
// libcurl's, so a service judges an address exactly as the client will.

struct UrlParts {
  std::string Scheme;  // lower case
  std::string Host;    // as written; an IPv6 address keeps its brackets
  int Port = 0;        // the scheme's default port when none is written
  bool operator==(const UrlParts&) const = default;
};

// The parts of an absolute address; empty when the text is not one.
std::optional<UrlParts> ParseUrl(std::string_view url);

// True for "localhost" (any case), an IPv4 address in 127.0.0.0/8 and the IPv6 address ::1
// (written with or without brackets).
bool IsLoopbackHost(std::string_view host);

// The client's scheme policy: the address is absolute and either https, or http to a loopback
// host when `allowLoopbackHttp` is set.
bool IsPermittedUrl(std::string_view url, bool allowLoopbackHttp);

// Resolves a reference (absolute, or relative like "catalog/x.json", "./" or "../a") against an
// absolute base address; empty when either cannot be read.
std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference);

}  // namespace wf::http
