// Start-up, route table and the service's own handlers.
#include "service/service.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "article/whole_article.h"
#include "checks/retry_checks.h"
#include "fidelity/cleaning.h"
#include "inference/engine_dir.h"
#include "inference/engine_process.h"
#include "inference/engine_start.h"
#include "inference/model_container.h"
#include "inference/yanlan_client.h"
#include "platform/file_read.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "postprocess/postprocess.h"
#include "prompting/prompts.h"
#include "review/claude_config.h"
#include "review/claude_config_route.h"
#include "review/review_call.h"
#include "review/review_route.h"
#include "review/review_scope.h"
#include "review/yanlan_brain_local.h"
#include "service/console_line.h"
#include "paragraph/paragraph.h"
#include "service/rewrite_options.h"
#include "service/rewrite_route.h"
#include "service/service_state.h"
#include "service/stream_per_paragraph.h"
#include "service/whole_article_chain.h"
#include "service/whole_article_route.h"
#include "text/json.h"
#include "text/utf8.h"
#include "text/words.h"

namespace scriv::service {
namespace {

constexpr const char* RID_TOO_LONG = "rid 过长";
constexpr const char* NO_CONTENT = "内容为空";

// The page is about 64 KB; a file far larger is not the page.
constexpr std::size_t MAX_PAGE_BYTES = 4u << 20;

// Why the page cannot be served, for the writer (the file's path and the
// system's reason stay in the log).
std::string page_failure(const platform::status& why) {
  switch (why.code()) {
    case ENOENT:
      return "页面不可用：页面文件不存在";
    case ENODEV:
      return "页面不可用：页面文件不是普通文件";
    case ELOOP:
      return "页面不可用：页面文件是符号链接，不予读取";
    case EFBIG:
      return "页面不可用：页面文件超过 " + std::to_string(MAX_PAGE_BYTES >> 20) + " MiB";
    default:
      return "页面不可用：页面文件无法读取";
  }
}

// Why a stream is refused before any work, as the event it sends before its
// end marker (empty: the end marker alone); none when it goes ahead. The
// checks run in this order, and a cancel left over from an earlier stream
// with this identifier goes as soon as the identifier is accepted.
// `unreadable_body`: the request sent a body that is no JSON it could read.
std::optional<std::string> stream_refusal(const rewrite_options& options, bool unreadable_body) {
  if (options.content.empty()) {
    // A body sent but unreadable (a NUL, text that is no JSON) is a failure
    // the page must see, as the non-streaming route says; no body or a
    // blank article is simply nothing to do.
    if (unreadable_body) return format_event(error_payload(NO_CONTENT));
    return std::string();
  }
  if (const platform::status counted = check_paragraph_count(options.content); !counted.ok())
    return format_event(error_payload(counted.message()));
  // The cancel route refuses an identifier this long, so no cancel could
  // ever reach such a stream: refused here as there.
  if (options.rid.size() > MAX_RID_LENGTH) return format_event(error_payload(RID_TOO_LONG));
  // A cancel left over from an earlier stream with this identifier must not
  // stop the new one.
  if (!options.rid.empty()) cancel_discard(options.rid);
  // A review option that cannot be used fails the stream before it makes
  // any engine call, with an event the page shows.
  if (const platform::status checked = check_review_options(options); !checked.ok())
    return format_event(error_payload(checked.message()));
  return std::nullopt;
}

// What the whole-article chain's job writes. The job owns it, so a client
// that leaves (the generator destroyed) frees nothing under it.
struct whole_run {
  rewrite_options options;
  std::function<bool()> client_gone;
  std::optional<review_summary> review;
  std::vector<kept_paragraph> kept;
  std::optional<rewrite_result<std::u32string>> result;
};

// `client_gone` for both the stream's thread and the chain's job: the
// connection's test is not thread-safe.
std::function<bool()> asked_from_both_threads(std::function<bool()> client_gone) {
  if (!client_gone) return {};
  return [m = std::make_shared<std::mutex>(), client_gone = std::move(client_gone)] {
    const std::lock_guard<std::mutex> lock(*m);
    return client_gone();
  };
}

// The result's paragraphs that a reviewer's answer stands behind. The whole
// article went through the reviewer's answer: every paragraph of the result
// stands on it, except one that got its source back after the review (no
// rewrite, so nothing reviewed).
std::vector<int> paragraphs_on_review(const std::u32string& source, const std::u32string& result,
                                      const std::optional<review_summary>& review) {
  std::vector<int> reviewed;
  if (!review || review->reviewed <= 0) return reviewed;
  const auto out = paragraph::split_paragraphs(result);
  const auto in = paragraph::split_paragraphs(source);
  // A heading or a line passed through was never sent.
  for (std::size_t i = 0; i < out.size(); ++i)
    if ((i >= in.size() || out[i] != in[i]) &&
        !review::held_from_review(
            i < in.size() ? std::u32string_view(in[i]) : std::u32string_view(), out[i]))
      reviewed.push_back(int(i));
  return reviewed;
}

// The final event of a whole-article rewrite, with what its review came to.
std::string whole_article_final_event(const std::u32string& source, const std::u32string& result,
                                      std::optional<review_summary> review,
                                      const std::vector<kept_paragraph>& kept) {
  const std::vector<int> reviewed = paragraphs_on_review(source, result, review);
  if (review && review->asked == 0) review.reset();  // stopped before the review step
  text::json payload = final_payload(result, review, reviewed);
  // The paragraphs that kept their source, and why, and those passed
  // through as written.
  put_marks(payload, kept, passed_paragraphs(source, result));
  return format_event(payload);
}

// How a whole-article stream ends: the event it sends last before its end
// marker (empty: none), or that the client left and it sends nothing more.
struct whole_article_end {
  std::string event;
  bool client_left = false;
};

whole_article_end whole_article_ending(whole_run& run) {
  whole_article_end end;
  const rewrite_result<std::u32string> result = std::move(*run.result);
  if (result.ok()) {
    end.event = whole_article_final_event(run.options.content, result.value(),
                                          std::move(run.review), run.kept);
  } else if (result.failure().what == rewrite_failure::kind::stopped) {
    // Ends as a cancelled stream does: the end marker alone, and the
    // identifier leaves the cancel set.
    end.client_left = result.failure().client_gone;
  } else {
    // No rewrite: an event the page shows as the failure, never a final
    // event that would look like one.
    end.event = format_event(error_payload(result.failure().message));
  }
  return end;
}

// The whole-article stream: the chain runs in a job of its own while this
// thread sends the client a keep-alive comment every interval, so a long
// generation or review never leaves the connection silent.
event_generator whole_article_stream(rewrite_options options, std::function<bool()> client_gone) {
  const std::function<bool()> gone = asked_from_both_threads(std::move(client_gone));
  // The page says at the end what the review came to.
  std::optional<review_summary> review;
  if (!options.skip_review) review.emplace();
  auto run = std::make_shared<whole_run>(whole_run{options, gone, review, {}, std::nullopt});
  platform::job_pool pool(1);
  platform::job_handle<void> job = pool.submit([run] {
    run->result.emplace(run_whole_article_chain(run->options, run->client_gone,
                                                run->review ? &*run->review : nullptr, &run->kept));
  });
  {
    event_generator waits = keep_alive_until_done(job, KEEP_ALIVE_EVERY, gone);
    while (auto ev = waits.next()) co_yield std::move(*ev);
  }
  job.get();  // the chain's failure, as if it had run here
  whole_article_end end = whole_article_ending(*run);
  if (!options.rid.empty()) cancel_discard(options.rid);
  if (end.client_left) {
    print_line("[stream] 客户端断开(GeneratorExit)，取消全部生成");
    co_return;
  }
  if (!end.event.empty()) co_yield std::move(end.event);
  co_yield END_MARKER;
}

// `unreadable_body`: the request sent a body that is no JSON it could read.
event_generator stream_producer(rewrite_options options, std::function<bool()> client_gone,
                                bool unreadable_body) {
  if (std::optional<std::string> refused = stream_refusal(options, unreadable_body)) {
    if (!refused->empty()) co_yield std::move(*refused);
    co_yield END_MARKER;
    co_return;
  }
  event_generator inner;
  if (FULL_MODEL_MODE())
    inner = whole_article_stream(std::move(options), std::move(client_gone));
  else
    inner = per_paragraph_stream(std::move(options), std::move(client_gone));
  while (auto event = inner.next()) co_yield std::move(*event);
}

// The word list a setting names, read like the stored files (a regular
// file only, never through a final symbolic link, without waiting, within
// the list's bounds): anything else gives an empty dictionary that says why.
std::shared_ptr<const text::word_dictionary> read_word_dictionary(const std::string& path) {
  const platform::file_read list = platform::read_regular_file(path, text::MAX_WORD_DICT_BYTES);
  if (!list.result.ok())
    return text::word_dictionary::unavailable("cannot read the word dictionary " + list.result.message());
  return text::word_dictionary::parse(list.bytes, path);
}

}  // namespace

text::route_reply index(const std::string& webui_path) {
  text::route_reply reply;
  reply.status = 200;
  reply.content_type = "text/html; charset=utf-8";
  // Read like the stored files: a FIFO, a device or a link in its place
  // would hold a thread or fill memory for every request of the page.
  platform::file_read page = platform::read_regular_file(webui_path, MAX_PAGE_BYTES);
  if (!page.result.ok()) {
    print_line("[http] GET / 失败: " + page.result.message());
    reply.status = 500;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = page_failure(page.result) + "\n";
    return reply;
  }
  reply.body = std::move(page.bytes);
  reply.headers = {{"Cache-Control", "no-store, no-cache, must-revalidate"},
                   {"Pragma", "no-cache"},
                   {"Expires", "0"}};
  return reply;
}

// The model's name for the page: the product's own model (its encrypted
// container) by the product's label, any other model the engine runs (a
// GGUF the writer placed) by its file name, so the page never calls a model
// what it is not.
std::string model_label() {
  static const std::string OWN = "砚澜-3B + 原样化数据";
  const auto& m = inference::get_engine_manager();
  if (!m.yanlan_model) return OWN;
  const std::string name = std::filesystem::path(*m.yanlan_model).filename().string();
  if (name == "Yanlan.enc" && inference::_is_encrypted_model(*m.yanlan_model)) return OWN;
  return name;
}

text::route_reply api_status() {
  // The first request may arrive while the start thread initialises the
  // engine manager; it waits for that, never for an engine start.
  (void)inference::get_engine_manager();
  text::json status = text::json::object();
  const inference::engine_status engine = inference::engine_status_now();
  const bool running = engine.model_loaded;
  const bool waiting = engine.waiting;
  status["engineGenerating"] = engine.generating;
  status["engineMode"] = engine.mode;
  status["engineWaiting"] = waiting;
  status["isModelLoaded"] = running;
  status["modelFile"] = model_label();
  // The page names the mode before the first rewrite: in whole-article
  // mode the level and strict options change nothing.
  status["rewriteMode"] = FULL_MODEL_MODE() ? "full" : "paragraph";
  // A whole-article rewrite whose first answer the gate refused is being
  // regenerated paragraph by paragraph: the page says why it takes longer.
  status["rewriteRegenerating"] = forced_regenerations_running() > 0;
  // A whole-article rewrite that goes paragraph by paragraph says how far
  // it is: the page counts the paragraphs and tells the time left.
  if (const paragraphs_done p = whole_article_progress(); p.total > 0) {
    text::json count = text::json::object();
    count["done"] = p.done;
    count["total"] = p.total;
    status["rewriteParagraphs"] = std::move(count);
  }
  // Which of the two is not in place: the launcher's console and the page
  // say that rather than "engine or model".
  if (!running && !waiting) {
    const auto& m = inference::get_engine_manager();
    std::error_code ec;
    const auto present = [&ec](const std::optional<std::string>& p) {
      return p && std::filesystem::exists(*p, ec);
    };
    const char* missing = !present(m.yanlan_exe) ? "engine" : !present(m.yanlan_model) ? "model" : nullptr;
    if (missing) status["engineMissing"] = missing;
  }
  return json_reply(status);
}

text::route_reply api_cancel(const text::route_request& request) {
  const text::json body = value_or_throw(read_json_body(request));
  const std::u32string rid = value_or_throw(read_text_option(body, "rid"));
  text::json reply = text::json::object();
  if (rid.empty()) {
    reply["success"] = false;
    reply["error"] = "缺少 rid";
    return json_reply(reply);
  }
  if (rid.size() > MAX_RID_LENGTH) {
    // Not kept: an identifier of any length would let cancels fill memory.
    reply["success"] = false;
    reply["error"] = RID_TOO_LONG;
    return json_reply(reply);
  }
  cancel_add(rid);
  print_line("[stream] 收到前端取消请求 rid= " + text::to_utf8(rid.substr(0, 8)));
  reply["success"] = true;
  return json_reply(reply);
}

event_generator api_rewrite_stream(const text::route_request& request) {
  const bool unreadable_body =
      !request.body.empty() && !text::parse_request_json(request.content_type, request.body);
  return stream_producer(value_or_throw(read_stream_options(request)), request.client_gone,
                         unreadable_body);
}

std::vector<route> route_table(const std::string& service_dir) {
  const std::string webui = (std::filesystem::path(service_dir) / "webui.html").string();
  std::vector<route> routes;
  routes.push_back(
      {"/", {"GET"}, [webui](const text::route_request&) { return index(webui); }, {}});
  routes.push_back(
      {"/api/status", {"GET"}, [](const text::route_request&) { return api_status(); }, {}});
  routes.push_back({"/api/rewrite", {"POST"}, &api_rewrite, {}});
  routes.push_back({"/api/claude/config", {"GET", "POST"}, &review::api_claude_config, {}});
  routes.push_back({"/api/review", {"POST"}, &review::api_review, {}});
  routes.push_back({"/api/cancel", {"POST"}, &api_cancel, {}});
  routes.push_back({"/api/rewrite/stream", {"POST"}, {}, &api_rewrite_stream});
  return routes;
}

void warm_up_tables() {
  const std::pair<const char*, void (*)()> subsystems[] = {
      {"post-processing", &postprocess::warm_up}, {"checks", &checks::warm_up},
      {"prompting", &prompting::warm_up},
      {"fidelity", &fidelity::warm_up},           {"article", &article::warm_up},
      {"review", &review::warm_up},
  };
  for (const auto& [name, warm_up] : subsystems) {
    try {
      warm_up();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("tables of ") + name + " cannot be built: " + e.what());
    }
  }
}

namespace {

// Requests under way, and whether one ended since the allocator last gave
// its free memory back.
std::atomic<int> REQUESTS_RUNNING{0};
std::atomic<bool> FREED_SINCE_TRIM{false};
std::atomic<std::int64_t> LAST_REQUEST_END{0};

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One request under way while it lives (a stream's: until its generator ends).
struct request_under_way {
  request_under_way() { ++REQUESTS_RUNNING; }
  ~request_under_way() {
    LAST_REQUEST_END.store(steady_ms());
    FREED_SINCE_TRIM.store(true);
    --REQUESTS_RUNNING;
  }
  request_under_way(const request_under_way&) = delete;
  request_under_way& operator=(const request_under_way&) = delete;
};

event_generator counted_stream(stream_handler inner, text::route_request request) {
  const request_under_way counted;
  event_generator events = inner(request);
  while (std::optional<std::string> event = events.next()) co_yield std::move(*event);
}

// Every route's requests counted, for `trim_when_idle`.
std::vector<route> trimmed_when_idle(std::vector<route> routes) {
  for (route& r : routes) {
    if (r.plain) {
      r.plain = [inner = std::move(r.plain)](const text::route_request& request) {
        const request_under_way counted;
        return inner(request);
      };
    } else if (r.stream) {
      r.stream = [inner = std::move(r.stream)](const text::route_request& request) {
        return counted_stream(inner, request);
      };
    }
  }
  return routes;
}

// The memory a load left in the allocator's arenas goes back to the system
// once no request has run for a second; the arenas themselves stay, so
// requests under way keep theirs (bounding the arenas cost ten times the
// throughput on the rewrite route).
[[noreturn]] void trim_when_idle() {
  constexpr std::int64_t IDLE_MS = 1000;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (REQUESTS_RUNNING.load() == 0 && FREED_SINCE_TRIM.load() && steady_ms() - LAST_REQUEST_END.load() >= IDLE_MS) {
      FREED_SINCE_TRIM.store(false);
      platform::release_free_memory();
    }
  }
}

}  // namespace

int run_service() {
  platform::ignore_sigpipe();
  platform::keep_allocator_lean();
  // The engine runs in a process group of its own and would outlive a
  // service ended from outside (by the launcher, a process manager, Ctrl+C):
  // end it first. Set before the start thread can launch one.
  platform::on_end_signals([](int) { inference::end_engine_at_exit(); });
  // One descriptor per connection: take what the system allows.
  const std::size_t descriptors = platform::raise_descriptor_limit();
  const std::string service_dir = platform::program_directory();

  // Everything that requests read is fixed here, before the first
  // connection thread exists.
  review::init_yanlan_brain_local(service_dir);
  review::init_claude_config(service_dir);
  (void)paragraph::BAD_CHAR_RE();
  (void)FULL_MODEL_MODE();
  // The word list decides where a phrase stands as a word of its own. Without
  // it the service still runs, and the phrase steps replace nothing.
  const auto dictionary = text::install_word_dictionary(
      read_word_dictionary(platform::setting("WORD_DICT", std::string(text::DEFAULT_WORD_DICT))));
  if (!dictionary->ok()) {
    print_line("[词典] 中文词典不可用(" + dictionary->error() + ")，短语替换一律跳过");
  }
  warm_up_tables();
  const std::vector<route> routes = trimmed_when_idle(route_table(service_dir));
  std::thread(&trim_when_idle).detach();

  print_line("启动砚澜引擎服务...");
  // The engine comes up in the background once the port is ours; the
  // service answers meanwhile. A service that cannot listen (another
  // program holds the port) ends with its reason and starts no engine, which
  // would otherwise load a model no request can reach.
  const bool served = serve_http(routes, LISTEN_ADDRESS, PORT, connection_cap(descriptors),
                                 [] { std::thread(&inference::engine_start_thread_main).detach(); });
  if (!served) print_line("[service] 服务未能启动，引擎不会启动");
  return served ? 0 : 1;
}

}  // namespace scriv::service
