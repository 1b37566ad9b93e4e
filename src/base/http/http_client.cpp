#include "base/http/http_client.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/http/curl_api.h"
#include "base/http/url.h"
#include "base/text/text.h"

namespace wf::http {

namespace {

using Clock = std::chrono::steady_clock;

// Idle lanes kept for reuse; more are closed when returned.
constexpr size_t kMaxIdleLanes = 16;
// Connections one lane keeps open.
constexpr long kLaneConnections = 4;
// A redirect's own body is thrown away; one longer than this is not worth reading to the end.
constexpr int64_t kMaxRedirectBody = 64 * 1024;

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Origin(const UrlParts& parts) {
  return parts.Scheme + "://" + text::ToLowerInvariant(parts.Host) + ":" +
         std::to_string(parts.Port);
}

// Names only the scheme and host of a refused address: its path or query may carry a secret.
std::string RefusalMessage(const UrlParts& parts, bool allowLoopbackHttp) {
  return "refused " + parts.Scheme + "://" + parts.Host + ": only https" +
         (allowLoopbackHttp ? " (or http to a loopback host)" : "") + " is allowed";
}

HttpErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PROXY:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Connection;
    default:
      return HttpErrorKind::Other;
  }
}

// DNS answers and TLS sessions shared by every lane of one client.
class Share {
 public:
  Share() : handle_(Curl().share_init()) {
    if (handle_ == nullptr) throw HttpError(HttpErrorKind::Other, "libcurl: out of memory");
    const CurlApi& curl = Curl();
    curl.share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl.share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl.share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl.share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl.share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
  }
  ~Share() { Curl().share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* Get() const { return handle_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks_.at(static_cast<size_t>(data)).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks_.at(static_cast<size_t>(data)).unlock();
  }

  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// One transfer lane: an easy handle driven through its own multi handle, which holds the lane's
// connection cache and lets another thread wake a waiting transfer (cancellation).
struct Lane {
  CURLM* Multi = nullptr;
  CURL* Easy = nullptr;
  std::string LastOrigin;

  Lane() : Multi(Curl().multi_init()), Easy(Curl().easy_init()) {
    if (Multi == nullptr || Easy == nullptr) {
      Release();
      throw HttpError(HttpErrorKind::Other, "libcurl: out of memory");
    }
    Curl().multi_setopt(Multi, CURLMOPT_MAXCONNECTS, kLaneConnections);
  }
  ~Lane() { Release(); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

 private:
  void Release() {
    if (Easy != nullptr) Curl().easy_cleanup(Easy);
    if (Multi != nullptr) Curl().multi_cleanup(Multi);
    Easy = nullptr;
    Multi = nullptr;
  }
};

class LanePool {
 public:
  std::unique_ptr<Lane> Take(const std::string& origin) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                               [&](const auto& lane) { return lane->LastOrigin == origin; });
        auto pick = it != idle_.rend() ? std::prev(it.base()) : std::prev(idle_.end());
        std::unique_ptr<Lane> lane = std::move(*pick);
        idle_.erase(pick);
        return lane;
      }
    }
    return std::make_unique<Lane>();
  }

  void Give(std::unique_ptr<Lane> lane) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleLanes) idle_.push_back(std::move(lane));
    // Otherwise the lane (and its connections) closes as it goes out of scope.
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Lane>> idle_;  // guarded by mu_; most recently returned last
};

// Limits concurrent exchanges per origin.
class HostSlots {
 public:
  enum class Wait { Acquired, Stopped, TimedOut };

  explicit HostSlots(int limit) : limit_(limit) {}

  Wait Acquire(const std::string& origin, std::optional<Clock::time_point> deadline,
               std::stop_token stop) {
    if (limit_ <= 0) return Wait::Acquired;
    std::unique_lock lock(mu_);
    auto free = [&] { return inUse_[origin] < limit_; };
    bool got = deadline ? cv_.wait_until(lock, stop, *deadline, free) : cv_.wait(lock, stop, free);
    if (!got) {
      if (inUse_[origin] == 0) inUse_.erase(origin);
      return stop.stop_requested() ? Wait::Stopped : Wait::TimedOut;
    }
    ++inUse_[origin];
    return Wait::Acquired;
  }

  void Release(const std::string& origin) {
    if (limit_ <= 0) return;
    {
      std::lock_guard lock(mu_);
      if (--inUse_[origin] <= 0) inUse_.erase(origin);
    }
    cv_.notify_all();
  }

 private:
  const int limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, int> inUse_;  // guarded by mu_
};

// What one hop of an exchange learned, filled in by libcurl's callbacks on the calling thread.
struct Hop {
  enum class Abort { None, Skip, TooLarge, HandlerThrew, RedirectBodyTooLong };

  const HttpStreamHandlers* Handlers = nullptr;
  bool FollowRedirects = false;
  bool Decoding = false;
  std::optional<int64_t> MaxBody;
  std::string Url;

  int Status = 0;
  std::vector<HttpHeaders::Entry> RawHeaders;  // while the header block is read
  HttpHeaders Headers;                         // once it has ended
  bool HeadersDone = false;
  bool IsRedirect = false;
  std::optional<int64_t> ContentLength;
  int64_t Received = 0;
  int64_t Discarded = 0;
  // Every byte of this hop handed over by libcurl (header lines, body, a redirect's body), for the
  // low-speed limit.
  int64_t Arrived = 0;

  Abort Aborted = Abort::None;
  std::exception_ptr Error;
  std::string TooLargeMessage;
  std::array<char, CURL_ERROR_SIZE> ErrorBuffer{};

  bool FinalHeadersDone() const { return HeadersDone && !IsRedirect; }

  HttpResponse Head() const {
    return HttpResponse{
        .Status = Status, .Headers = Headers, .EffectiveUrl = Url, .ContentLength = ContentLength};
  }

  void StartResponse(std::string_view statusLine) {
    Status = 0;
    RawHeaders.clear();
    Headers = {};
    HeadersDone = false;
    IsRedirect = false;
    ContentLength.reset();
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    auto space = statusLine.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view code = statusLine.substr(space + 1, 3);
    Status = text::ParseInt32(code).value_or(0);
  }

  // Called at the blank line that ends a header block; false aborts the transfer.
  bool EndOfHeaders() {
    if (Status >= 100 && Status < 200) return true;  // an interim answer; the real one follows
    HeadersDone = true;
    for (auto& [name, value] : RawHeaders)
      Headers.Add(std::move(name), std::move(value));
    RawHeaders.clear();
    std::optional<int64_t> declared;
    if (auto value = Headers.Get("Content-Length")) {
      auto n = text::ParseInt64(TrimOws(*value));
      if (n && *n >= 0) declared = n;
    }
    auto encoding = Headers.Get("Content-Encoding");
    bool decoded = Decoding && encoding && !TrimOws(*encoding).empty() &&
                   !text::EqualsIgnoreCase(TrimOws(*encoding), "identity");
    ContentLength = decoded ? std::nullopt : declared;
    if (FollowRedirects && IsRedirectStatus(Status) && Headers.Contains("Location")) {
      IsRedirect = true;
      return true;
    }
    if (MaxBody && ContentLength && *ContentLength > *MaxBody) {
      Aborted = Abort::TooLarge;
      TooLargeMessage = "response body of " + std::to_string(*ContentLength) +
                        " bytes exceeds the limit of " + std::to_string(*MaxBody) + " bytes";
      return false;
    }
    if (Handlers->OnHead) {
      try {
        if (Handlers->OnHead(Head()) == BodyAction::Skip) {
          Aborted = Abort::Skip;
          return false;
        }
      } catch (...) {
        Error = std::current_exception();
        Aborted = Abort::HandlerThrew;
        return false;
      }
    }
    return true;
  }

  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    hop->Arrived += static_cast<int64_t>(n);
    if (line.starts_with("HTTP/")) {
      hop->StartResponse(line);
      return n;
    }
    if (hop->HeadersDone) return n;  // trailers of a chunked body
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\r' || content.back() == '\n'))
      content.remove_suffix(1);
    if (content.empty()) return hop->EndOfHeaders() ? n : 0;
    if (content.front() == ' ' || content.front() == '\t') {
      // An obsolete folded line continues the previous field.
      if (!hop->RawHeaders.empty()) {
        hop->RawHeaders.back().second += " ";
        hop->RawHeaders.back().second += TrimOws(content);
      }
      return n;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return n;
    hop->RawHeaders.emplace_back(std::string(TrimOws(content.substr(0, colon))),
                                 std::string(TrimOws(content.substr(colon + 1))));
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t n = size * count;
    hop->Arrived += static_cast<int64_t>(n);
    if (hop->IsRedirect) {
      hop->Discarded += static_cast<int64_t>(n);
      if (hop->Discarded > kMaxRedirectBody) {
        hop->Aborted = Abort::RedirectBodyTooLong;
        return CURL_WRITEFUNC_ERROR;
      }
      return n;
    }
    hop->Received += static_cast<int64_t>(n);
    if (hop->MaxBody && hop->Received > *hop->MaxBody) {
      hop->Aborted = Abort::TooLarge;
      hop->TooLargeMessage =
          "response body exceeds the limit of " + std::to_string(*hop->MaxBody) + " bytes";
      return CURL_WRITEFUNC_ERROR;
    }
    try {
      if (hop->Handlers->OnData) hop->Handlers->OnData(std::string_view(data, n));
      if (hop->Handlers->OnProgress) hop->Handlers->OnProgress(hop->Received, hop->ContentLength);
    } catch (...) {
      hop->Error = std::current_exception();
      hop->Aborted = Abort::HandlerThrew;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* grown = Curl().slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw HttpError(HttpErrorKind::Other, "libcurl: out of memory");
  (void)list.release();
  list.reset(grown);
}

// The policy reads an address with our own parser and libcurl reads it again to connect. True when
// libcurl names another scheme, host or port, so that no address passes the policy as one place
// and reaches another. An address libcurl cannot read at all fails in the transfer, with its
// message.
bool CurlReadsElsewhere(const std::string& url, const UrlParts& parts) {
  const CurlApi& curl = Curl();
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> u(curl.url(), curl.url_cleanup);
  if (!u) throw HttpError(HttpErrorKind::Other, "libcurl: out of memory");
  // The flags of libcurl's own transfer.
  constexpr unsigned kFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
  if (curl.url_set(u.get(), CURLUPART_URL, url.c_str(), kFlags) != CURLUE_OK) return false;
  auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl.url_get(u.get(), part, &value, flags) != CURLUE_OK || value == nullptr)
      return std::nullopt;
    std::string out(value);
    curl.free(value);
    return out;
  };
  auto scheme = get(CURLUPART_SCHEME, 0);
  auto host = get(CURLUPART_HOST, 0);
  auto port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return !scheme || !host || !port || text::ToLowerInvariant(*scheme) != parts.Scheme ||
         *host != parts.Host || text::ParseInt32(*port) != parts.Port;
}

// An HTTP token (a method or a field name): visible ASCII except separators.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = text::IsAsciiLetter(c) || text::IsAsciiDigit(c) ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Header values may not carry line breaks: one would smuggle a second field into the request.
bool IsSafeFieldText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions Options;
  std::string NoProxy;
  // Made by the first request, which is also what loads libcurl; read-only afterwards. The share
  // is declared before the lanes so that it outlives their handles: libcurl refuses to free a
  // share still in use.
  std::once_flag StartOnce;
  std::unique_ptr<Share> SharedData;
  LanePool Lanes;
  HostSlots Slots;
  Slist ConnectTo;  // LoopbackHosts as "host::127.0.0.1:" entries

  explicit Impl(HttpClientOptions options)
      : Options(std::move(options)), Slots(Options.MaxConnectionsPerHost) {
    // A loopback address never goes through a proxy: the loopback servers (the program's own,
    // the test servers) are on this machine. The user's own exclusions are kept.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') {
        NoProxy = value;
        break;
      }
    }
    if (NoProxy != "*") {
      NoProxy += NoProxy.empty() ? "" : ",";
      NoProxy += "localhost,127.0.0.0/8,::1";
    }
  }

  // A failure leaves nothing set, and the next request tries again.
  void Start() {
    std::call_once(StartOnce, [this] {
      auto share = std::make_unique<Share>();
      Slist connectTo;
      for (const auto& host : Options.LoopbackHosts)
        Append(connectTo, host + "::127.0.0.1:");
      SharedData = std::move(share);
      ConnectTo = std::move(connectTo);
    });
  }

  enum class LoopEnd { Finished, Cancelled, TimedOut, Stalled };

  HttpResponse Run(const HttpRequest& request, const HttpStreamHandlers& handlers,
                   std::stop_token stop) {
    std::chrono::milliseconds timeout = request.Timeout.value_or(Options.RequestTimeout);
    std::optional<Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Clock::now() + timeout;
    auto timedOut = [&] {
      return HttpError(HttpErrorKind::Timeout,
                       "request timed out after " + FormatDuration(timeout));
    };
    auto cancelled = [] { return HttpError(HttpErrorKind::Cancelled, "request cancelled"); };
    std::optional<LowSpeedLimit> lowSpeed = request.LowSpeed ? request.LowSpeed : Options.LowSpeed;
    if (lowSpeed && (lowSpeed->MinBytes <= 0 || lowSpeed->Window.count() <= 0)) lowSpeed.reset();
    auto stalled = [&] {
      std::string what = lowSpeed->MinBytes == 1
                             ? "no data"
                             : "fewer than " + std::to_string(lowSpeed->MinBytes) + " bytes";
      return HttpError(HttpErrorKind::Timeout, "transfer stalled: " + what + " received in " +
                                                   FormatDuration(lowSpeed->Window));
    };

    std::string method = request.Method.empty() ? "GET" : request.Method;
    if (!IsToken(method)) throw HttpError(HttpErrorKind::Other, "invalid request method");
    HttpHeaders headers = request.Headers;
    if (request.Range) {
      std::string range = "bytes=" + std::to_string(request.Range->From) + "-";
      if (request.Range->To) range += std::to_string(*request.Range->To);
      headers.Set("Range", range);
    }
    if (request.IfNoneMatch) headers.Set("If-None-Match", *request.IfNoneMatch);
    if (request.IfModifiedSince) headers.Set("If-Modified-Since", *request.IfModifiedSince);
    for (const auto& [name, value] : headers.Entries()) {
      if (!IsToken(name) || !IsSafeFieldText(value)) {
        throw HttpError(HttpErrorKind::Other, "invalid request header: " + name);
      }
    }
    const std::string* body = &request.Body;
    static const std::string kNoBody;

    std::string url = request.Url;
    std::optional<UrlParts> parts = ParseUrl(url);
    if (!parts) throw HttpError(HttpErrorKind::Other, "not an absolute URL");
    for (int redirects = 0;; ++redirects) {
      if (!IsPermittedUrl(url, request.AllowLoopbackHttp)) {
        throw HttpError(
            HttpErrorKind::SchemeRefused,
            (redirects > 0 ? "redirect " : "") + RefusalMessage(*parts, request.AllowLoopbackHttp));
      }
      if (stop.stop_requested()) throw cancelled();
      Start();
      if (CurlReadsElsewhere(url, *parts)) {
        throw HttpError(HttpErrorKind::SchemeRefused, "refused " + parts->Scheme + "://" +
                                                          parts->Host + ": libcurl reads the " +
                                                          "address as another place");
      }
      std::string origin = Origin(*parts);

      Hop hop;
      hop.Handlers = &handlers;
      hop.FollowRedirects = Options.MaxRedirects > 0;
      hop.Decoding = Options.AutomaticDecoding;
      hop.MaxBody = request.MaxBodyBytes;
      hop.Url = url;

      switch (Slots.Acquire(origin, deadline, stop)) {
        case HostSlots::Wait::Acquired:
          break;
        case HostSlots::Wait::Stopped:
          throw cancelled();
        case HostSlots::Wait::TimedOut:
          throw timedOut();
      }
      LoopEnd end;
      CURLcode code = CURLE_OK;
      try {
        std::unique_ptr<Lane> lane = Lanes.Take(origin);
        end = Perform(*lane, hop, method, headers, *body, deadline, lowSpeed, stop, code);
        lane->LastOrigin = origin;
        Lanes.Give(std::move(lane));
      } catch (...) {
        Slots.Release(origin);
        throw;
      }
      Slots.Release(origin);

      switch (hop.Aborted) {
        case Hop::Abort::HandlerThrew:
          std::rethrow_exception(hop.Error);
        case Hop::Abort::TooLarge:
          throw HttpError(HttpErrorKind::TooLarge, hop.TooLargeMessage);
        default:
          break;
      }
      if (end == LoopEnd::Cancelled) throw cancelled();
      if (end == LoopEnd::TimedOut) throw timedOut();
      if (end == LoopEnd::Stalled) throw stalled();
      if (hop.Aborted == Hop::Abort::Skip) return hop.Head();

      if (hop.IsRedirect) {
        if (redirects + 1 > Options.MaxRedirects) {
          throw HttpError(HttpErrorKind::Other, "too many redirects (more than " +
                                                    std::to_string(Options.MaxRedirects) + ")");
        }
        auto next = ResolveUrl(url, hop.Headers.Get("Location").value_or(""));
        std::optional<UrlParts> nextParts = next ? ParseUrl(*next) : std::nullopt;
        if (!nextParts) throw HttpError(HttpErrorKind::Other, "redirect to an invalid URL");
        // As browsers do: 303 turns any method but HEAD into GET, and so do 301 and 302 for POST.
        bool toGet = (hop.Status == 303 && method != "HEAD") ||
                     ((hop.Status == 301 || hop.Status == 302) && method == "POST");
        if (toGet) {
          method = "GET";
          body = &kNoBody;
          headers.Remove("Content-Type");
        }
        // Credentials meant for one origin do not follow a redirect to another.
        if (Origin(*nextParts) != origin) {
          headers.Remove("Authorization");
          headers.Remove("Proxy-Authorization");
          headers.Remove("Cookie");
        }
        url = std::move(*next);
        parts = std::move(nextParts);
        continue;
      }

      if (code == CURLE_OK) {
        if (!hop.HeadersDone) throw HttpError(HttpErrorKind::Other, "no HTTP answer received");
        return hop.Head();
      }
      if (stop.stop_requested()) throw cancelled();
      std::string message = hop.ErrorBuffer[0] != '\0' ? std::string(hop.ErrorBuffer.data())
                                                       : std::string(Curl().easy_strerror(code));
      throw HttpError(KindOf(code), message);
    }
  }

  void Configure(CURL* easy, Hop& hop, const std::string& method, const HttpHeaders& headers,
                 const std::string& body, Slist& list) {
    const CurlApi& curl = Curl();
    curl.easy_reset(easy);
    auto set = [&](CURLcode code) {
      if (code != CURLE_OK) {
        throw HttpError(HttpErrorKind::Other,
                        std::string("libcurl refused an option: ") + curl.easy_strerror(code));
      }
    };
    set(curl.easy_setopt(easy, CURLOPT_URL, hop.Url.c_str()));
    set(curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl.easy_setopt(easy, CURLOPT_SHARE, SharedData->Get()));
    set(curl.easy_setopt(easy, CURLOPT_USERAGENT, Options.UserAgent.c_str()));
    set(curl.easy_setopt(easy, CURLOPT_NOPROXY, NoProxy.c_str()));
    set(curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl.easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
    set(curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.ErrorBuffer.data()));
    if (!Options.CaFile.empty())
      set(curl.easy_setopt(easy, CURLOPT_CAINFO, Options.CaFile.c_str()));
    if (ConnectTo) set(curl.easy_setopt(easy, CURLOPT_CONNECT_TO, ConnectTo.get()));
    if (Options.ConnectTimeout.count() > 0) {
      set(curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(Options.ConnectTimeout.count())));
    }
    if (Options.ConnectionLifetime.count() > 0) {
      set(curl.easy_setopt(easy, CURLOPT_MAXLIFETIME_CONN,
                           static_cast<long>(Options.ConnectionLifetime.count())));
    }
    if (Options.AutomaticDecoding) {
      set(curl.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""));  // every encoding built in
    } else {
      set(curl.easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    }
    set(curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::OnHeaderLine));
    set(curl.easy_setopt(easy, CURLOPT_HEADERDATA, &hop));
    set(curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::OnBody));
    set(curl.easy_setopt(easy, CURLOPT_WRITEDATA, &hop));

    if (method == "GET") {
      set(curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    } else if (method == "HEAD") {
      set(curl.easy_setopt(easy, CURLOPT_NOBODY, 1L));
    } else {
      if (method != "POST") set(curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
      if (method == "POST" || !body.empty()) {
        set(curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size())));
        set(curl.easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()));
      }
    }

    for (const auto& [name, value] : headers.Entries()) {
      // "Name;" is curl's way to send a field with an empty value.
      Append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    // No form type is invented for a body the caller did not type, and no 100-continue round trip.
    if (!body.empty() && !headers.Contains("Content-Type")) Append(list, "Content-Type:");
    if (!headers.Contains("Expect")) Append(list, "Expect:");
    set(curl.easy_setopt(easy, CURLOPT_HTTPHEADER, list.get()));
  }

  LoopEnd Perform(Lane& lane, Hop& hop, const std::string& method, const HttpHeaders& headers,
                  const std::string& body, std::optional<Clock::time_point> deadline,
                  const std::optional<LowSpeedLimit>& lowSpeed, std::stop_token stop,
                  CURLcode& code) {
    Slist list;
    Configure(lane.Easy, hop, method, headers, body, list);
    if (Curl().multi_add_handle(lane.Multi, lane.Easy) != CURLM_OK) {
      throw HttpError(HttpErrorKind::Other, "libcurl could not start the transfer");
    }
    struct Detach {
      Lane& L;
      // Resetting drops the handle's pointers into this call's state before the lane is reused.
      ~Detach() {
        Curl().multi_remove_handle(L.Multi, L.Easy);
        Curl().easy_reset(L.Easy);
      }
    } detach{lane};

    const bool headersOnly = Options.TimeoutCovers == TimeoutScope::UntilHeaders;
    LoopEnd end = LoopEnd::Finished;
    // The low-speed window in progress: when it began and the bytes that had arrived by then.
    // A new window starts when the headers have ended, so the header bytes never carry a body
    // that stalls right after them through a first window.
    Clock::time_point windowStart = Clock::now();
    int64_t windowBytes = 0;
    bool bodyWindow = false;
    {
      // Wakes the poll below at once when the caller cancels.
      CURLM* multi = lane.Multi;
      std::stop_callback wake(stop, [multi] { Curl().multi_wakeup(multi); });
      for (;;) {
        int running = 0;
        CURLMcode mc = Curl().multi_perform(lane.Multi, &running);
        if (mc != CURLM_OK) {
          throw HttpError(HttpErrorKind::Other,
                          std::string("libcurl: ") + Curl().multi_strerror(mc));
        }
        if (running == 0) break;
        if (stop.stop_requested()) {
          end = LoopEnd::Cancelled;
          break;
        }
        int waitMs = 1000;
        if (deadline && !(headersOnly && hop.FinalHeadersDone())) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
          if (left.count() <= 0) {
            end = LoopEnd::TimedOut;
            break;
          }
          waitMs = static_cast<int>(std::min<int64_t>(left.count(), waitMs));
        }
        if (lowSpeed) {
          Clock::time_point now = Clock::now();
          if (!bodyWindow && hop.FinalHeadersDone()) {
            bodyWindow = true;
            windowStart = now;
            windowBytes = hop.Arrived;
          }
          if (now - windowStart >= lowSpeed->Window) {
            if (hop.Arrived - windowBytes < lowSpeed->MinBytes) {
              end = LoopEnd::Stalled;
              break;
            }
            windowStart = now;
            windowBytes = hop.Arrived;
          }
          auto left =
              std::chrono::ceil<std::chrono::milliseconds>(windowStart + lowSpeed->Window - now);
          waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 1, waitMs));
        }
        mc = Curl().multi_poll(lane.Multi, nullptr, 0, waitMs, nullptr);
        if (mc != CURLM_OK) {
          throw HttpError(HttpErrorKind::Other,
                          std::string("libcurl: ") + Curl().multi_strerror(mc));
        }
      }
    }
    if (end == LoopEnd::Finished) {
      int left = 0;
      while (CURLMsg* msg = Curl().multi_info_read(lane.Multi, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
    }
    return end;
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::Options() const {
  return impl_->Options;
}

HttpResponse HttpClient::Send(const HttpRequest& request, std::stop_token stop) {
  std::string body;
  HttpStreamHandlers handlers{.OnData = [&](std::string_view bytes) { body.append(bytes); }};
  HttpResponse response = impl_->Run(request, handlers, std::move(stop));
  response.Body = std::move(body);
  return response;
}

HttpResponse HttpClient::Stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                std::stop_token stop) {
  return impl_->Run(request, handlers, std::move(stop));
}

}  // namespace wf::http
