// The one HTTP client of the system (libcurl): the engine manager, the review
// call, the maker's server and the launcher's downloads all use it.
//   - TLS certificates are verified; the CA bundle can be set with the
//     setting YANLAN_CA_BUNDLE (for tests with a local CA).
//   - Requests to 127.0.0.1 / localhost never go through a proxy; other
//     requests honour the usual proxy variables.
//   - Time-outs: one for setting up the connection, and one for every single
//     wait for data (an idle timer); a limit for the whole exchange only when
//     the request sets one.
//   - A header name or value holding a control character (CR, LF, NUL, ...)
//     is refused before anything is sent: it would end the header line and
//     smuggle headers or a request of its own.
// Thread-safe: every call uses its own handle, except that a request marked
// `reuse_connection` uses the calling thread's own kept handle, whose
// connection stays open for that thread's next such request. Never throws,
// never prints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scriv::platform {

enum class http_failure {
  none,             // a reply arrived (any status)
  cannot_send,      // no connection: refused, unresolved, connect time-out, send failed
  bad_url,          // the URL itself is refused (malformed, a scheme other than http(s)):
                    // no attempt can succeed
  connection_lost,  // the peer closed without any reply, or reset or aborted the connection
  body_incomplete,  // the peer closed in an orderly way before the reply body was complete
  timed_out,        // a single wait for reply data took longer than idle_timeout_s,
                    // or the whole exchange longer than total_timeout_s
  aborted,          // the on_data callback or should_stop asked to stop
  bad_header,       // a header holds a control character: nothing was sent
  tls,              // certificate or handshake failure
  other,
};

struct http_request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double connect_timeout_s = 10;
  double idle_timeout_s = 30;
  // When above 0: the longest the whole exchange may take, connection
  // included, to the millisecond (the idle timer is only looked at about once
  // a second).
  double total_timeout_s = 0;
  // Asked on the calling thread while the exchange runs (every few tenths of
  // a second at most): true ends it at once as `aborted`.
  std::function<bool()> should_stop;
  bool follow_redirects = false;
  // When set, the body bytes of a 2xx reply are handed over as they arrive
  // instead of being collected in `http_response::body` (any other reply's
  // body is still collected there); return false to stop.
  std::function<bool(std::string_view chunk)> on_data;
  // Download progress: bytes so far and total (0 when unknown).
  std::function<void(std::uint64_t done, std::uint64_t total)> on_progress;
  // Keep the connection for the next request of this thread that sets this
  // too (frequent small requests to one peer, such as health checks): each
  // new connection costs the peer a slot in its listen queue.
  bool reuse_connection = false;
};

struct http_response {
  http_failure failure = http_failure::other;
  std::string reason;  // the operating-system or libcurl reason on failure
  long status = 0;     // HTTP status when a reply arrived
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // A reply arrived, whatever its status (check `status` for 200).
  bool replied() const { return failure == http_failure::none; }
};

http_response http_send(const http_request& request);

// Removes user-info and query from a URL, for log lines.
std::string redact_url(std::string_view url);

}  // namespace scriv::platform
