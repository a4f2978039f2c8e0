// The inference engine manager (`yanlan_client`): finds the engine directory
// and the model, opens the model container, probes the hardware, starts and
// supervises the llama.cpp-server engine on 127.0.0.1:5002, and sends it
// blocking and streamed completion requests.
//
// Every generation of the system goes through `generate` or
// `generate_stream`, from any number of threads at once. Engine starts are
// serialised behind the manager's start lock.
//
// Exceptions: none of these functions throws, std::bad_alloc aside (and
// whatever a backend set for testing throws); failures are printed lines and
// empty or false results.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace scriv::inference {

// Receives every non-empty streamed piece, on the calling thread.
using stream_callback = std::function<void(const std::u32string& piece)>;

// What one generation asks of the engine, filled by name at each call
// (`{.max_new = 80, .temperature = 0.7}`): the token budget, whether the
// engine samples (top-k and top-p off then), the temperature, the
// repetition penalty and the seed.
struct generation_options {
  int max_new = 200;
  bool sample = false;
  double temperature = 0.0;
  double repeat_penalty = 1.12;
  int seed = 1337;
};

// The generated text, stripped; empty text when the engine cannot be started
// or the request fails (each failure printed as a line).
std::u32string generate(std::u32string_view prompt, const generation_options& options = {});

// All streamed pieces joined (not stripped); the pieces so far when the
// request fails or `callback` throws (the exception ends the stream and does
// not reach the caller); empty text when the engine cannot be started. A
// stream samples when `options.sample` is set or its temperature is above 0.
std::u32string generate_stream(std::u32string_view prompt, const generation_options& options = {},
                               const stream_callback& callback = {});

// True when the calling thread's last `generate_stream` ended because the
// request failed (the engine broke the reply off, a time-out, an error
// status): its text is only what came before the break. Never blocks.
bool last_stream_cut_off();

// How many `generate` and `generate_stream` calls made on the calling thread
// so far gave text (any thread's own count; never blocks). A request that
// reads it before and after its work learns whether the engine gave it
// anything at all.
std::uint64_t generations_with_text();

// Why the engine gave no text, in the writer's words: the executable or the
// model is missing (and where they go), the engine is still loading, or it
// answers but gave nothing. Never blocks on an engine start.
std::string engine_state_text();

// True while the service's own engine start is still under way (the start
// thread has not finished, or a start attempt is running): the page shows
// "loading" then, and "no engine" once this is false and no engine answers.
bool engine_start_pending();
// The same, for a caller that has just asked `is_running` and passes its
// answer (a status reply makes one health check, not two).
bool engine_start_pending(bool engine_answers);

// What the status route reports of the engine, from one look: the mode,
// whether an engine of ours answers (a program of anyone else's on the
// engine port does not count), whether the service is still bringing one
// up (never together with a loaded engine), and whether a completion is
// under way. Never waits on the engine: it tells what the last health
// check saw and starts the next one in the background; the engine port's
// holder is looked up only once per engine start and after a failed call.
struct engine_status {
  std::string mode;
  bool model_loaded = false;
  bool waiting = false;
  bool generating = false;
};
engine_status engine_status_now();

// True when the engine answered "/health" with status 200 (3 s time-out).
bool is_running();

// Makes sure an engine answers on the engine address, starting one when none
// does (GPU start of up to min(timeout, 45) s with the fall-back to a CPU
// start of up to `timeout` s). An engine this service started that answered
// "/health" before and has failed every health check for `timeout` s is hung:
// it is ended (its process group) and a new one started. True when an engine answers at the moment of
// return. Reports every failure by a printed line and a false result; blocks
// on the start lock while another thread starts the engine, and returns
// false at once, without an attempt of its own, when that start failed.
// Within a `request_scope` that already gave up on the engine it returns
// false at once.
bool ensure_started(double timeout = 120);

// "GPU" or "CPU"; "CPU" until a GPU start has succeeded.
std::string engine_mode();

// The engine calls of one request, on the thread that serves it and on the
// pool threads that run its jobs, while an object of this type lives there
// (scopes nest on a thread; the innermost counts):
//   - the request waits for at most one engine start: once a start attempt
//     it waited for has failed (or the GPU crash lock-out struck), its later
//     `ensure_started` calls, and so its generations, fail at once, on every
//     thread of the request;
//   - an engine of ours that answered once and then stopped answering for
//     longer than the start time-out is ended and started again at most once
//     for the request;
//   - `stopped`, asked before every generation and every second of a start
//     wait, says that the request was cancelled or its client went away: the
//     generation then gives empty text without contacting the engine.
// A pool job joins its request's scope with `request_scope(other.share())`.
// The shared part is thread-safe; the `stopped` callback is asked from every
// thread of the request and must be safe for that. Not copyable.
class request_scope {
 public:
  // What the threads of one request share.
  struct shared_state;

  explicit request_scope(std::function<bool()> stopped = {});
  // Joins a scope that another thread of the same request installed, or
  // one made by `make_shared_state`.
  explicit request_scope(std::shared_ptr<shared_state> joined);
  // A request's shared part before (or without) a scope on its own thread:
  // for a request whose thread makes no engine call itself.
  static std::shared_ptr<shared_state> make_shared_state(std::function<bool()> stopped);
  ~request_scope();
  request_scope(const request_scope&) = delete;
  request_scope& operator=(const request_scope&) = delete;

  // What a pool job of this request passes to its own scope.
  std::shared_ptr<shared_state> share() const { return shared_; }
  // Asks the `stopped` callback (false without one).
  bool stopped() const;
  bool engine_given_up() const;
  void give_up_engine();
  // A hung engine is replaced at most once for one request.
  bool engine_replaced() const;
  void note_engine_replaced();
  // The request has begun an engine call (a new thread count waits for
  // the next request).
  bool engine_called() const;
  void note_engine_call();
  // The calling thread's innermost scope, or null.
  static request_scope* current();

 private:
  std::shared_ptr<shared_state> shared_;
  request_scope* outer_;
};

// True when the calling thread's request has been stopped (cancelled or
// abandoned); false outside a request scope. Never blocks for long: it asks
// the scope's callback.
bool request_stopped();

// The answers of one request's generations, on the thread that serves it,
// while an object of this type lives there (memos nest; the innermost
// keeps): `generate` and `generate_stream` send a request body byte for
// byte equal to an earlier one of the same request no more (a retry whose
// first attempt is the stream's own request among them), and give the
// answer the engine gave then (with the same seed the engine would answer
// the same): `generate` stripped, `generate_stream` whole, handed to its
// callback as one piece. A failed or cut-off call keeps nothing, so it is
// asked again. Lives on one thread; not copyable.
class answer_memo {
 public:
  answer_memo();
  ~answer_memo();
  answer_memo(const answer_memo&) = delete;
  answer_memo& operator=(const answer_memo&) = delete;

  // The answer kept for a request body, or null.
  const std::u32string* find(const std::string& body) const;
  void keep(std::string body, std::u32string answer);
  // The calling thread's innermost memo, or null.
  static answer_memo* current();

 private:
  std::unordered_map<std::string, std::u32string> answers_;
  answer_memo* outer_;
};

// How a prompt measures against the running engine's context: the tokens
// the engine's own tokeniser makes of it, and the tokens one request may
// hold (prompt and answer together).
struct context_measure {
  long long prompt_tokens = 0;
  long long context_tokens = 0;
};
// Makes sure the engine runs (`ensure_started`), then asks it ("/tokenize",
// "/props"). No value when the engine is not up, the request was stopped, a
// testing backend stands in for the engine, or an answer is missing or
// unreadable: the caller then cannot know and goes on as without the
// measure. Prints nothing of its own; blocks for the two short requests.
std::optional<context_measure> measure_prompt(std::u32string_view prompt);
// The two halves of `measure_prompt`, for a caller that measures many
// prompts against one context: the tokens one request may hold (makes sure
// the engine runs, then "/props"), and the tokens of one prompt
// ("/tokenize" alone, without starting the engine). No value as above.
std::optional<long long> engine_context_tokens();
std::optional<long long> prompt_token_count(std::u32string_view prompt);

// Cached service-side probes.
bool _is_qwen_model();
bool _is_cpu_engine();

// Graphics memory in GiB of the first NVIDIA card; a negative value when unknown.
double _gpu_vram_gb();

// For in-process tests and benchmarks: replaces the engine behind `generate`
// and `generate_stream` (no engine is started while a backend is set). Pass
// an empty backend to restore the real engine. Not for production code.
struct generation_backend {
  std::function<std::u32string(std::u32string_view prompt, const generation_options& options)>
      generate;
  std::function<std::u32string(std::u32string_view prompt, const generation_options& options,
                               const stream_callback& callback)>
      generate_stream;
};
void set_generation_backend_for_testing(generation_backend backend);

}  // namespace scriv::inference
