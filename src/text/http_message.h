// Plain request and reply values for route handlers that live outside the
// HTTP service (the review handlers): the service parses a request into a
// `route_request`, the handler returns a `route_reply`, and the service writes
// it. No server code here, so handler libraries never link the server.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace scriv::text {

struct route_request {
  std::string method;  // "GET", "POST", ...
  std::string path;
  std::string body;    // raw bytes
  std::string content_type;
  // Header names lower-cased.
  std::map<std::string, std::string> headers;
  // Query parameters (first value of each name).
  std::map<std::string, std::string> params;
  // True once the client has closed its connection (the service sets it;
  // empty elsewhere). Cheap enough to ask before every engine call.
  std::function<bool()> client_gone;
};

struct route_reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace scriv::text
