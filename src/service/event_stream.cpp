// Event payloads and their framing.
#include "service/event_stream.h"

#include "text/utf8.h"

namespace scriv::service {

text::json stream_payload(int index, int total, std::u32string_view text) {
  text::json p = text::json::object();
  p["index"] = index;
  p["total"] = total;
  p["stream"] = true;
  p["text"] = text::to_utf8(text);
  return p;
}

text::json done_payload(int index, int total, std::u32string_view orig,
                        std::u32string_view new_text, bool reviewed) {
  text::json p = text::json::object();
  p["index"] = index;
  p["total"] = total;
  p["done"] = true;
  p["orig"] = text::to_utf8(orig);
  p["new"] = text::to_utf8(new_text);
  if (reviewed) p["reviewed"] = true;
  return p;
}

// Builds on a done event with `reviewed` left false, so "kept" comes last and never stands beside
// "reviewed".
text::json kept_payload(int index, int total, std::u32string_view orig, std::string_view reason) {
  text::json p = done_payload(index, total, orig, U"");
  p["kept"] = std::string(reason);
  return p;
}

// Carries no "orig", unlike a done event: `index` alone ties the new text to its paragraph.
text::json update_payload(int index, int total, std::u32string_view new_text, bool reviewed) {
  text::json p = text::json::object();
  p["index"] = index;
  p["total"] = total;
  p["update"] = true;
  p["new"] = text::to_utf8(new_text);
  if (reviewed) p["reviewed"] = true;
  return p;
}

// Leaves `asked` and `skipped` to the caller. `corrected` counts only with an answer, so `changed`
// cannot outgrow `reviewed` here: one corrected, one unchanged and one unanswered review give
// reviewed 2, changed 1, failed 1.
void review_summary::count(bool answered, bool corrected, const std::u32string& why) {
  if (!answered) {
    ++failed;
    error = why.empty() ? std::u32string(U"审校没有返回结果") : why;
    return;
  }
  ++reviewed;
  if (corrected) ++changed;
}

text::json review_summary_json(const review_summary& summary) {
  text::json r = text::json::object();
  r["asked"] = summary.asked;
  r["reviewed"] = summary.reviewed;
  r["changed"] = summary.changed;
  r["failed"] = summary.failed;
  if (!summary.error.empty()) r["error"] = text::to_utf8(summary.error);
  if (summary.skipped) r["skipped"] = true;
  return r;
}

// Without `review` the paragraph list is ignored; with it, an empty list is still written as [].
text::json final_payload(std::u32string_view result, const std::optional<review_summary>& review,
                         const std::vector<int>& reviewed_paragraphs) {
  text::json p = text::json::object();
  p["final"] = true;
  p["result"] = text::to_utf8(result);
  if (review) {
    p["review"] = review_summary_json(*review);
    text::json list = text::json::array();
    for (int i : reviewed_paragraphs) list.push_back(i);
    p["reviewed_paragraphs"] = std::move(list);
  }
  return p;
}

text::json review_payload(const review_summary& summary) {
  text::json p = text::json::object();
  p["review"] = review_summary_json(summary);
  return p;
}

text::json start_payload(int total) {
  text::json p = text::json::object();
  p["start"] = true;
  p["total"] = total;
  return p;
}

text::json error_payload(std::string_view text) {
  text::json p = text::json::object();
  p["error"] = std::string(text);
  return p;
}

// The second line feed makes the blank line that ends an event, so the payload itself must hold no
// raw line feed.
std::string format_event(const text::json& payload) {
  std::string out = "data: ";
  out += text::write_event_payload(payload);
  out += "\n\n";
  return out;
}

// The parameters are taken by value because the body first runs at the first pull, when a caller's
// temporaries may be gone. With `every` at 10 s, a job of 25 s yields two comments, and one of 5 s
// none.
event_generator keep_alive_until_done(platform::job_handle<void> job, std::chrono::milliseconds every,
                                      std::function<bool()> client_gone) {
  while (!job.wait_for(every)) {
    if (client_gone && client_gone()) {
      // The generator must not end before the job has, since its consumer takes the end to mean
      // that the job is done.
      job.wait_until(std::chrono::steady_clock::time_point::max());
      break;
    }
    co_yield KEEP_ALIVE;
  }
}

}  // namespace scriv::service
