// libcurl behind one call. Each request gets its own easy handle, so any
// number of threads may send at once.
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/settings.h"
#include "text/chars.h"

namespace scriv::platform {
namespace {

using clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The host part of a URL, lower-cased, without brackets or port.
std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return text::lower_ascii(std::string(rest.substr(1, close == std::string_view::npos ? rest.size() : close - 1)));
  }
  return text::lower_ascii(std::string(rest.substr(0, rest.find(':'))));
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

struct transfer {
  const http_request* req;
  http_response* resp;
  clock::time_point last_activity;
  curl_off_t last_down = 0, last_up = 0;
  bool idle_expired = false;
  bool callback_stopped = false;
  bool caller_stopped = false;
  clock::time_point last_stop_test{};
  bool total_reported = false;
  CURL* handle = nullptr;
};

// True once the transfer has a connection: a new one that connected, or a
// kept one (whose connect time reads 0) about to carry the request.
bool connected(CURL* h) {
  curl_off_t connect_us = 0, pretransfer_us = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  return connect_us > 0 || pretransfer_us > 0;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t bytes = size * n;
  t->last_activity = clock::now();
  // An error reply's body is no data the receiver asked for: keep it in the
  // response instead, so a streamed reader never sees it as pieces.
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (t->req->on_data && status >= 200 && status < 300) {
    // The progress callback may first run after some data has arrived: the
    // receiver learns the announced size before its first piece.
    if (t->req->on_progress && !t->total_reported) {
      t->total_reported = true;
      curl_off_t total = -1;
      curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      if (total > 0) t->req->on_progress(0, static_cast<std::uint64_t>(total));
    }
    if (!t->req->on_data(std::string_view(data, bytes))) {
      t->callback_stopped = true;
      return 0;
    }
  } else {
    t->resp->body.append(data, bytes);
  }
  return bytes;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t bytes = size * n;
  std::string line(data, bytes);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp->headers.clear();  // a new reply (after 100-continue or a redirect)
  } else {
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      t->resp->headers.emplace_back(text::lower_ascii(line.substr(0, colon)), value);
    }
  }
  t->last_activity = clock::now();
  return bytes;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<transfer*>(user);
  auto now = clock::now();
  // The test may take a lock or poll a socket: not on every received piece.
  if (t->req->should_stop && now - t->last_stop_test >= std::chrono::milliseconds(200)) {
    t->last_stop_test = now;
    if (t->req->should_stop()) {
      t->caller_stopped = true;
      return 1;
    }
  }
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
    if (t->req->on_progress) {
      t->req->on_progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal));
    }
  }
  // The idle timer runs only once connected; setting up the connection has
  // its own time-out.
  if (!connected(t->handle)) {
    t->last_activity = now;
    return 0;
  }
  if (std::chrono::duration<double>(now - t->last_activity).count() > t->req->idle_timeout_s) {
    t->idle_expired = true;
    return 1;
  }
  return 0;
}

http_failure classify(CURLcode code, bool connected) {
  switch (code) {
    case CURLE_OK:
      return http_failure::none;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
      return http_failure::cannot_send;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return http_failure::bad_url;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? http_failure::timed_out : http_failure::cannot_send;
    case CURLE_PARTIAL_FILE:
      return http_failure::body_incomplete;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return http_failure::connection_lost;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return http_failure::tls;
    default:
      return http_failure::other;
  }
}

// The calling thread's kept handle: libcurl keeps a handle's connections
// open for its next transfer, also across curl_easy_reset.
struct kept_handle {
  CURL* h = nullptr;
  ~kept_handle() {
    if (h) curl_easy_cleanup(h);
  }
};

// CR or LF would end the header line early, so the rest would go out as
// headers (or a request) of the caller's choosing; other control characters
// have no place in a header either. Tab is white space there.
bool header_is_clean(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

CURL* acquire_handle(bool reuse) {
  if (!reuse) return curl_easy_init();
  thread_local kept_handle kept;
  if (!kept.h) kept.h = curl_easy_init();
  return kept.h;
}

}  // namespace

http_response http_send(const http_request& request) {
  global_init();
  http_response resp;
  for (const auto& [name, value] : request.headers) {
    if (!header_is_clean(name) || !header_is_clean(value) ||
        name.find(':') != std::string::npos || name.empty()) {
      resp.failure = http_failure::bad_header;
      // Only the name: the value may be a secret.
      resp.reason = "header " + std::string(header_is_clean(name) ? name : "?") +
                    " holds a control character or is malformed; nothing was sent";
      return resp;
    }
  }
  CURL* h = acquire_handle(request.reuse_connection);
  if (!h) {
    resp.failure = http_failure::other;
    resp.reason = "cannot create an HTTP handle";
    return resp;
  }
  transfer t{&request, &resp, clock::now()};
  t.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max(1.0, request.connect_timeout_s * 1000)));
  if (request.total_timeout_s > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max(1.0, request.total_timeout_s * 1000)));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = setting("CA_BUNDLE");
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  // libcurl would otherwise send 127.0.0.1 through a user's proxy.
  if (is_loopback_host(url_host(request.url))) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(h);
  const bool had_connection = connected(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = status;

  if (code == CURLE_OK) {
    resp.failure = http_failure::none;
  } else if (t.idle_expired) {
    resp.failure = http_failure::timed_out;
    resp.reason = "no data for " + std::to_string(request.idle_timeout_s) + " s";
  } else if (t.callback_stopped) {
    resp.failure = http_failure::aborted;
    resp.reason = "stopped by the receiver";
  } else if (t.caller_stopped) {
    resp.failure = http_failure::aborted;
    resp.reason = "stopped by the caller";
  } else {
    resp.failure = classify(code, had_connection);
    resp.reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }
  curl_slist_free_all(headers);
  if (request.reuse_connection) {
    curl_easy_reset(h);  // forgets our buffers and callbacks, keeps the connection
  } else {
    curl_easy_cleanup(h);
  }
  return resp;
}

std::string redact_url(std::string_view url) {
  std::string out(url);
  auto q = out.find_first_of("?#");
  if (q != std::string::npos) out.erase(q);
  auto scheme = out.find("://");
  std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  auto path = out.find('/', host_start);
  auto at = out.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
  return out;
}

}  // namespace scriv::platform
