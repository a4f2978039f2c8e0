// Internal to src/service.
// The service's HTTP layer over cpp-httplib: a route table given as data,
// served on one address with one thread per accepted connection.
//
// Every reply, the server's own 403/404/405/500 included, carries the three
// CORS headers. Requests from a foreign page (an `Origin` other than the
// service's own) or for another host name (`Host` other than the service's
// own address) are refused with 403 before any route runs. OPTIONS is
// answered for every path with its `Allow` methods, HEAD for every GET path,
// an unknown path with 404 and a method outside a path's list with 405. A
// handler that throws gets a plain 500 reply that never shows the failure's
// text (the text goes to the console as one line).
//
// A request head above MAX_HEAD_BYTES is refused with 431 before more of it
// is read. Byte ranges are never served: a Range header gets the whole reply.
//
// A request body above MAX_BODY_BYTES is refused with 413 (a chunked body,
// whose size is not known up front, with 411) and a JSON error before any
// of it is read; GET, HEAD and OPTIONS never read a body. A connection whose
// body was left unread is closed after the reply, so those bytes are never
// taken for a next request. (What each request head gets is decided by
// service/request_policy.h, from the head alone.)
//
// At most `max_connections` connections are served at once without
// trimming: above that, connections that have not sent a complete request
// head for a few seconds (slow or idle clients) are closed, so a status poll
// is still answered (platform/connections.h).
//
// Streaming routes return an `event_generator`: its first event is produced
// inside the handler, before the reply is committed, and every further event
// is written as one chunk as soon as it is produced.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "service/event_stream.h"
#include "service/request_policy.h"
#include "text/http_message.h"
#include "text/json.h"

namespace scriv::service {

using plain_handler = std::function<text::route_reply(const text::route_request&)>;
using stream_handler = std::function<event_generator(const text::route_request&)>;

struct route {
  std::string path;
  std::vector<std::string> methods;  // "GET", "POST"
  plain_handler plain;               // exactly one of the two is set
  stream_handler stream;
  std::string stream_content_type = "text/event-stream; charset=utf-8";
};

// A route's JSON reply: status 200, "application/json", the value written
// compactly with sorted keys and \u escapes, then "\n". Never fails.
text::route_reply json_reply(const text::json& value);

// The connection cap for a process that may hold `descriptor_limit` open
// descriptors: below it, with room left for files, the engine and review
// connections.
std::size_t connection_cap(std::size_t descriptor_limit);

// Serves `routes` on host:port until the process ends. Returns false (after
// printing why) when the address cannot be bound, before `on_bound` runs;
// otherwise runs `on_bound` once the address is ours, then serves. Blocks.
bool serve_http(const std::vector<route>& routes, const std::string& host, int port,
                std::size_t max_connections, const std::function<void()>& on_bound = {});

}  // namespace scriv::service
