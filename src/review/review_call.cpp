#include "review/review_call.h"

#include <atomic>

#include <cstdio>
#include <mutex>

#include "checks/measures.h"
#include "inference/yanlan_client.h"
#include "postprocess/postprocess.h"
#include "platform/console.h"
#include "platform/http_client.h"
#include "review/claude_config.h"
#include "review/review_prompt.h"
#include "review/yanlan_brain_local.h"
#include "facts/facts.h"
#include "text/chars.h"
#include "text/json.h"
#include "text/regex.h"
#include "text/utf8.h"

namespace scriv::review {
namespace {

const std::vector<std::pair<std::string, std::string>> CLAUDE_UA = {
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"}};

const std::vector<std::u32string> _bad_review = {U"你还没有提供",
                                                 U"请提供",
                                                 U"请粘贴",
                                                 U"没有提供",
                                                 U"未提供",
                                                 U"把文章内容粘贴过来",
                                                 U"直接把文章内容粘贴过来",
                                                 U"【原文】为空",
                                                 U"修正后应为空白",
                                                 U"规则零a",
                                                 U"规则0a",
                                                 U"系统指令的复读",
                                                 U"误输出的指令",
                                                 U"【修正后的完整文章】",
                                                 U"只保留真正的改写内容",
                                                 U"部分都是空的",
                                                 U"请您提供需要审校",
                                                 U"您注意到您提供的",
                                                 U"我注意到您提供的",
                                                 U"需要审校的原文和降味后",
                                                 U"我会按照要求逐句对照"};

const std::vector<std::u32string> _bad_review_en = {U"you've provided",
                                                    U"you have provided",
                                                    U"please provide",
                                                    U"please paste",
                                                    U"please send",
                                                    U"haven't included",
                                                    U"haven't received",
                                                    U"no content",
                                                    U"both are empty",
                                                    U"no text was",
                                                    U"i need the original",
                                                    U"i don't see",
                                                    U"the original text and the rewritten",
                                                    U"issues in"};

const text::regex& final_leak() {
  static const text::regex re(
      UR"RE((?i)\blet\s+me\s+(?:reanalyze|recheck|reexamine|reconsider)|please\s+(?:paste|provide)|you[’\']?ve?\s+(?:provided|given)|both\s+are\s+empty|haven[’\']?t\s+included|the\s+降味[后稿]\s+has\s+(?:semantic|issue)|修正后[（(]|issues?\s+in\b|【原文】[：:][^\n]*【降味[后稿]】[：:])RE");
  return re;
}

const text::regex& leak_start() {
  static const text::regex re(
      UR"RE((?im)^[ \t]*(?:(?:wait[，,]?\s+)?i\s+need\s+to[^\n]*|let\s+me\s+(?:reread|re-?read|recheck|re-?check|re-?examine|reexamine|reanalyze|re-?analyze|reconsider|break\s+down|start\s+over|look\s+at)[^\n]*|hmm[，,]?\s+let\s+me[^\n]*|the\s+降味[后稿]\s+has[^\n]*|修正后(?:输出)?(?:[（(][^（()）\n]{0,40}[)）])?[：:，,]?|you[’\']?ve?\s+(?:provided|given)[^\n]*|please\s+(?:paste|provide|send)[^\n]*|haven[’\']?t\s+(?:included|include|received)[^\n]*|both\s+are\s+empty[^\n]*|no\s+(?:content|text|input)\s+(?:was|were|provided|included|found)[^\n]*|i\s+need\s+(?:the\s+)?(?:original|input)[^\n]*|i\s+don[’\']?t\s+see[^\n]*)[ \t]*\r?$)RE");
  return re;
}

const text::regex& leak_mid() {
  static const text::regex re(
      UR"RE((?im)^[^\n]*?(?:issues?\s+in\b|【原文】[：:][^\n]*【降味[后稿]】[：:]|语病|成分残缺|语义偏差|需要修正|专名错误|应改回|措辞改写|丢失了关键信息|属于正常降味改写|量词[^，。\n]{0,12}应为|(?:您|我)注意到您提供的|部分都是空的|请您提供需要审校|需要审校的原文和降味后)[^\n]*$)RE");
  return re;
}

const text::regex& leak_num() {
  static const text::regex re(
      UR"RE((?im)^[ \t]*\d+[。．、][ \t]*[^\n]*(?:原文是|可以保留)[^\n]*$)RE");
  return re;
}

const text::regex& blank_runs() {
  static const text::regex re(UR"RE(\r?\n[ \t]*\r?\n[ \t]*\r?\n+)RE");
  return re;
}

// The line may hold a caller's endpoint or an endpoint's error text; the
// console writer escapes control characters in it.
void log_line(const std::u32string& line) { platform::write_console_line(text::to_utf8(line)); }

std::u32string u(std::string_view s) { return text::from_utf8(s); }
std::u32string num(std::size_t n) { return u(std::to_string(n)); }

// The host field of a URL for the start line, without any user-info.
std::u32string host_part(std::u32string_view url) {
  std::vector<std::u32string> fields;
  std::size_t from = 0;
  for (std::size_t at; (at = url.find(U'/', from)) != std::u32string_view::npos; from = at + 1)
    fields.emplace_back(url.substr(from, at - from));
  fields.emplace_back(url.substr(from));
  if (fields.size() < 3) return u(platform::redact_url(text::to_utf8(url)));
  std::u32string host = fields[2];
  if (auto at = host.rfind(U'@'); at != std::u32string::npos) host = host.substr(at + 1);
  if (auto q = host.find_first_of(U"?#"); q != std::u32string::npos) host = host.substr(0, q);
  return host;
}

std::u32string shown_url(std::u32string_view url) {
  return u(platform::redact_url(text::to_utf8(url)));
}

std::u32string ascii_lower(std::u32string_view s) {
  std::u32string out(s);
  for (auto& c : out)
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  return out;
}

bool plausible_url(std::u32string_view url) {
  std::u32string lower = ascii_lower(url);
  for (std::u32string_view scheme : {U"http://", U"https://"})
    if (lower.starts_with(scheme) && lower.size() > scheme.size() && lower[scheme.size()] != U'/')
      return true;
  return false;
}

thread_local review_deadline* innermost_deadline = nullptr;

// The request this review serves wants it no more, or its time is up.
bool review_stopped() { return inference::request_stopped() || review_deadline::passed(); }

std::u32string stopped_reason() {
  return review_deadline::passed() ? U"审校接口没有在限定时间内回答" : U"请求已停止，未再审校";
}

struct attempt_outcome {
  std::optional<text::json> value;
  bool throttled = false;
  bool bad_url = false;  // the HTTP client refuses the URL: no retry can help
  bool stopped = false;  // broken off: the request stopped or its time was up
  std::u32string error;
};

attempt_outcome attempt(const std::string& url, const std::string& body, const std::u32string& key,
                        double timeout_s) {
  platform::http_request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + text::to_utf8(key)},
                 {"Content-Type", "application/json"}};
  req.headers.insert(req.headers.end(), CLAUDE_UA.begin(), CLAUDE_UA.end());
  req.body = body;
  req.connect_timeout_s = timeout_s;
  req.idle_timeout_s = timeout_s;
  req.should_stop = [] { return review_stopped(); };
  auto resp = platform::http_send(req);
  attempt_outcome out;
  if (resp.failure == platform::http_failure::aborted) {
    out.stopped = true;
    return out;
  }
  if (!resp.replied()) {
    out.error = u(resp.reason.empty() ? "request failed" : resp.reason);
    out.bad_url = resp.failure == platform::http_failure::bad_url;
    return out;
  }
  if (resp.status == 429) {
    out.throttled = true;
    return out;
  }
  if (resp.status < 200 || resp.status > 299) {
    out.error = u("HTTP " + std::to_string(resp.status));
    return out;
  }
  out.value = text::parse_json(resp.body);
  if (!out.value) out.error = u("reply is not JSON");
  return out;
}

// The answer text of a reply, or the reason it has none.
std::optional<std::u32string> answer_of(const text::json& reply, std::u32string& error) {
  if (!reply.is_object() || !reply.contains("choices")) {
    error = U"reply has no 'choices'";
    return std::nullopt;
  }
  const auto& choices = reply["choices"];
  if (!choices.is_array() || choices.empty() || !choices[0].is_object()) {
    error = U"reply 'choices' is empty";
    return std::nullopt;
  }
  const auto& first = choices[0];
  if (!first.contains("message") || !first["message"].is_object() ||
      !first["message"].contains("content") || !first["message"]["content"].is_string()) {
    error = U"reply has no text at choices[0].message.content";
    return std::nullopt;
  }
  return text::strip(u(first["message"]["content"].get<std::string>()));
}

bool has_bad_phrase(const std::u32string& answer) {
  for (const auto& p : _bad_review)
    if (text::contains(answer, p)) return true;
  std::u32string lower = ascii_lower(answer);
  for (const auto& p : _bad_review_en)
    if (text::contains(lower, p)) return true;
  return false;
}


// True when the target has an address to send a review to.
bool has_address(const review_target& target) {
  for (const std::u32string& url : target.endpoints)
    if (!text::strip(url).empty()) return true;
  return false;
}

// The review target for the caller's key and endpoint, or nothing, with the
// reason in `failure`, when it holds no key that may be sent or no address;
// `unconfigured` then says that the configuration lacks one of them.
std::optional<review_target> usable_target(const std::optional<std::u32string>& claude_key,
                                           const std::optional<std::u32string>& claude_url,
                                           std::u32string& failure, bool& unconfigured) {
  std::string key_problem;
  review_target target = resolve_review_target(_claude_cfg_load(&key_problem),
                                               claude_key.value_or(U""), claude_url.value_or(U""));
  static std::atomic<bool> key_problem_logged{false};
  if (!key_problem.empty() && !key_problem_logged.exchange(true))
    log_line(U"[review] " + text::from_utf8(key_problem));
  if (target.key.empty()) {
    log_line(U"[review] 未配置 Claude 密钥，跳过智能校对");
    failure = U"没有配置审校密钥";
    unconfigured = true;
    return std::nullopt;
  }
  // No address: nothing to ask, and no rules to fetch for a prompt never sent.
  if (!has_address(target)) {
    log_line(U"[review] 未配置审校地址，跳过智能校对");
    failure = std::u32string(NO_REVIEW_ADDRESS);
    unconfigured = true;
    return std::nullopt;
  }
  if (key_has_control_char(target.key)) {
    log_line(U"[review] " + text::from_utf8(KEY_CONTROL_CHAR_ERROR) + U"，跳过智能校对");
    failure = text::from_utf8(KEY_CONTROL_CHAR_ERROR);
    return std::nullopt;
  }
  return target;
}

// The chat-completions request: the avoidance rules and the review prompt
// as the system message, the source and its rewrite as the user message.
std::string review_request_body(std::u32string_view orig, std::u32string_view deai,
                                const std::u32string& model) {
  const std::u32string system = rules_prompt_snippet() + REVIEW_BASE_PROMPT();
  const std::u32string user = U"【原文】\n" + text::replace_all(orig, U"．", U".") +
                              U"\n\n【降味后】\n" + std::u32string(deai);
  text::json body = text::json::object();
  body["model"] = text::to_utf8(model);
  body["messages"] =
      text::json::array({text::json{{"role", "system"}, {"content", text::to_utf8(system)}},
                         text::json{{"role", "user"}, {"content", text::to_utf8(user)}}});
  body["max_tokens"] = 6000;
  body["temperature"] = 0;
  return text::write_request_body(body);
}

std::u32string endpoint_line(std::size_t i) { return U"[review] 线路" + num(i); }

// The reply of endpoint `i` (1-based) of the target, in up to three
// attempts; nothing when it gave none (a URL the client refuses, a
// throttled endpoint, every attempt failed), with the reason in `failure`.
std::optional<text::json> endpoint_reply(const review_target& target, std::size_t i,
                                         const std::string& wire, double timeout_s,
                                         std::u32string& failure) {
  const std::u32string& url = target.endpoints[i - 1];
  const std::u32string line = endpoint_line(i);
  const std::u32string of_n = U"/" + num(target.endpoints.size());
  if (!plausible_url(url)) {
    log_line(line + of_n + U" 审核失败: " + shown_url(url) + U" not an http(s) URL");
    // An empty address is a setting never made, not a mistyped one.
    failure = text::strip(url).empty() ? std::u32string(NO_REVIEW_ADDRESS)
                                       : U"审校地址不是 http(s) 地址: " + shown_url(url);
    return std::nullopt;
  }
  for (int a = 1; a <= 3; ++a) {
    if (review_stopped()) {
      failure = stopped_reason();
      return std::nullopt;
    }
    attempt_outcome attempt_out = attempt(text::to_utf8(url), wire, target.key, timeout_s);
    if (attempt_out.stopped) {
      log_line(line + U" 审核中止: " + stopped_reason());
      failure = stopped_reason();
      return std::nullopt;
    }
    if (attempt_out.bad_url) {
      log_line(line + of_n + U" 审核失败: " + shown_url(url) + U" " + attempt_out.error);
      failure = U"审校地址无效: " + shown_url(url) + U" " + attempt_out.error;
      return std::nullopt;
    }
    if (attempt_out.throttled) {
      log_line(line + U" 429限流，跳过该段审核（保留降味稿）");
      failure = U"审校接口限流（HTTP 429）";
      break;
    }
    if (attempt_out.value) {
      if (!attempt_out.value->is_null()) return std::move(attempt_out.value);
      break;
    }
    if (a == 1) log_line(line + U" 审核失败(重试): " + attempt_out.error);
    failure = U"审校接口出错: " + shown_url(url) + U" " + attempt_out.error;
  }
  log_line(line + U" 重试耗尽，切换下一条");
  return std::nullopt;
}

// What a reply comes to: the reviewed article, or nothing with the reason in
// `failure`; `ask_next` when the reply held no answer at all, so the next
// endpoint may still give one (an answer that is no article ends the review).
struct reply_verdict {
  std::optional<std::u32string> article;
  bool ask_next = false;
};

reply_verdict article_of_reply(const text::json& reply, std::u32string_view orig,
                               std::u32string_view deai, const review_target& target,
                               std::size_t i, std::u32string& failure) {
  std::u32string error;
  auto answer = answer_of(reply, error);
  if (!answer) {
    log_line(endpoint_line(i) + U"/" + num(target.endpoints.size()) + U" 审核失败: " +
             shown_url(target.endpoints[i - 1]) + U" " + error);
    failure = U"审校接口的回答无法读取: " + error;
    return {std::nullopt, true};
  }
  std::u32string sent(orig);
  sent += U"\n";
  sent += deai;
  std::u32string cleaned = _strip_review_thinking_leak(*answer, sent);
  if (has_bad_phrase(cleaned)) {
    log_line(U"[review] 审核返回异常/规则说明内容，忽略，保留降AI稿");
    failure = U"审校返回的是说明文字而不是文章";
    return {};
  }
  if (final_leak().contains(cleaned)) {
    log_line(U"[review] 审核结果仍含英文泄漏/元信息，弃用，保留降AI稿");
    failure = U"审校返回的文章夹带了说明文字";
    return {};
  }
  return {std::move(cleaned), false};
}

}  // namespace

review_deadline::review_deadline(std::chrono::steady_clock::time_point until)
    : until_(until), outer_(innermost_deadline) {
  innermost_deadline = this;
}

review_deadline::~review_deadline() { innermost_deadline = outer_; }

bool review_deadline::passed() {
  return innermost_deadline != nullptr && std::chrono::steady_clock::now() >= innermost_deadline->until_;
}

std::u32string _strip_review_thinking_leak(std::u32string_view text_in,
                                          std::u32string_view article) {
  if (text_in.empty()) return std::u32string(text_in);
  // The reviewer's chat wrapper (好的，以下是修改后的文章：) is no line of
  // the article.
  std::u32string t = postprocess::strip_chat_wrapper(text_in, article);
  t = leak_start().sub(U"", t);
  // Review words (需要修正, 语病, 应改回) also stand in writers' sentences:
  // a line with a close counterpart in the article sent for review is the
  // article's, not the reviewer's note.
  t = leak_mid().sub(
      [article](const text::regex_match& m) -> std::u32string {
        const std::u32string line = m.group(0);
        if (!article.empty() && facts::has_counterpart(line, article)) return line;
        return U"";
      },
      t);
  t = leak_num().sub(U"", t);
  t = blank_runs().sub(U"\n\n", t);
  return text::strip(t);
}

review_answer review_with_reason(std::u32string_view orig, std::u32string_view deai,
                                 double timeout_s, std::optional<std::u32string> claude_key,
                                 std::optional<std::u32string> claude_url) {
  review_answer out;
  if (!CLAUDE_REVIEW_ENABLED) {
    out.failure = U"智能校对已关闭";
    return out;
  }
  if (review_stopped()) {
    out.failure = stopped_reason();
    return out;
  }
  try {
    const std::optional<review_target> target =
        usable_target(claude_key, claude_url, out.failure, out.unconfigured);
    if (!target) return out;
    const std::size_t n = target->endpoints.size();
    log_line(U"[review] 使用的密钥: " + masked_key(target->key) + U" | url: " +
             host_part(target->url) + U" | model: " + target->model + U" | 线路数: " + num(n));
    const std::string wire = review_request_body(orig, deai, target->model);

    // What the last endpoint that failed said: the writer's reason when no
    // endpoint gave an answer.
    out.failure = U"没有可用的审校线路";
    for (std::size_t i = 1; i <= n && !review_stopped(); ++i) {
      const std::optional<text::json> reply = endpoint_reply(*target, i, wire, timeout_s, out.failure);
      if (!reply) continue;
      reply_verdict verdict = article_of_reply(*reply, orig, deai, *target, i, out.failure);
      if (verdict.ask_next) continue;
      // A reviewer's answer about something else (a greeting, a refusal,
      // another text) never replaces the rewrite it was asked to review.
      if (verdict.article && !verdict.article->empty() && !checks::is_rewrite_of(deai, *verdict.article)) {
        log_line(U"[review] 审校答复不是所审文本的改写，保留原结果");
        out.failure = std::u32string(NOT_A_REVIEW);
        return out;
      }
      if (verdict.article) {
        out.text = std::move(verdict.article);
        out.failure.clear();
      }
      return out;
    }
    return out;
  } catch (const std::exception& e) {
    // A damaged file or an unexpected library error must cost the review,
    // never the caller's article.
    log_line(U"[review] 审核失败: " + u(e.what()));
    out.text.reset();
    out.failure = U"审校失败: " + u(e.what());
    return out;
  }
}

bool review_configured(std::u32string_view claude_key, std::u32string_view claude_url) {
  try {
    std::u32string failure;
    bool unconfigured = false;
    const auto target = usable_target(std::u32string(claude_key), std::u32string(claude_url), failure, unconfigured);
    return target.has_value() || !unconfigured;
  } catch (const std::exception&) {
    return true;  // the review call says what went wrong
  }
}

std::optional<std::u32string> review_via_claude(std::u32string_view orig, std::u32string_view deai,
                                                double timeout_s,
                                                std::optional<std::u32string> claude_key,
                                                std::optional<std::u32string> claude_url) {
  return review_with_reason(orig, deai, timeout_s, std::move(claude_key), std::move(claude_url))
      .text;
}

}  // namespace scriv::review
