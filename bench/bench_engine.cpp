// The real engine as the service starts it, old command line against new,
// side by side in one run: prompt and generation tokens per second with one
// request and with four at once, the engine's CPU seconds per wall second
// while it serves one request, whether the answer to one request body stays
// the same with the prompt cache, and the article length up to which
// whole-article mode makes one engine call. Then the thread rules side by
// side on a busy machine: the old rule, one thread per core, today's rule
// and the adaptive engine (the engine manager's own start, capped by the
// cores free, and its watch), each with none, a quarter and half of the
// processors (at most 2 and 4) kept busy by this program's own busy loops
// (as a browser, a build or a virus scan would keep them). The processors
// are those this program may run on (its affinity: run it under `taskset
// -c 0-7` for 8 of them). Two tables: the loops start before the engine
// starts, and after it; each gives adaptive ÷ the best fixed count.
//
//   bench_engine --server LLAMA_SERVER --model MODEL.gguf [--slots N] [--threads-only 1]
//
// --threads-only 1 leaves out the old-against-new table.
//
// bench/engine/run-bench finds both in the llama.cpp cache (the model comes
// from bench/engine/make-model) and runs this program. Not a test; it needs
// the real engine and several minutes of CPU. The engine listens on the
// service's engine address (127.0.0.1:5002), which must be free.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "article/whole_article.h"
#include "inference/engine_address.h"
#include "inference/engine_process.h"
#include "inference/engine_start.h"
#include "inference/sizing.h"
#include "inference/testing.h"
#include "inference/yanlan_client.h"
#include "platform/cpu_load.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/process_record.h"
#include "text/json.h"
#include "text/utf8.h"

namespace {

namespace fs = std::filesystem;
using namespace scriv;
using steady = std::chrono::steady_clock;

constexpr int GENERATED = 32;  // tokens per measured request: short runs

struct flags {
  std::string name;
  std::vector<std::string> argv;
};

// The processors this program may run on (its affinity), and so its
// engines and busy loops.
int processors() { return static_cast<int>(platform::allowed_cpus().size()); }

// The command line the service used to pass: "-t" the logical processors
// shared out over the slots (at most 8), the context split per slot.
std::vector<std::string> old_command_line(const std::string& exe, const std::string& model,
                                          int slots) {
  int logical = processors();
  int t = std::min(logical, 8);
  if (slots > 1) t = std::min(t, std::max(1, logical / slots));
  return {exe,    "-m",   model, "--host", inference::YANLAN_HOST, "--port",
          std::to_string(inference::YANLAN_PORT), "-c", "8192", "-ngl", "0", "-np",
          std::to_string(slots), "-t", std::to_string(t)};
}

// Starts an engine as the launcher's record names it, so that the engine
// manager (the context measure) takes it for an engine of this product.
std::optional<platform::child_process> start_engine(const flags& f, const fs::path& dir,
                                                    platform::status* failure) {
  auto proc = platform::start_process(f.argv, dir.string(), (dir / "engine.log").string(), failure);
  if (proc)
    if (auto record = platform::get_env(platform::PROCESS_RECORD_ENV))
      platform::append_process_record(*record, "engine", proc->pid, f.argv.at(0));
  return proc;
}

std::string join(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 1; i < argv.size(); ++i) out += (i > 1 ? " " : "") + argv[i];
  return out;
}

double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct reply {
  bool ok = false;
  std::string content;
  double prompt_n = 0, prompt_tps = 0, predicted_n = 0, predicted_tps = 0, cache_n = 0;
  std::string error;
};

// One blocking completion with the service's own request body, except
// `cache_prompt` when asked.
reply complete(const std::string& prompt, int n_predict, bool cache_prompt = true,
               int idle_timeout_s = 900) {
  text::json req = text::json::object();
  req["prompt"] = prompt;
  req["n_predict"] = n_predict;
  req["temperature"] = 0.01;
  req["repeat_penalty"] = 1.12;
  req["seed"] = 1337;
  req["cache_prompt"] = cache_prompt;
  req["stop"] = text::json::array({"<|eot_id|>", "<|end_of_text|>"});
  req["top_p"] = 1.0;
  req["top_k"] = 0;
  platform::http_request r;
  r.method = "POST";
  r.url = inference::YANLAN_URL() + "/completion";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = text::write_request_body(req);
  r.connect_timeout_s = 10;
  r.idle_timeout_s = idle_timeout_s;
  platform::http_response resp = platform::http_send(r);
  reply out;
  auto body = text::parse_json(resp.body);
  if (resp.status != 200 || !body || !body->is_object()) {
    out.error = "status " + std::to_string(resp.status) + " " + resp.reason + " " + resp.body.substr(0, 200);
    return out;
  }
  out.ok = true;
  out.content = body->value("content", "");
  if (auto t = body->find("timings"); t != body->end() && t->is_object()) {
    out.prompt_n = t->value("prompt_n", 0.0);
    out.prompt_tps = t->value("prompt_per_second", 0.0);
    out.predicted_n = t->value("predicted_n", 0.0);
    out.predicted_tps = t->value("predicted_per_second", 0.0);
    out.cache_n = t->value("cache_n", 0.0);
  }
  return out;
}

bool wait_ready(double seconds) {
  auto until = steady::now() + std::chrono::duration<double>(seconds);
  while (steady::now() < until) {
    if (inference::is_running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

// A sample article of about `chars` characters, paragraphs of about 200.
std::u32string article_of(std::size_t chars) {
  static const std::u32string SENTENCES[] = {
      U"今年全市新增绿地120公顷，空气质量明显好转，市民周末出门散步的人也多了起来。",
      U"公园管理处在35座公园里增加了志愿者岗位，每到节假日都有人在门口帮忙指路。",
      U"专家认为，只要持续投入，预计3年后绿化覆盖率可以达到45%，城市会更宜居。",
      U"社区里的小花园由居民自己照看，浇水、修剪、除草都排了班，大家干得很起劲。",
  };
  std::u32string out;
  for (std::size_t i = 0; out.size() < chars; ++i) {
    if (i > 0 && i % 5 == 0) out += U"\n\n";
    out += SENTENCES[i % 4];
  }
  return out.substr(0, chars);
}

// The product's whole-article prompt and budget for `content`.
std::pair<std::u32string, int> whole_article_prompt(std::u32string_view content) {
  std::pair<std::u32string, int> seen;
  inference::generation_backend capture;
  capture.generate = [&](std::u32string_view prompt, const inference::generation_options& options) {
    seen = {std::u32string(prompt), options.max_new};
    return std::u32string();
  };
  inference::set_generation_backend_for_testing(capture);
  article::rewrite_full_article(content, 3);
  inference::set_generation_backend_for_testing({});
  return seen;
}

// The longest article (in steps of 50 characters) that one whole-article
// call takes: with `budget_counts` the prompt and its budget must fit the
// context (the service's check), without it only the prompt must stay below
// it (what the engine refuses).
std::size_t whole_article_limit(bool budget_counts) {
  std::size_t lo = 0, hi = 20000;
  while (hi - lo > 50) {
    std::size_t mid = (lo + hi) / 2;
    auto [prompt, budget] = whole_article_prompt(article_of(mid));
    auto m = inference::measure_prompt(prompt);
    if (!m) return 0;
    bool fits = budget_counts ? m->prompt_tokens + budget <= m->context_tokens
                              : m->prompt_tokens < m->context_tokens;
    (fits ? lo : hi) = mid;
  }
  return lo;
}

std::string paragraph_prompt(int i, std::size_t chars) {
  std::u32string user = U"第" + text::from_utf8(std::to_string(i)) + U"篇：" + article_of(chars);
  return text::to_utf8(U"<|im_start|>system\n" + std::u32string(article::FULL_SYSTEM) +
                       U"<|im_end|>\n<|im_start|>user\n" + user +
                       U"<|im_end|>\n<|im_start|>assistant\n");
}

// Keeps `n` cores busy with plain loops while it lives.
class busy_cores {
 public:
  explicit busy_cores(int n) {
    for (int i = 0; i < n; ++i)
      loops_.emplace_back([this] {
        volatile unsigned long long x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~busy_cores() {
    stop_ = true;
    for (auto& t : loops_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

constexpr int BUSY_GENERATED = 16;   // tokens per busy-machine request
constexpr int BUSY_WAIT_S = 240;     // a starved engine counts as this slow

struct busy_figures {
  bool ok = false;
  double prompt_tps = 0, gen_tps = 0;
};

// One engine started with `f`, measured with each count of busy cores: one
// paragraph-sized request each. A request that has not finished within
// BUSY_WAIT_S is reported as slower than that.
std::vector<busy_figures> measure_busy(const flags& f, const fs::path& dir, const int* busy,
                                       std::size_t n, int& run, std::string& error) {
  std::vector<busy_figures> out(n);
  platform::status failure;
  auto proc = start_engine(f, dir, &failure);
  if (!proc) {
    error = "cannot start: " + failure.message();
    return out;
  }
  if (!wait_ready(600)) {
    error = "the engine did not answer /health";
    platform::terminate_process(*proc, 5);
    return out;
  }
  complete(paragraph_prompt(++run, 20), 2);  // warm-up
  for (std::size_t i = 0; i < n; ++i) {
    busy_cores load(busy[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reply r = complete(paragraph_prompt(++run, 150), BUSY_GENERATED, true, BUSY_WAIT_S);
    out[i].ok = r.ok;
    out[i].prompt_tps = r.prompt_tps;
    out[i].gen_tps = r.predicted_tps;
    if (!r.ok) {
      // A starved engine is still working on the request: start afresh.
      platform::terminate_process(*proc, 10);
      for (int k = 0; k < 100 && inference::is_running(); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      proc = start_engine(f, dir, &failure);
      if (!proc || !wait_ready(600)) {
        error = "the engine did not come back after a starved request";
        if (proc) platform::terminate_process(*proc, 5);
        return out;
      }
    }
  }
  platform::terminate_process(*proc, 10);
  for (int i = 0; i < 100 && inference::is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return out;
}

// The "-t" an engine process was started with (0 when unknown).
int engine_threads(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-t") return std::atoi(args[i + 1].c_str());
  return 0;
}

struct adaptive_figures {
  busy_figures speed;
  int threads_at_start = 0, threads_at_end = 0;
};

// One request of the service's kind through the engine manager: the watch
// sees its speed, and a restart it asked for comes before it.
void service_request(int& run) {
  inference::request_scope request;
  inference::generate(text::from_utf8(paragraph_prompt(++run, 150)),
                      {.max_new = BUSY_GENERATED, .sample = true, .temperature = 0.01});
}

// The adaptive engine: started by the engine manager as the service starts
// it, with `busy` cores kept busy from before its start (`loops_first`) or
// from after it. After a start into an idle machine it serves a request at
// idle (its best speed), then two requests under load (the watch acts
// between calls once it has seen a slow one and a load sample), and then
// the measured one.
adaptive_figures measure_adaptive(const fs::path& service_dir, int busy, bool loops_first,
                                  int& run, std::string& error) {
  adaptive_figures out;
  inference::reset_engine_manager_state_for_testing(service_dir.string());  // ends the last row's engine
  std::optional<busy_cores> load;
  if (loops_first) {
    load.emplace(busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!inference::ensure_started(600)) {
    error = "the engine manager did not bring the engine up";
    return out;
  }
  const std::optional<int> pid = inference::running_engine_pid();
  out.threads_at_start = pid ? engine_threads(*pid) : 0;
  if (!loops_first) {
    service_request(run);  // the best speed, at idle
    load.emplace(busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    service_request(run);
    service_request(run);
  }
  {
    inference::request_scope request;
    if (!inference::ensure_started(600)) {
      error = "the engine did not come back after its restart";
      return out;
    }
    const reply r = complete(paragraph_prompt(++run, 150), BUSY_GENERATED, true, BUSY_WAIT_S);
    out.speed.ok = r.ok;
    out.speed.prompt_tps = r.prompt_tps;
    out.speed.gen_tps = r.predicted_tps;
  }
  const std::optional<int> now_pid = inference::running_engine_pid();
  out.threads_at_end = now_pid ? engine_threads(*now_pid) : 0;
  return out;
}

struct figures {
  double one_prompt_tps = 0, one_gen_tps = 0, one_prompt_n = 0, cpu_per_wall = 0;
  double four_prompt_tps = 0, four_gen_tps = 0, four_wall = 0;
  bool same_off = false, same_on = false, same_on_off = false;
  double cached_tokens = 0;
  std::size_t limit = 0;
  long long context = 0;
  std::string error;
};

figures measure(const flags& f, const fs::path& dir, bool budget_counts, int& run) {
  figures out;
  platform::status failure;
  auto proc = start_engine(f, dir, &failure);
  if (!proc) {
    out.error = "cannot start: " + failure.message();
    return out;
  }
  if (!wait_ready(600)) {
    out.error = "the engine did not answer /health";
    platform::terminate_process(*proc, 5);
    return out;
  }
  complete(paragraph_prompt(++run, 20), 2);  // warm-up

  // One request: a whole-article-sized prompt of a 400-character article.
  double cpu0 = cpu_seconds(proc->pid);
  auto t0 = steady::now();
  reply one = complete(paragraph_prompt(++run, 400), GENERATED);
  double wall = std::chrono::duration<double>(steady::now() - t0).count();
  out.cpu_per_wall = (cpu_seconds(proc->pid) - cpu0) / wall;
  if (!one.ok) out.error = one.error;
  out.one_prompt_tps = one.prompt_tps;
  out.one_gen_tps = one.predicted_tps;
  out.one_prompt_n = one.prompt_n;

  // Four at once: four paragraph prompts of 150 characters.
  std::vector<std::future<reply>> four;
  t0 = steady::now();
  for (int i = 0; i < 4; ++i) {
    std::string p = paragraph_prompt(++run, 150);
    four.push_back(std::async(std::launch::async, [p] { return complete(p, GENERATED); }));
  }
  double prompt_tokens = 0, generated = 0, prompt_tps = 0, gen_tps = 0;
  for (auto& r : four) {
    reply x = r.get();
    if (!x.ok && out.error.empty()) out.error = x.error;
    prompt_tokens += x.prompt_n;
    generated += x.predicted_n;
    prompt_tps += x.prompt_tps;
    gen_tps += x.predicted_tps;
  }
  out.four_wall = std::chrono::duration<double>(steady::now() - t0).count();
  out.four_prompt_tps = prompt_tps / 4;
  out.four_gen_tps = gen_tps / 4;

  // One request body twice without the prompt cache and twice with it:
  // does the answer stay the same?
  const std::string p = paragraph_prompt(++run, 60);
  reply off1 = complete(p, GENERATED, false), off2 = complete(p, GENERATED, false);
  reply on1 = complete(p, GENERATED, true), on2 = complete(p, GENERATED, true);
  auto same = [](const reply& x, const reply& y) { return x.ok && y.ok && x.content == y.content; };
  out.same_off = same(off1, off2);
  out.same_on = same(on1, on2);
  out.same_on_off = same(off1, on2);
  out.cached_tokens = on2.cache_n;

  out.limit = whole_article_limit(budget_counts);
  if (auto m = inference::measure_prompt(U"x")) out.context = m->context_tokens;
  platform::terminate_process(*proc, 10);
  // The next engine needs the port.
  for (int i = 0; i < 100 && inference::is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, model;
  int slots = 4;
  bool threads_only = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--server") server = argv[i + 1];
    if (k == "--model") model = argv[i + 1];
    if (k == "--slots") slots = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--threads-only") threads_only = std::atoi(argv[i + 1]) != 0;
  }
  if (server.empty() || model.empty() || !fs::exists(server) || !fs::exists(model)) {
    std::fprintf(stderr, "usage: bench_engine --server LLAMA_SERVER --model MODEL.gguf [--slots N] "
                         "[--threads-only 1]\n");
    return 2;
  }
  platform::ignore_sigpipe();
  if (inference::is_running()) {
    std::fprintf(stderr, "bench_engine: something already answers on %s\n",
                 inference::YANLAN_URL().c_str());
    return 1;
  }
  // The engine directory as the service lays it out (the measure of the
  // context asks the engine manager to make sure the engine runs: it finds
  // the running engine and adopts it).
  fs::path dir = fs::temp_directory_path() / ("bench_engine." + std::to_string(::getpid()));
  fs::path engine = dir / "YanlanAPI_cpu";
  fs::create_directories(dir / "engine" / "scrivd");
  fs::create_directories(engine);
  fs::create_symlink(fs::absolute(server), engine / "YanlanAPI.exe");
  fs::create_symlink(fs::absolute(model), engine / "Yanlan.lmke");
  ::setenv("SystemRoot", (dir / "win").c_str(), 1);  // no NVIDIA driver: a CPU machine
  // The engines this program starts are recorded as a launcher records the
  // service's, so that the engine manager uses them.
  ::setenv(platform::PROCESS_RECORD_ENV, (dir / "launcher.pids").c_str(), 1);
  inference::reset_engine_manager_state_for_testing((dir / "engine" / "scrivd").string());

  const std::string exe = (engine / "YanlanAPI.exe").string();
  const std::string model_path = (engine / "Yanlan.lmke").string();
  const int cpus = processors();
  const int physical = std::min(inference::_physical_cores(), cpus);
  std::printf("bench_engine: %d processors to run on (of %u logical processors, %d physical cores); "
              "%d slots; %d tokens generated per request\n",
              cpus, platform::logical_cores(), inference::_physical_cores(), slots, GENERATED);
  int run = 0;
  figures got[2];
  if (!threads_only) {
    const flags runs[] = {
        {"old", old_command_line(exe, model_path, slots)},
        {"new", inference::engine_command_line(exe, model_path, 0, slots, inference::_cpu_threads())},
    };
    for (int i = 0; i < 2; ++i) {
      std::printf("%s: %s\n", runs[i].name.c_str(), join(runs[i].argv).c_str());
      std::fflush(stdout);
      got[i] = measure(runs[i], engine, i == 1, run);
      if (!got[i].error.empty()) std::printf("  %s: %s\n", runs[i].name.c_str(), got[i].error.c_str());
    }
    std::printf("\n| figure | old | new |\n|---|---|---|\n");
    auto row = [&](const char* what, double a, double b, const char* fmt = "%.1f") {
      char x[32], y[32];
      std::snprintf(x, sizeof x, fmt, a);
      std::snprintf(y, sizeof y, fmt, b);
      std::printf("| %s | %s | %s |\n", what, x, y);
    };
    row("one request: prompt tokens", got[0].one_prompt_n, got[1].one_prompt_n, "%.0f");
    row("one request: prompt tokens/s", got[0].one_prompt_tps, got[1].one_prompt_tps);
    row("one request: generated tokens/s", got[0].one_gen_tps, got[1].one_gen_tps);
    row("one request: engine CPU s per wall s", got[0].cpu_per_wall, got[1].cpu_per_wall, "%.2f");
    row("four at once: prompt tokens/s per request", got[0].four_prompt_tps, got[1].four_prompt_tps);
    row("four at once: generated tokens/s per request", got[0].four_gen_tps, got[1].four_gen_tps);
    row("four at once: wall seconds", got[0].four_wall, got[1].four_wall);
    row("tokens one request may hold", static_cast<double>(got[0].context),
        static_cast<double>(got[1].context), "%.0f");
    row("whole article in one call up to (characters)", static_cast<double>(got[0].limit),
        static_cast<double>(got[1].limit), "%.0f");
    row("cached prompt tokens of a repeated body", got[0].cached_tokens, got[1].cached_tokens, "%.0f");
    auto yes_no = [&](const char* what, bool a, bool b) {
      std::printf("| %s | %s | %s |\n", what, a ? "yes" : "no", b ? "yes" : "no");
    };
    yes_no("same answer for one body: cache off, twice", got[0].same_off, got[1].same_off);
    yes_no("same answer for one body: cache on, twice", got[0].same_on, got[1].same_on);
    yes_no("same answer for one body: cache off and on", got[0].same_on_off, got[1].same_on_off);
  }

  // The thread rules on a busy machine: none, a quarter and half of the
  // processors kept busy (at most 2 and 4).
  const std::vector<int> busy = {0, std::max(1, std::min(2, cpus / 4)), std::max(1, std::min(4, cpus / 2))};
  const int chosen = inference::cpu_threads_rule(static_cast<unsigned>(cpus), physical);
  const flags rules[] = {
      {"old", old_command_line(exe, model_path, slots)},
      {"one per core: -t " + std::to_string(physical),
       inference::engine_command_line(exe, model_path, 0, slots, physical)},
      {"today: -t " + std::to_string(chosen),
       inference::engine_command_line(exe, model_path, 0, slots, chosen)},
  };
  const std::size_t nb = busy.size();
  bool busy_ok = true;
  std::vector<busy_figures> table[3];
  for (int i = 0; i < 3; ++i) {
    std::printf("busy machine (%d processors), %s: %s\n", cpus, rules[i].name.c_str(),
                join(rules[i].argv).c_str());
    std::fflush(stdout);
    std::string error;
    table[i] = measure_busy(rules[i], engine, busy.data(), nb, run, error);
    if (!error.empty()) {
      std::printf("  %s\n", error.c_str());
      busy_ok = false;
    }
  }
  adaptive_figures adaptive[2][3];
  for (int when = 0; when < 2; ++when)
    for (std::size_t b = 0; b < nb; ++b) {
      std::printf("busy machine, adaptive, %d busy, loops %s the start\n", busy[b],
                  when == 0 ? "before" : "after");
      std::fflush(stdout);
      std::string error;
      adaptive[when][b] = measure_adaptive(dir / "engine" / "scrivd", busy[b], when == 0, run, error);
      if (!error.empty()) {
        std::printf("  %s\n", error.c_str());
        busy_ok = false;
      }
    }
  inference::reset_engine_manager_state_for_testing((dir / "engine" / "scrivd").string());
  auto cell = [](const busy_figures& x) {
    char buf[64];
    if (x.ok)
      std::snprintf(buf, sizeof buf, "%.2f (%.0f)", x.gen_tps, x.prompt_tps);
    else
      std::snprintf(buf, sizeof buf, "< %.2f", static_cast<double>(BUSY_GENERATED) / BUSY_WAIT_S);
    return std::string(buf);
  };
  for (int when = 0; when < 2; ++when) {
    std::printf("\n%d processors; the busy loops start %s the engine starts; generated tokens/s "
                "(prompt tokens/s), %d tokens from a 150-character paragraph prompt; a request "
                "unfinished after %d s counts as slower than that. The fixed counts do not "
                "depend on when the loops start: both tables show their one measurement.\n\n",
                cpus, when == 0 ? "before" : "after", BUSY_GENERATED, BUSY_WAIT_S);
    std::printf("| rule |");
    for (int b : busy) std::printf(" %d of %d busy |", b, cpus);
    std::printf("\n|---|");
    for (std::size_t b = 0; b < nb; ++b) std::printf("---|");
    std::printf("\n");
    for (int i = 0; i < 3; ++i) {
      std::printf("| %s |", rules[i].name.c_str());
      for (std::size_t b = 0; b < nb; ++b) std::printf(" %s |", cell(table[i][b]).c_str());
      std::printf("\n");
    }
    std::printf("| adaptive |");
    for (std::size_t b = 0; b < nb; ++b) {
      const adaptive_figures& a = adaptive[when][b];
      std::printf(" %s, -t %d", cell(a.speed).c_str(), a.threads_at_start);
      if (a.threads_at_end != a.threads_at_start) std::printf(" → %d", a.threads_at_end);
      std::printf(" |");
    }
    std::printf("\n| adaptive ÷ best fixed |");
    for (std::size_t b = 0; b < nb; ++b) {
      double best = 0;
      for (int i = 0; i < 3; ++i)
        if (table[i][b].ok) best = std::max(best, table[i][b].gen_tps);
      const busy_figures& a = adaptive[when][b].speed;
      if (best > 0 && a.ok)
        std::printf(" %.0f%% |", 100.0 * a.gen_tps / best);
      else
        std::printf(" – |");
    }
    std::printf("\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return got[0].error.empty() && got[1].error.empty() && busy_ok ? 0 : 1;
}
