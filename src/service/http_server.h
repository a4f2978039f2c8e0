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
// Streaming routes return an `event_generator`: its first event is produced
// inside the handler, before the reply is committed, and every further event
// is written as one chunk as soon as it is produced.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/event_stream.h"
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

// Serves `routes` on host:port until the process ends. Returns false (after
// printing why) when the address cannot be bound. Blocks.
bool serve_http(const std::vector<route>& routes, const std::string& host, int port);

}  // namespace scriv::service
