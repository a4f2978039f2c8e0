// Generation calls over the engine's completion protocol, the testing
// backend, and the cached service-side probes.
#include "inference/yanlan_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "inference/completion_stream.h"
#include "inference/console.h"
#include "inference/cuda_probe.h"
#include "inference/engine_address.h"
#include "inference/engine_dir.h"
#include "inference/engine_start.h"
#include "inference/model_container.h"
#include "inference/engine_process.h"
#include "inference/sizing.h"
#include "inference/testing.h"
#include "inference/thread_watch.h"
#include "platform/file_read.h"
#include "platform/http_client.h"
#include "text/chars.h"
#include "text/json.h"
#include "text/utf8.h"

namespace scriv::inference {

namespace {

using text::json;

std::mutex g_backend_mu;
std::shared_ptr<const generation_backend> g_backend;

std::shared_ptr<const generation_backend> current_backend() {
  std::lock_guard<std::mutex> lock(g_backend_mu);
  return g_backend;
}

json completion_request(std::u32string_view prompt, const generation_options& options, bool stream,
                        bool sampling) {
  json req = json::object();
  req["prompt"] = text::to_utf8(prompt);
  req["n_predict"] = options.max_new;
  req["temperature"] = options.temperature;
  req["repeat_penalty"] = options.repeat_penalty;
  req["seed"] = options.seed;
  // The paragraph prompts share one long system prefix: the engine keeps
  // what it evaluated and only reads the new tail.
  req["cache_prompt"] = true;
  if (stream) {
    req["stream"] = true;
    // While a long prompt is read no token comes: the engine reports its
    // progress instead, which counts as a sign of life.
    req["return_progress"] = true;
    // Its own count and rate of the tokens in every event, for the progress
    // line (pieces are not tokens: one may wait for the rest of a character).
    req["timings_per_token"] = true;
  }
  req["stop"] = json::array({"<|eot_id|>", "<|end_of_text|>"});
  if (sampling) {
    req["top_p"] = 1.0;
    req["top_k"] = 0;
  }
  return req;
}

platform::http_request completion_post(const std::string& path, const json& payload,
                                       double timeout) {
  platform::http_request r;
  r.method = "POST";
  r.url = YANLAN_URL() + path;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = text::write_request_body(payload);
  r.connect_timeout_s = timeout;
  r.idle_timeout_s = timeout;
  // A cancelled request or a client that left ends the running call within
  // moments, not when the engine finally answers.
  r.should_stop = [] { return request_stopped(); };
  return r;
}


// The failure of an exchange that did not deliver a usable reply, if any.
std::optional<engine_failure> exchange_failure(const platform::http_response& resp) {
  if (resp.failure == platform::http_failure::body_incomplete) {
    engine_failure f;
    // The kernel closes a dead process's sockets in order (FIN): a reply cut
    // short because the engine died is its crash, not malformed data.
    if (engine_gone()) {
      f.kind = platform::http_failure::connection_lost;
      f.text = "推理引擎在回答途中退出";
      return f;
    }
    // A body cut short by an orderly close of a live engine is malformed data.
    f.kind = platform::http_failure::none;
    f.data = true;
    f.text = "推理引擎的回答没有完整送达（连接被提前关闭）";
    return f;
  }
  if (resp.failure != platform::http_failure::none) {
    engine_failure f;
    f.kind = resp.failure;
    // The console says it in the writer's words; the transfer library's own
    // English text, cut to fit the line, helped no one.
    switch (resp.failure) {
      case platform::http_failure::cannot_send:
        f.text = "无法把请求发给推理引擎（连接不上）";
        break;
      case platform::http_failure::connection_lost:
        f.text = "与推理引擎的连接中断";
        break;
      case platform::http_failure::timed_out:
        f.text = "推理引擎长时间没有任何进展，不再等待";
        break;
      default:
        f.text = resp.reason;
        break;
    }
    return f;
  }
  if (resp.status < 200 || resp.status >= 300) {
    engine_failure f;
    f.kind = platform::http_failure::none;
    f.status = resp.status;
    f.text = "HTTP Error " + std::to_string(resp.status);
    return f;
  }
  return std::nullopt;
}

engine_failure data_failure(std::string text) {
  engine_failure f;
  f.kind = platform::http_failure::none;
  f.data = true;
  f.text = std::move(text);
  return f;
}

void report(const char* prefix, const engine_failure& f) {
  detail::print_line(std::string(prefix) + " " + text::first_code_points(f.text, 100));
  if (_is_engine_crashed(f)) _mark_gpu_crashed();
}

// A failed completion, reported; one that ended because its request stopped
// is no engine fault, and one that got no data for the whole limit marks the
// engine as hung.
void report_completion_failure(const char* prefix, const engine_failure& f) {
  if (f.kind == platform::http_failure::aborted && request_stopped()) return;
  if (f.kind == platform::http_failure::timed_out) note_silent_completion();
  report(prefix, f);
}

// The engine broke a completion off by dying of a CPU variant that cannot
// run here, and has been started again without it.
bool engine_died_of_its_variant(const engine_failure& f) {
  return f.kind == platform::http_failure::connection_lost && recover_from_engine_fault();
}

std::atomic<int> IS_QWEN_MODEL{-1};
std::atomic<int> CPU_ENGINE_CACHE{-1};

}  // namespace

post_result _http_post(const std::string& path, const json& payload, double timeout) {
  post_result out;
  platform::http_response resp = platform::http_send(completion_post(path, payload, timeout));
  if (auto f = exchange_failure(resp)) {
    if (!(f->kind == platform::http_failure::aborted && request_stopped())) note_engine_call_failed();
    out.failure = std::move(f);
    return out;
  }
  if (!text::is_valid_utf8(resp.body)) {
    out.failure = data_failure("the engine's reply is not valid UTF-8");
    return out;
  }
  auto parsed = text::parse_json(resp.body);
  if (!parsed) {
    out.failure = data_failure("the engine's reply is not valid JSON");
    return out;
  }
  out.reply = std::move(*parsed);
  return out;
}

namespace {

// The calling thread's memo entry for one request body: what the engine
// answered to it before in this request, and where a whole answer is kept.
// Without a memo it finds and keeps nothing.
class kept_answer {
 public:
  explicit kept_answer(const json& req) : memo_(answer_memo::current()) {
    if (memo_ != nullptr) body_ = text::write_request_body(req);
  }
  const std::u32string* find() const { return memo_ != nullptr ? memo_->find(body_) : nullptr; }
  void keep(const std::u32string& answer) const {
    if (memo_ != nullptr) memo_->keep(body_, answer);
  }

 private:
  answer_memo* memo_;
  std::string body_;
};

// Generations on this thread that gave text (see generations_with_text).
thread_local std::uint64_t GENERATIONS_WITH_TEXT = 0;

std::u32string counted(std::u32string out) {
  if (!out.empty()) ++GENERATIONS_WITH_TEXT;
  return out;
}

// What one streamed completion gave.
struct stream_outcome {
  std::u32string pieces;  // every non-empty piece, joined
  bool stopped = false;   // the stop event arrived: the answer is whole
  std::optional<engine_failure> failure;
};

// How often a long blocking generation says how far it has come.
constexpr double PROGRESS_LOG_PERIOD_S = 10;

// The engine's speed report in its last event ("timings"), for the thread
// watch: only a completion of our CPU engine counts.
void report_speed(const json& stop_event, const std::optional<call_load_meter>& meter) {
  if (!meter) return;
  auto timings = stop_event.find("timings");
  if (timings == stop_event.end() || !timings->is_object()) return;
  auto n = timings->find("predicted_n");
  auto per_second = timings->find("predicted_per_second");
  if (n == timings->end() || !n->is_number() || per_second == timings->end() ||
      !per_second->is_number())
    return;
  const std::optional<double> busy = meter->busy_other_cores();
  if (!busy) return;
  watch_completion({n->get<long long>(), per_second->get<double>(), *busy});
}

// Sends a streamed completion and reads it to its end. Every completion is
// read so, blocking ones too: the silence limit then bounds the time
// between two tokens (or two reports of the engine's progress while it
// reads the prompt), never the whole generation, so a slow engine is never
// taken for a hung one. Every 10 s it says how far it has come, a stream's
// first attempt as much as a retry: no road of a long generation is silent.
stream_outcome stream_completion(const json& req, const stream_callback& callback) {
  stream_outcome out;
  engine_call call;
  if (!call.ok()) {
    engine_failure f;
    f.kind = platform::http_failure::cannot_send;
    f.text = "the engine is not up after its restart";
    out.failure = std::move(f);
    return out;
  }
  std::optional<call_load_meter> meter;
  if (const std::optional<int> layers = running_engine_layers(); layers && *layers == 0)
    if (const std::optional<int> pid = running_engine_pid()) meter.emplace(*pid);
  platform::http_request http = completion_post("/completion", req, completion_silence_limit());

  using clock = std::chrono::steady_clock;
  progress_meter progress(clock::now());
  clock::time_point last_log = clock::now();
  auto maybe_log = [&](clock::time_point now) {
    if (std::chrono::duration<double>(now - last_log).count() < PROGRESS_LOG_PERIOD_S) return;
    last_log = now;
    detail::print_line(progress.line(now));
  };
  auto on_event = [&](completion_event e) -> bool {
    const clock::time_point now = clock::now();
    switch (e.what) {
      case completion_event::kind::other:
        return true;
      case completion_event::kind::malformed:
        out.failure = data_failure("a streamed event is not a JSON object with text content");
        return false;
      case completion_event::kind::stop:
        out.stopped = true;
        report_speed(e.data, meter);
        return false;
      case completion_event::kind::progress:
        progress.note(e, now);
        maybe_log(now);
        return true;
      case completion_event::kind::piece:
        break;
    }
    progress.note(e, now);
    out.pieces += e.piece;
    maybe_log(now);
    if (callback) {
      try {
        callback(e.piece);
      } catch (const std::exception& ex) {
        out.failure = data_failure(ex.what());
        return false;
      } catch (...) {
        out.failure = data_failure("the stream callback failed");
        return false;
      }
    }
    return true;
  };
  completion_event_reader reader;
  http.on_data = [&](std::string_view chunk) -> bool { return reader.feed(chunk, on_event); };
  platform::http_response resp = platform::http_send(http);
  if (out.stopped) {
    note_engine_worked();
    return out;
  }
  if (!out.failure) out.failure = exchange_failure(resp);
  if (out.failure && !(out.failure->kind == platform::http_failure::aborted && request_stopped()))
    note_engine_call_failed();
  return out;
}

std::u32string generate_text(std::u32string_view prompt, const generation_options& options) {
  if (request_stopped()) return U"";
  if (auto backend = current_backend(); backend && backend->generate)
    return text::strip(backend->generate(prompt, options));
  json req = completion_request(prompt, options, true, options.sample);
  // The same body gives the same answer (fixed seed): within one request it
  // is asked of the engine once, whether a stream or a blocking call asked first.
  const kept_answer memo(req);
  if (const std::u32string* kept = memo.find()) return text::strip(*kept);
  if (!ensure_started()) return U"";
  // The caller waits for the whole text; the service assembles it from the
  // stream, and a reply cut off is no answer.
  stream_outcome r = stream_completion(req, {});
  if (r.failure) {
    report_completion_failure("[YanlanAPI] 生成异常:", *r.failure);
    // An engine that died of a CPU variant this machine cannot run is
    // started again without it, and the unanswered request goes once more.
    if (!engine_died_of_its_variant(*r.failure)) return U"";
    r = stream_completion(req, {});
    if (r.failure) {
      report_completion_failure("[YanlanAPI] 生成异常:", *r.failure);
      return U"";
    }
  }
  memo.keep(r.pieces);
  return text::strip(r.pieces);
}

// The calling thread's last stream failed (see last_stream_cut_off).
thread_local bool STREAM_CUT_OFF = false;

std::u32string generate_stream_text(std::u32string_view prompt, const generation_options& options,
                                    const stream_callback& callback) {
  STREAM_CUT_OFF = false;
  if (request_stopped()) return U"";
  if (auto backend = current_backend(); backend && backend->generate_stream)
    return backend->generate_stream(prompt, options, callback);
  json req = completion_request(prompt, options, true, options.sample || options.temperature > 0);
  const kept_answer memo(req);
  if (const std::u32string* kept = memo.find()) {
    // Answered before: the whole text arrives as one piece.
    if (callback && !kept->empty()) {
      try {
        callback(*kept);
      } catch (const std::exception&) {
      }
    }
    return *kept;
  }
  if (!ensure_started()) return U"";
  stream_outcome r = stream_completion(req, callback);
  if (r.failure) {
    report_completion_failure("[YanlanAPI] 流式异常:", *r.failure);
    // As in `generate`; a stream that forwarded pieces already stays cut off.
    if (engine_died_of_its_variant(*r.failure) && r.pieces.empty()) {
      r = stream_completion(req, callback);
      if (r.failure) report_completion_failure("[YanlanAPI] 流式异常:", *r.failure);
    }
    if (r.failure) {
      STREAM_CUT_OFF = true;
      return r.pieces;
    }
  }
  memo.keep(r.pieces);
  return r.pieces;
}

}  // namespace

std::u32string generate(std::u32string_view prompt, const generation_options& options) {
  return counted(generate_text(prompt, options));
}

std::u32string generate_stream(std::u32string_view prompt, const generation_options& options,
                               const stream_callback& callback) {
  return counted(generate_stream_text(prompt, options, callback));
}

std::uint64_t generations_with_text() { return GENERATIONS_WITH_TEXT; }

bool last_stream_cut_off() { return STREAM_CUT_OFF; }

namespace {
thread_local request_scope* CURRENT_SCOPE = nullptr;
}  // namespace

struct request_scope::shared_state {
  std::function<bool()> stopped;
  std::atomic<bool> engine_given_up{false};
  std::atomic<bool> engine_replaced{false};
  std::atomic<bool> engine_called{false};
};

std::shared_ptr<request_scope::shared_state> request_scope::make_shared_state(
    std::function<bool()> stopped) {
  auto state = std::make_shared<shared_state>();
  state->stopped = std::move(stopped);
  return state;
}

request_scope::request_scope(std::function<bool()> stopped)
    : request_scope(make_shared_state(std::move(stopped))) {}

request_scope::request_scope(std::shared_ptr<shared_state> joined)
    : shared_(joined ? std::move(joined) : std::make_shared<shared_state>()),
      outer_(CURRENT_SCOPE) {
  CURRENT_SCOPE = this;
}

request_scope::~request_scope() { CURRENT_SCOPE = outer_; }

bool request_scope::stopped() const { return shared_->stopped && shared_->stopped(); }

bool request_scope::engine_given_up() const { return shared_->engine_given_up.load(); }

void request_scope::give_up_engine() { shared_->engine_given_up.store(true); }

bool request_scope::engine_replaced() const { return shared_->engine_replaced.load(); }

void request_scope::note_engine_replaced() { shared_->engine_replaced.store(true); }

bool request_scope::engine_called() const { return shared_->engine_called.load(); }

void request_scope::note_engine_call() { shared_->engine_called.store(true); }

request_scope* request_scope::current() { return CURRENT_SCOPE; }

bool request_stopped() {
  const request_scope* scope = request_scope::current();
  return scope != nullptr && scope->stopped();
}

bool generation_backend_set() { return current_backend() != nullptr; }

void set_generation_backend_for_testing(generation_backend backend) {
  std::lock_guard<std::mutex> lock(g_backend_mu);
  if (!backend.generate && !backend.generate_stream) {
    g_backend.reset();
  } else {
    g_backend = std::make_shared<const generation_backend>(std::move(backend));
  }
}

bool _is_qwen_model() {
  int cached = IS_QWEN_MODEL.load();
  if (cached >= 0) return cached == 1;
  bool answer = false;
  const std::string& dir = get_engine_manager().yanlan_dir;
  if (!dir.empty()) {
    for (const char* name : {"tmp_model.gguf", "Yanlan.enc", "Yanlan.lmke"}) {
      std::string path = detail::join_path(dir, name);
      if (!detail::path_exists(path)) continue;
      if (const std::optional<platform::file_facts> facts = platform::facts_of(path)) {
        double gib = static_cast<double>(facts->size) / 1073741824.0;
        answer = gib > 0.8 && gib < 1.8;
      }
      break;
    }
  }
  IS_QWEN_MODEL.store(answer ? 1 : 0);
  return answer;
}

bool _is_cpu_engine() {
  int cached = CPU_ENGINE_CACHE.load();
  if (cached >= 0) return cached == 1;
  bool answer = !_detect_gpu();
  CPU_ENGINE_CACHE.store(answer ? 1 : 0);
  return answer;
}

void reset_service_probes_for_testing() {
  IS_QWEN_MODEL.store(-1);
  CPU_ENGINE_CACHE.store(-1);
}

void reset_engine_manager_state_for_testing(std::optional<std::string> base) {
  reset_cuda_probe_for_testing();
  reset_engine_manager_for_testing(std::move(base));
  reset_model_container_for_testing();
  reset_sizing_for_testing();
  reset_engine_start_for_testing();
  reset_service_probes_for_testing();
}

}  // namespace scriv::inference
