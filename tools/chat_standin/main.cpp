// chat_standin: a stand-in for a chat-completions endpoint and for the
// maker's server (lesson upload and rules), for tests.
//
//   chat_standin --port-file FILE --record FILE [--script FILE] [--port N]
//
// Listens on 127.0.0.1 (port 0 = any free port; the port is written to
// --port-file once listening). Every request is appended to --record as one
// JSON line {"method", "path", "headers", "body"} before it is answered, so a
// test reads exactly what was sent (lessons uploaded, reviews asked for).
//
// The script holds one line per answer:
//   <path> [when "<text>"] <action> [argument]
// A line with `when` answers every request to its path whose content holds
// the text (the de-AI text of a chat request, else the raw body); the first
// such line wins, so requests that come in any order (two review workers)
// each get their own answer. Otherwise the plain lines of one path are used
// in order and the last one repeats. Actions:
//   ok              answer with the de-AI text of the request (after "【降味后】\n")
//   text "<json>"   answer with this content (a JSON string literal)
//   refusal         answer with a request for the article
//   leak            answer with a thinking line before the de-AI text
//   status N        reply with HTTP status N and a JSON error body
//   hang S [action [argument]]
//                   wait S seconds, then answer with the action (default ok)
//   raw "<json>"    reply 200 with this body (a JSON string literal), as is
//   replace "<a>" "<b>" ["<c>" "<d>" ...]
//                   answer with the de-AI text, every a replaced by b, c by d
//                   (JSON string literals), as a reviewer's correction
//   accept          the maker's upload route: reply {"status": "ok"}
//   rules [..]      the maker's rules route: reply {"rules": [{"rule": r}...]}
//                   for a JSON array of texts
// A path without a script line gets 404.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text/json.h"

namespace {

struct action {
  std::string kind;
  std::string arg;
};

struct conditional {
  std::string needle;
  action then;
};

std::mutex mu;
std::map<std::string, std::vector<action>> script;
std::map<std::string, std::vector<conditional>> when_script;
std::map<std::string, std::size_t> used;

// Reads "<action> [argument]"; a quoted argument is a JSON string literal.
bool parse_action(std::istringstream& ls, action& a) {
  if (!(ls >> a.kind)) return false;
  std::string arg;
  std::getline(ls, arg);
  while (!arg.empty() && arg.front() == ' ') arg.erase(arg.begin());
  if (a.kind != "replace" && !arg.empty() && arg.front() == '"') {
    auto v = scriv::text::parse_json(arg);
    if (!v || !v->is_string()) return false;
    arg = v->get<std::string>();
  }
  a.arg = arg;
  return true;
}

// Reads a leading JSON string literal off the stream.
bool parse_literal(std::istringstream& ls, std::string& out) {
  ls >> std::ws;
  std::string lit;
  char c;
  if (!ls.get(c) || c != '"') return false;
  lit += c;
  bool escaped = false;
  while (ls.get(c)) {
    lit += c;
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      auto v = scriv::text::parse_json(lit);
      if (!v || !v->is_string()) return false;
      out = v->get<std::string>();
      return true;
    }
  }
  return false;
}
std::string record_path;

bool load_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string p;
    ls >> p;
    std::streampos at = ls.tellg();
    std::string word;
    ls >> word;
    action a;
    if (word == "when") {
      conditional c;
      if (!parse_literal(ls, c.needle) || !parse_action(ls, c.then)) {
        std::cerr << "chat_standin: bad script line: " << line << std::endl;
        return false;
      }
      when_script[p].push_back(std::move(c));
      script[p];  // the path is scripted
      continue;
    }
    ls.clear();
    ls.seekg(at);
    if (!parse_action(ls, a)) {
      std::cerr << "chat_standin: bad script line: " << line << std::endl;
      return false;
    }
    script[p].push_back(std::move(a));
  }
  return true;
}

std::string deai_of(const std::string& body) {
  auto v = scriv::text::parse_json(body);
  if (!v || !v->is_object() || !v->contains("messages")) return {};
  for (const auto& m : (*v)["messages"]) {
    if (m.value("role", "") != "user") continue;
    std::string content = m.value("content", "");
    const std::string mark = "【降味后】\n";
    auto at = content.find(mark);
    return at == std::string::npos ? std::string() : content.substr(at + mark.size());
  }
  return {};
}

std::string completion(const std::string& content) {
  scriv::text::json reply = {
      {"id", "chatcmpl-standin"},
      {"object", "chat.completion"},
      {"choices", scriv::text::json::array(
                      {scriv::text::json{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", content}}},
                                         {"finish_reason", "stop"}}})}};
  return scriv::text::write_request_body(reply);
}

void record(const httplib::Request& req) {
  scriv::text::json line = scriv::text::json::object();
  line["method"] = req.method;
  line["path"] = req.path;
  scriv::text::json headers = scriv::text::json::object();
  for (const auto& [k, v] : req.headers) headers[k] = v;
  line["headers"] = headers;
  line["body"] = req.body;
  std::lock_guard lock(mu);
  std::ofstream out(record_path, std::ios::app | std::ios::binary);
  out << scriv::text::write_request_body(line) << "\n";
}

std::string rules_reply(const std::string& list) {
  auto v = scriv::text::parse_json(list);
  scriv::text::json rules = scriv::text::json::array();
  if (v && v->is_array())
    for (const auto& r : *v) rules.push_back({{"rule", r}});
  return scriv::text::write_request_body(scriv::text::json{{"rules", rules}});
}

void handle(const httplib::Request& req, httplib::Response& res) {
  record(req);
  const std::string deai = deai_of(req.body);
  const std::string& content = deai.empty() ? req.body : deai;
  action a;
  {
    std::lock_guard lock(mu);
    bool chosen = false;
    if (auto w = when_script.find(req.path); w != when_script.end()) {
      for (const auto& c : w->second)
        if (content.find(c.needle) != std::string::npos) {
          a = c.then;
          chosen = true;
          break;
        }
    }
    if (!chosen) {
      auto it = script.find(req.path);
      if (it == script.end() || it->second.empty()) {
        res.status = 404;
        res.set_content("{\"error\": \"no script for this path\"}", "application/json");
        return;
      }
      std::size_t& n = used[req.path];
      a = it->second[std::min(n, it->second.size() - 1)];
      ++n;
    }
  }
  if (a.kind == "hang") {
    std::istringstream ls(a.arg);
    double seconds = 0;
    ls >> seconds;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    action then{"ok", ""};
    if (ls >> std::ws && !ls.eof() && !parse_action(ls, then)) then = {"unknown", ""};
    a = then;
  }
  if (a.kind == "accept") {
    res.set_content("{\"status\": \"ok\"}", "application/json");
  } else if (a.kind == "rules") {
    res.set_content(rules_reply(a.arg), "application/json");
  } else if (a.kind == "replace") {
    std::string out = deai;
    std::istringstream ls(a.arg);
    std::string from, to;
    while (parse_literal(ls, from) && parse_literal(ls, to)) {
      if (from.empty()) continue;
      for (std::size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += to.size())
        out.replace(at, from.size(), to);
    }
    res.set_content(completion(out), "application/json");
  } else if (a.kind == "ok") {
    res.set_content(completion(deai), "application/json");
  } else if (a.kind == "text") {
    res.set_content(completion(a.arg), "application/json");
  } else if (a.kind == "refusal") {
    res.set_content(completion("你还没有提供文章内容，请把文章内容粘贴过来。"), "application/json");
  } else if (a.kind == "leak") {
    res.set_content(completion("Wait, I need to check the numbers again.\n" + deai),
                    "application/json");
  } else if (a.kind == "status") {
    res.status = std::stoi(a.arg);
    res.set_content("{\"error\": {\"message\": \"stand-in status\"}}", "application/json");
  } else if (a.kind == "raw") {
    res.set_content(a.arg, "application/json");
  } else {
    res.status = 500;
    res.set_content("{\"error\": \"unknown script action\"}", "application/json");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_file, script_file;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port-file")
      port_file = argv[i + 1];
    else if (k == "--record")
      record_path = argv[i + 1];
    else if (k == "--script")
      script_file = argv[i + 1];
    else if (k == "--port")
      port = std::atoi(argv[i + 1]);
  }
  if (port_file.empty() || record_path.empty()) {
    std::cerr << "usage: chat_standin --port-file FILE --record FILE [--script FILE] [--port N]\n";
    return 2;
  }
  if (!script_file.empty() && !load_script(script_file)) {
    std::cerr << "chat_standin: cannot read script " << script_file << std::endl;
    return 2;
  }
  httplib::Server server;
  server.Get(".*", handle);
  server.Post(".*", handle);
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "chat_standin: cannot listen" << std::endl;
    return 1;
  }
  {
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  server.listen_after_bind();
  return 0;
}
