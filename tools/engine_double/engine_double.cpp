// The engine double: a stand-in for the llama.cpp server build, speaking its
// "/health" and "/completion" protocol with deterministic answers and
// scriptable misbehaviour (scenarios). See README.md beside this file for the
// command line, the answer rule, the record file and every scenario key.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

const steady::time_point g_start = steady::now();
std::string g_cwd;
std::string g_record_path;
int g_ngl = 0;
int g_slot_ctx = 4096;  // tokens one request may hold (see main)
std::string g_model_path;  // "-m" as given
int g_ordinal = 0;  // how many doubles were started before this one (from the record)
std::atomic<int> g_healthy_replies{0};
std::mutex g_record_mu;
std::string g_cpu_variant;  // the CPU variant "loaded" at start (see load_cpu_variant)

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void record(const json& line) {
  std::lock_guard<std::mutex> lock(g_record_mu);
  std::ofstream out(g_record_path, std::ios::app | std::ios::binary);
  // Bodies may carry invalid UTF-8; keep them readable instead of failing.
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// ---- scenarios ----

using scenario = std::map<std::string, std::string>;

void parse_items(const std::string& text, scenario& into) {
  std::string item;
  auto flush = [&] {
    auto eq = item.find('=');
    if (eq != std::string::npos) {
      std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t\r"));
        s.erase(s.find_last_not_of(" \t\r") + 1);
        return s;
      };
      into[trim(key)] = trim(value);
    }
    item.clear();
  };
  for (char c : text) {
    if (c == '\n' || c == ';')
      flush();
    else
      item += c;
  }
  flush();
}

scenario current_scenario() {
  scenario s;
  parse_items(env("ENGINE_DOUBLE_SCENARIO"), s);
  std::string file = env("ENGINE_DOUBLE_SCENARIO_FILE");
  if (file.empty()) file = g_cwd + "/engine_double.scenario";
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    parse_items(ss.str(), s);
  }
  return s;
}

double num(const scenario& s, const std::string& key, double fallback = 0) {
  auto it = s.find(key);
  if (it == s.end() || it->second.empty()) return fallback;
  return std::atof(it->second.c_str());
}
bool flag(const scenario& s, const std::string& key) { return num(s, key) != 0; }

// ---- the answer ----

std::string user_text(const std::string& prompt) {
  const std::string open = "<|im_start|>user\n", close = "<|im_end|>";
  auto a = prompt.find(open);
  if (a == std::string::npos) return prompt;
  a += open.size();
  auto b = prompt.find(close, a);
  return prompt.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

bool is_num_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

void drop_number(std::string& s, const std::string& number) {
  if (number.empty()) return;
  for (auto pos = s.find(number); pos != std::string::npos; pos = s.find(number, pos)) {
    bool before = pos > 0 && is_num_char(s[pos - 1]);
    bool after = pos + number.size() < s.size() && is_num_char(s[pos + number.size()]);
    if (before || after) {
      pos += number.size();
      continue;
    }
    s.erase(pos, number.size());
  }
}

// The paragraph of a per-paragraph prompt: the user text less the lines the
// prompt builder puts before it (the completeness rule, the number-lock line).
std::string paragraph_of(const std::string& user) {
  static const std::string RULE = "每句完整、句号/感叹号/问号结尾，段落完整输出。";
  static const std::string LOCK = "⟦数字锁定⟧";
  std::string out;
  std::stringstream ss(user);
  bool first = true;
  for (std::string line; std::getline(ss, line);) {
    if (line == RULE || line.compare(0, LOCK.size(), LOCK) == 0) continue;
    if (!first) out += "\n";
    out += line;
    first = false;
  }
  return out;
}

// Splits UTF-8 text after each of the marks (kept with the piece before).
std::vector<std::string> cut_after(const std::string& text, const std::vector<std::string>& marks) {
  std::vector<std::string> pieces;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    bool cut = false;
    for (const std::string& m : marks) {
      if (text.compare(i, m.size(), m) == 0) {
        cur += m;
        i += m.size();
        cut = true;
        break;
      }
    }
    if (cut) {
      pieces.push_back(cur);
      cur.clear();
    } else {
      cur += text[i++];
    }
  }
  if (!cur.empty()) pieces.push_back(cur);
  return pieces;
}

// A rewrite that keeps every fact and word but not the order: sentences in
// reverse order, and the comma clauses of a sentence without digits in
// reverse order (numbers keep their order inside their sentence, as a
// careful writer keeps them). With sentences shorter than 25 characters and
// two or more of them per paragraph it clears the copy measures of the
// service's checks.
std::string reorder(const std::string& paragraph) {
  static const std::vector<std::string> ENDS = {"。", "！", "？", "；"};
  static const std::vector<std::string> COMMA = {"，"};
  std::vector<std::string> sentences = cut_after(paragraph, ENDS);
  std::string out;
  for (auto it = sentences.rbegin(); it != sentences.rend(); ++it) {
    std::string body = *it, end;
    for (const std::string& e : ENDS)
      if (body.size() >= e.size() && body.compare(body.size() - e.size(), e.size(), e) == 0) {
        end = e;
        body.resize(body.size() - e.size());
        break;
      }
    if (std::any_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out += body + end;
      continue;
    }
    std::vector<std::string> clauses = cut_after(body, COMMA);
    for (std::string& c : clauses)
      if (c.size() >= 3 && c.compare(c.size() - 3, 3, "，") == 0) c.resize(c.size() - 3);
    for (std::size_t i = clauses.size(); i-- > 0;) {
      out += clauses[i];
      if (i > 0) out += "，";
    }
    out += end;
  }
  return out;
}

// The default rule: the word table over the user text (or, with
// `answer=paragraph` / `answer=reorder`, over the paragraph alone).
std::string rule_answer(const std::string& prompt, const scenario& s) {
  static const std::pair<const char*, const char*> WORDS[] = {
      {"因此", "所以"}, {"但是", "不过"}, {"非常", "十分"}, {"进行", "开展"}, {"通过", "经由"},
      {"重要", "关键"}, {"提高", "提升"}, {"显著", "明显"}, {"然而", "可是"}, {"可以", "能够"},
  };
  std::string out = user_text(prompt);
  auto mode = s.find("answer");
  if (mode != s.end() && (mode->second == "paragraph" || mode->second == "reorder"))
    out = paragraph_of(out);
  if (mode != s.end() && mode->second == "reorder") out = reorder(out);
  for (const auto& [from, to] : WORDS) replace_all(out, from, to);
  return out;
}

// Scripted answers per paragraph and per attempt (`answers=FILE`): a JSON
// list of {"when": TEXT, "answers": [A0, A1, ...], "delay_ms": N}. The first
// entry whose `when` occurs in the prompt's user text answers; its n-th
// request gets A(n) (the last one again once they run out; null means the
// default rule) after a pause of `delay_ms`. Counts live as long as the
// double.
struct scripted {
  bool matched = false;
  std::optional<std::string> text;  // no value: the default rule
  double delay_ms = 0;
};

std::mutex g_script_mu;
std::map<std::string, int> g_script_counts;

scripted scripted_answer(const std::string& prompt, const scenario& s) {
  scripted out;
  auto file = s.find("answers");
  if (file == s.end()) return out;
  std::ifstream in(file->second, std::ios::binary);
  json entries = json::parse(in, nullptr, false);
  if (!entries.is_array()) return out;
  const std::string user = user_text(prompt);
  for (const json& e : entries) {
    if (!e.is_object() || !e.contains("when") || !e["when"].is_string()) continue;
    const std::string when = e["when"].get<std::string>();
    if (user.find(when) == std::string::npos) continue;
    out.matched = true;
    out.delay_ms = e.value("delay_ms", 0.0);
    int n;
    {
      std::lock_guard<std::mutex> lock(g_script_mu);
      n = g_script_counts[when]++;
    }
    const json answers = e.value("answers", json::array());
    if (answers.is_array() && !answers.empty()) {
      const json& a = answers[std::min<std::size_t>(n, answers.size() - 1)];
      if (a.is_string()) out.text = a.get<std::string>();
    }
    return out;
  }
  return out;
}

std::string answer_for(const std::string& prompt, const scenario& s) {
  std::string out;
  scripted script = scripted_answer(prompt, s);
  if (script.delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(script.delay_ms));
  if (script.text) {
    out = *script.text;
  } else if (auto it = s.find("content"); it != s.end() && !script.matched) {
    out = it->second;
    replace_all(out, "\\n", "\n");
  } else {
    out = rule_answer(prompt, s);
  }
  if (auto it = s.find("drop_numbers"); it != s.end()) {
    std::stringstream ss(it->second);
    std::string n;
    while (std::getline(ss, n, ',')) drop_number(out, n);
  }
  return out;
}

// Pieces of up to two characters (UTF-8 sequences kept whole).
std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  int chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
    cur += text.substr(i, len);
    i += len;
    if (++chars == 2) {
      out.push_back(cur);
      cur.clear();
      chars = 0;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// ---- socket tricks for the misbehaving scenarios ----

// The accepted socket whose peer uses `remote_port`.
int connection_fd(int remote_port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Ends the connection now: with `reset` by a TCP RST, otherwise by an
// orderly close. The descriptor is replaced by /dev/null, so the server's
// own later writes and close go nowhere.
void break_connection(int remote_port, bool reset) {
  int fd = connection_fd(remote_port);
  if (fd < 0) return;
  if (reset) {
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
  int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, fd);
  ::close(null_fd);
}

// Stops accepting connections: new ones are refused from now on.
void stop_listening() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    if (fd > 2 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
      ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(d);
}

bool ready(const scenario& s) {
  if (flag(s, "never_ready")) return false;
  if (flag(s, "ready_only_cpu") && g_ngl != 0) return false;
  if (g_ordinal < num(s, "first_never_ready")) return false;
  double waited = std::chrono::duration<double>(steady::now() - g_start).count();
  return waited >= num(s, "load_delay");
}

std::string event(const std::string& json_text) { return "data: " + json_text + "\n\n"; }

// A hung engine: the request is taken and never answered (until the
// scenario file drops the item).
bool hangs(const scenario& s) { return flag(s, "hang") || g_ordinal < num(s, "first_hang"); }

void hang_while_scripted(const scenario& s) {
  if (!hangs(s)) return;
  while (hangs(current_scenario())) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The double's tokeniser: one token per code point, its value the id.
std::vector<int> tokens_of(const std::string& text) {
  std::vector<int> out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    int cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

void handle_tokenize(const httplib::Request& req, httplib::Response& res) {
  record({{"event", "request"}, {"method", req.method}, {"path", req.path}, {"body", req.body}});
  json body = json::parse(req.body, nullptr, false);
  json tokens = json::array();
  if (body.is_object() && body.contains("content") && body["content"].is_string())
    tokens = tokens_of(body["content"].get<std::string>());
  res.set_content(json{{"tokens", tokens}}.dump(), "application/json");
}

void handle_props(const httplib::Request& req, httplib::Response& res) {
  record({{"event", "request"}, {"method", req.method}, {"path", req.path}, {"body", req.body}});
  res.set_content(json{{"default_generation_settings", {{"n_ctx", g_slot_ctx}}},
                       {"model_path", g_model_path}}
                      .dump(),
                  "application/json");
}

// As an engine that runs an instruction its processor does not allow: the
// process ends by the fault signal (no core file).
[[noreturn]] void die_of_fault(const scenario& s) {
  const int sig = static_cast<int>(num(s, "fault_signal", SIGILL));
  struct rlimit none {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  ::_exit(128 + sig);
}

// The loaded CPU variant is the one scripted to fault, at `when` ("init":
// in the variant's own start, before the engine could name it; "load"; or
// "completion", the default).
bool faults_at(const scenario& s, const std::string& when) {
  auto v = s.find("fault_variant");
  return v != s.end() && v->second == g_cpu_variant && !g_cpu_variant.empty() &&
         (s.count("fault_at") ? s.at("fault_at") : std::string("completion")) == when;
}

// As the real engine with its CPU backend in loadable variants: of the
// `libggml-cpu-NAME.so` files beside the program it takes the first of
// `cpu_variants` (best first) that is there, and says so in its log.
void load_cpu_variant(const scenario& s) {
  auto order = s.find("cpu_variants");
  if (order == s.end()) return;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  std::string dir(self, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  std::stringstream names(order->second);
  for (std::string name; std::getline(names, name, ',');) {
    const std::string path = dir + "/libggml-cpu-" + name + ".so";
    if (::access(path.c_str(), F_OK) != 0) continue;
    g_cpu_variant = name;
    if (faults_at(s, "init")) die_of_fault(s);
    // Loaded as a library is: mapped into memory for the process's life.
    if (int fd = ::open(path.c_str(), O_RDONLY); fd >= 0) {
      ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
      ::close(fd);
    }
    // The real engine says so only at a higher log verbosity.
    if (flag(s, "log_variant")) {
      std::fprintf(stderr, "load_backend: loaded CPU backend from %s\n", path.c_str());
      std::fflush(stderr);
    }
    return;
  }
}

void handle_completion(const httplib::Request& req, httplib::Response& res) {
  scenario s = current_scenario();
  record({{"event", "request"}, {"method", req.method}, {"path", req.path}, {"body", req.body}});
  if (faults_at(s, "completion")) die_of_fault(s);
  hang_while_scripted(s);
  // An engine whose health check still answers while its generations hang.
  while (flag(current_scenario(), "hang_completion"))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (double code = num(s, "status"); code > 0) {
    res.status = static_cast<int>(code);
    res.set_content(R"({"error": "scripted failure"})", "application/json");
    return;
  }
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    res.status = 400;
    res.set_content(R"({"error": "the request is not a JSON object"})", "application/json");
    return;
  }
  std::string prompt = body.value("prompt", "");
  // As the real server: a prompt that fills a slot's context is refused.
  if (int n = static_cast<int>(tokens_of(prompt).size()); n >= g_slot_ctx) {
    res.status = 400;
    char message[160];
    std::snprintf(message, sizeof message,
                  "request (%d tokens) exceeds the available context size (%d tokens), try "
                  "increasing it",
                  n, g_slot_ctx);
    res.set_content(json{{"error",
                          {{"code", 400},
                           {"message", message},
                           {"type", "exceed_context_size_error"},
                           {"n_prompt_tokens", n},
                           {"n_ctx", g_slot_ctx}}}}
                        .dump(),
                    "application/json");
    return;
  }
  std::string text = answer_for(prompt, s);
  bool stream = body.value("stream", false);
  if (!stream) {
    if (s.count("exit_after")) ::_exit(1);
    if (s.count("reset_after") || s.count("close_after")) {
      break_connection(req.remote_port, s.count("reset_after") > 0);
      return;
    }
    if (flag(s, "invalid_json"))
      return res.set_content("{\"content\": \"unterminated", "application/json");
    if (flag(s, "non_object"))
      return res.set_content(R"(["not", "an", "object"])", "application/json");
    std::string reply = json{{"content", text}, {"stop", true}}.dump();
    if (flag(s, "invalid_utf8")) reply = "{\"content\": \"\xff" + text + "\", \"stop\": true}";
    res.set_content(reply, "application/json");
    return;
  }
  int remote_port = req.remote_port;
  const bool progress = body.value("return_progress", false);
  const bool timings_per_token = body.value("timings_per_token", false);
  const long long prompt_tokens = static_cast<long long>(tokens_of(prompt).size());
  if (auto raw = s.find("raw_stream"); raw != s.end()) {
    std::ifstream in(raw->second, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    std::size_t chunk = static_cast<std::size_t>(std::max(1.0, num(s, "raw_chunk", 4096)));
    res.set_chunked_content_provider(
        "text/event-stream", [bytes, chunk](std::size_t, httplib::DataSink& sink) {
          for (std::size_t i = 0; i < bytes.size(); i += chunk) {
            if (!sink.write(bytes.data() + i, std::min(chunk, bytes.size() - i))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          sink.done();
          return true;
        });
    return;
  }
  res.set_chunked_content_provider("text/event-stream", [s, text, remote_port, progress,
                                                         timings_per_token, prompt_tokens](
                                                            std::size_t, httplib::DataSink& sink) {
    const steady::time_point began = steady::now();
    auto pause = [&] {
      if (double ms = num(s, "piece_delay_ms"); ms > 0)
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
    };
    // Reading a long prompt: no token for `prompt_ms`, and, when the
    // request asked for it, a progress report every `progress_every_ms`.
    if (double prompt_ms = num(s, "prompt_ms"); prompt_ms > 0) {
      const double every = num(s, "progress_every_ms", 500);
      const auto until = began + std::chrono::duration<double, std::milli>(prompt_ms);
      for (;;) {
        const double done_ms = std::chrono::duration<double, std::milli>(steady::now() - began).count();
        if (progress) {
          const long long processed =
              std::min<long long>(prompt_tokens, static_cast<long long>(prompt_tokens * done_ms / prompt_ms));
          std::string e = event(json{{"content", ""},
                                     {"stop", false},
                                     {"prompt_progress",
                                      {{"total", prompt_tokens},
                                       {"cache", 0},
                                       {"processed", processed},
                                       {"time_ms", done_ms}}}}
                                    .dump());
          if (!sink.write(e.data(), e.size())) return false;
        }
        if (steady::now() >= until) break;
        std::this_thread::sleep_for(std::min(std::chrono::duration<double, std::milli>(every),
                                             std::chrono::duration<double, std::milli>(until - steady::now())));
      }
    }
    const steady::time_point generating = steady::now();
    if (flag(s, "invalid_json"))
      sink.write(event("{\"content\": ").data(), event("{\"content\": ").size());
    if (flag(s, "non_object")) {
      std::string e = event("[1]");
      sink.write(e.data(), e.size());
    }
    bool breaking = s.count("reset_after") || s.count("close_after");
    int break_at =
        static_cast<int>(s.count("reset_after") ? num(s, "reset_after") : num(s, "close_after"));
    int sent = 0;
    // Tokens per streamed piece: a piece of the real engine may hold several.
    const int per_piece = std::max(1, static_cast<int>(num(s, "tokens_per_piece", 1)));
    // The engine's own speed: the tokens generated and the time they took
    // (as measured, or `speed` when scripted).
    auto timings = [&](int tokens) {
      const double gen_ms = std::chrono::duration<double, std::milli>(steady::now() - generating).count();
      const double speed = s.count("speed") ? num(s, "speed") : (gen_ms > 0 ? tokens * 1000.0 / gen_ms : 0.0);
      return json{{"predicted_n", tokens},
                  {"predicted_ms", s.count("speed") && speed > 0 ? tokens * 1000.0 / speed : gen_ms},
                  {"predicted_per_second", speed},
                  {"prompt_n", prompt_tokens}};
    };
    const int exit_at = s.count("exit_after") ? static_cast<int>(num(s, "exit_after")) : -1;
    for (const std::string& piece : pieces_of(text)) {
      // As an engine that crashes: the kernel closes its sockets (FIN).
      if (sent == exit_at) ::_exit(1);
      if (breaking && sent == break_at) {
        break_connection(remote_port, s.count("reset_after") > 0);
        return false;
      }
      pause();
      std::string e;
      if (flag(s, "invalid_utf8") && sent == 0) {
        e = event("{\"content\": \"\xff" + piece + "\", \"stop\": false}");
      } else {
        json j{{"content", piece}, {"stop", false}, {"tokens_predicted", (sent + 1) * per_piece}};
        if (timings_per_token) j["timings"] = timings((sent + 1) * per_piece);
        e = event(j.dump());
      }
      if (!sink.write(e.data(), e.size())) return false;
      ++sent;
      // An engine that goes silent after its first token, while the item
      // holds.
      if (sent == 1)
        while (flag(current_scenario(), "silent_after_first"))
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (breaking) {
      break_connection(remote_port, s.count("reset_after") > 0);
      return false;
    }
    // The speed report of the real engine's last event.
    json last_timings = timings(sent * per_piece);
    if (s.count("predicted_n")) last_timings["predicted_n"] = static_cast<int>(num(s, "predicted_n"));
    std::string last = event(json{{"content", ""},
                                  {"stop", true},
                                  {"tokens_predicted", sent * per_piece},
                                  {"timings", last_timings}}
                                 .dump());
    sink.write(last.data(), last.size());
    sink.done();
    return true;
  });
}

// One thread per accepted connection, so that any number of slow or
// delayed requests run side by side (the service's workers ask at once).
class thread_per_connection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(state_->m);
      ++state_->active;
    }
    std::thread([state = state_, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(state->m);
      if (--state->active == 0) state->cv.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->active == 0; });
  }

 private:
  struct shared {
    std::mutex m;
    std::condition_variable cv;
    int active = 0;
  };
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

int usage(const std::string& why) {
  std::fprintf(stderr,
               "error: %s\nusage: YanlanAPI.exe -m MODEL --host HOST --port PORT [-c N] [-ngl N] "
               "[-np N] [-t N] [-tb N] [--kv-unified]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  char cwd[4096];
  g_cwd = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  g_record_path = env("ENGINE_DOUBLE_RECORD");
  if (g_record_path.empty()) g_record_path = g_cwd + "/engine_double.jsonl";

  {
    std::ifstream in(g_record_path);
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "start") ++g_ordinal;
    }
  }
  std::vector<std::string> args(argv, argv + argc);
  record(
      {{"event", "start"}, {"argv", args}, {"cwd", g_cwd}, {"pid", static_cast<int>(::getpid())}});

  // As the real server: the backends load (each CPU variant's own start
  // runs), the devices are listed, and the program ends.
  if (argc == 2 && std::string(argv[1]) == "--list-devices") {
    load_cpu_variant(current_scenario());
    std::printf("Available devices:\n");
    return 0;
  }

  std::map<std::string, std::string> opts;
  static const char* const KNOWN[] = {"-m", "--host", "--port", "-c", "-ngl", "-np", "-t", "-tb", "-b"};
  bool kv_unified = false;
  for (int i = 1; i < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--kv-unified") {
      kv_unified = true;
      --i;
      continue;
    }
    if (std::find(std::begin(KNOWN), std::end(KNOWN), key) == std::end(KNOWN))
      return usage("unknown argument: " + key);
    if (i + 1 >= argc) return usage("missing value for " + key);
    opts[key] = argv[i + 1];
  }
  for (const char* required : {"-m", "--host", "--port"})
    if (!opts.count(required)) return usage(std::string("missing ") + required);
  g_ngl = std::atoi(opts.count("-ngl") ? opts["-ngl"].c_str() : "0");
  g_model_path = opts["-m"];
  {
    // The real server splits its context over the slots unless the cache is
    // unified.
    int ctx = opts.count("-c") ? std::atoi(opts["-c"].c_str()) : 4096;
    int slots = opts.count("-np") ? std::max(1, std::atoi(opts["-np"].c_str())) : 1;
    g_slot_ctx = std::max(1, kv_unified ? ctx : ctx / slots);
  }

  scenario start = current_scenario();
  if (flag(start, "exit_at_once")) {
    std::fprintf(stderr, "error: scripted exit at start\n");
    return 1;
  }
  load_cpu_variant(start);
  if (faults_at(start, "load")) die_of_fault(start);
  {
    std::ifstream model(opts["-m"], std::ios::binary);
    char magic[4] = {0};
    if (!model || !model.read(magic, 4) || std::string(magic, 4) != "GGUF") {
      std::fprintf(stderr, "error: failed to load model '%s'\n", opts["-m"].c_str());
      return 1;
    }
  }

  httplib::Server server;
  server.new_task_queue = [] { return new thread_per_connection; };
  // Without it every kept-alive reply waits for the peer's delayed ACK
  // (about 40 ms), and timings measured against the double show the double.
  server.set_tcp_nodelay(true);
  server.Get("/health", [](const httplib::Request& req, httplib::Response& res) {
    scenario s = current_scenario();
    record({{"event", "request"}, {"method", req.method}, {"path", req.path}, {"body", req.body}});
    hang_while_scripted(s);
    if (!ready(s)) {
      res.status = 503;
      res.set_content(
          R"({"error": {"code": 503, "message": "Loading model", "type": "unavailable_error"}})",
          "application/json");
      return;
    }
    res.set_content(R"({"status": "ok"})", "application/json");
    int n = ++g_healthy_replies;
    if (double limit = num(s, "refuse_after_health"); limit > 0 && n >= limit) stop_listening();
  });
  server.Post("/completion", handle_completion);
  server.Post("/tokenize", handle_tokenize);
  server.Get("/props", handle_props);

  std::printf("engine double: listening on http://%s:%s (ngl %d)\n", opts["--host"].c_str(),
              opts["--port"].c_str(), g_ngl);
  std::fflush(stdout);
  if (!server.listen(opts["--host"], std::atoi(opts["--port"].c_str()))) {
    bool refused_on_purpose = num(current_scenario(), "refuse_after_health") > 0;
    if (!refused_on_purpose) {
      std::fprintf(stderr, "error: cannot listen on %s:%s\n", opts["--host"].c_str(),
                   opts["--port"].c_str());
      return 1;
    }
  }
  return 0;
}
