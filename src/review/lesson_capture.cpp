// Hard-error capture and the lesson upload of error learning.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/console.h"
#include "platform/http_client.h"
#include "platform/local_time.h"
#include "review/yanlan_brain_local.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/matcher.h"
#include "text/numtext.h"
#include "text/regex.h"
#include "text/utf8.h"
#include "text/vocab.h"

namespace scriv::review {
namespace {

constexpr std::size_t PN_MAX_CHARS = 60;
constexpr std::size_t SAME_ERROR_CHARS = 80;
constexpr std::size_t STORED_CHARS = 120;
constexpr double UPLOAD_TIMEOUT_S = 8;

bool is_sentence_end(char32_t c) {
  return c == U'\n' || text::SENTENCE_MARKS.find(c) != std::u32string_view::npos;
}

// --- Numbers of a sentence -------------------------------------------------

// One number of a sentence: its value when it reads as one, else its text.
struct number_item {
  std::optional<double> value;
  std::u32string text;
  bool operator==(const number_item& o) const {
    if (value && o.value)
      return std::fabs(*value - *o.value) <= 1e-9 * std::max({1.0, std::fabs(*value), std::fabs(*o.value)});
    return !value && !o.value && text == o.text;
  }
};

// A digit number (digit groups with ASCII commas are one number, "1,000":
// the closing chain keeps them as written, so a reviewer that only drops the
// commas changed no number) with the place characters after it ("1.8万",
// "3千万"; a 两 right after it is the tael, not two), or a run of Chinese
// numerals.
const text::regex& number_re() {
  static const std::u32string numerals(text::CN_RUN_CHARS);
  static const text::regex re(U"(" + std::u32string(text::GROUPED_NUMBER_TOKEN) +
                              U")([十百千万亿]*)(?:两(?![" + numerals + U"]))?|[" + numerals +
                              U"]+");
  return re;
}

// The digit numbers of `s` as written, digit-group commas left out.
std::vector<std::u32string> digit_numbers(std::u32string_view s) {
  std::vector<std::u32string> out;
  for (const auto& m : text::grouped_number_re().finditer(s))
    out.push_back(text::ungrouped(m.group(0)));
  return out;
}

// Two digit characters side by side ("三四万", "七八十") make a range, whose
// value the numeral reading cannot keep: such a run compares as text. A run
// holding 〇 is a number read digit by digit (二〇二四), no range.
bool is_range(std::u32string_view run) {
  if (run.find(U'〇') != std::u32string_view::npos) return false;
  constexpr std::u32string_view digits = text::CN_COUNTING_DIGITS;
  for (std::size_t i = 1; i < run.size(); ++i)
    if (digits.find(run[i - 1]) != std::u32string_view::npos &&
        digits.find(run[i]) != std::u32string_view::npos)
      return true;
  return false;
}

number_item read_item(const text::regex_match& m) {
  number_item item{std::nullopt, m.group(0)};
  if (m.matched(1)) {
    auto v = text::read_grouped_number(m.group(1));
    if (!v) return item;
    double value = *v;
    for (char32_t c : m.group(2)) value *= static_cast<double>(*text::cn_numeral_value(c));
    item.value = value;
    return item;
  }
  std::u32string run = m.group(0);
  // 万两, 千两: the tael after a place, not the numeral two.
  if (run.size() > 1 && run.back() == U'两' &&
      text::CN_PLACE_CHARS.find(run[run.size() - 2]) != std::u32string_view::npos)
    run.pop_back();
  item.text = run;
  if (!is_range(run)) item.value = static_cast<double>(text::cn_run_value(run));
  return item;
}

// The numbers of `s` in order, and `s` with each number replaced by a mark.
struct number_view {
  std::vector<number_item> numbers;
  std::u32string skeleton;
};

number_view numbers_of(std::u32string_view s) {
  number_view v;
  std::size_t at = 0;
  for (const auto& m : number_re().finditer(s)) {
    v.skeleton.append(s.substr(at, m.start() - at));
    v.skeleton.push_back(U'\uFFFC');
    v.numbers.push_back(read_item(m));
    at = m.end();
  }
  v.skeleton.append(s.substr(at));
  return v;
}

// True when the numbers of `a` and `b` differ as written: the digit numbers
// as sets of texts (a number repeated or moved is the same number), the runs
// of Chinese numerals as lists in order (三比二 and 二比三 differ).
bool numbers_differ_as_written(std::u32string_view a, std::u32string_view b) {
  const auto da = digit_numbers(a), db = digit_numbers(b);
  if (std::set<std::u32string>(da.begin(), da.end()) !=
      std::set<std::u32string>(db.begin(), db.end()))
    return true;
  auto runs = [](std::u32string_view s) {
    std::vector<std::u32string> out;
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t start = s.find_first_of(text::CN_RUN_CHARS, i);
      if (start == std::u32string_view::npos) break;
      std::size_t end = s.find_first_not_of(text::CN_RUN_CHARS, start);
      if (end == std::u32string_view::npos) end = s.size();
      out.emplace_back(s.substr(start, end - start));
      i = end;
    }
    return out;
  };
  return runs(a) != runs(b);
}

// --- Store helpers ---------------------------------------------------------

text::json& lessons_of(text::json& db) {
  if (!db.contains("lessons")) db["lessons"] = text::json::array();
  return db["lessons"];
}

long long count_of(const text::json& lesson) {
  auto it = lesson.find("count");
  if (it != lesson.end() && it->is_number_integer()) return it->get<long long>();
  if (it != lesson.end() && it->is_number()) return static_cast<long long>(it->get<double>());
  return 1;
}

struct hard_error {
  std::u32string type, error_sentence, fixed_sentence, original;
  std::string ts;  // when it was seen
};

// Hard errors seen whose save failed: they go into the next store cycle.
// Guarded by the store's own lock (only touched inside `with_local_store`).
std::vector<hard_error> unsaved;

// The save-failure line: at the first failure after a save that worked,
// then at most once a minute while saves keep failing, so a request whose
// every paragraph fails to save does not fill the log.
std::mutex failure_log_mutex;
bool failing = false;
std::chrono::steady_clock::time_point last_failure_line;
constexpr auto FAILURE_LINE_EVERY = std::chrono::seconds(60);

void note_save(const platform::status& saved) {
  std::lock_guard lock(failure_log_mutex);
  if (saved.ok()) {
    failing = false;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (failing && now - last_failure_line < FAILURE_LINE_EVERY) return;
  failing = true;
  last_failure_line = now;
  platform::write_console_line("[review] 保存纠错记录失败: " + saved.message());
}

// --- Background upload -------------------------------------------------------

std::mutex upload_mutex;
std::condition_variable upload_done;
bool upload_running = false;

// One upload at a time: a capture during a running upload starts none, and
// the lessons it added wait for the next capture, as after a failed upload.
void start_background_upload() {
  if (CLOUD_SYNC_URL().empty()) return;
  std::lock_guard lock(upload_mutex);
  if (upload_running) return;
  upload_running = true;
  try {
    std::thread([] {
      try {
        sync_to_cloud();
      } catch (...) {
        // Whatever escapes an upload would end the process from a detached
        // thread; a failed upload only means the lessons wait for the next.
      }
      std::lock_guard done(upload_mutex);
      upload_running = false;
      upload_done.notify_all();
    }).detach();
  } catch (...) {
    // No thread to be had (std::system_error): no upload now, the next
    // capture tries again.
    upload_running = false;
  }
}

}  // namespace

// --- Hard-error tests --------------------------------------------------------

std::u32string _extract_sentence(std::u32string_view text, std::size_t s, std::size_t e) {
  e = std::min(e, text.size());
  s = std::min(s, e);
  while (s > 0 && !is_sentence_end(text[s - 1])) --s;
  while (e < text.size() && !is_sentence_end(text[e])) ++e;
  return text::strip(text.substr(s, e - s));
}

bool _has_neg(std::u32string_view s) {
  return s.find_first_of(NEG_WORDS) != std::u32string_view::npos;
}

bool _looks_proper_name(std::u32string_view s) {
  return s.find_first_of(PN_CHARS) != std::u32string_view::npos && s.size() <= PN_MAX_CHARS;
}

std::optional<std::u32string> classify_hard_error(std::u32string_view old,
                                                  std::u32string_view new_text) {
  if (old.empty() || new_text.empty() || old == new_text) return std::nullopt;
  const number_view a = numbers_of(old), b = numbers_of(new_text);
  // The same sentence with the same values written another way.
  if (a.skeleton == b.skeleton && a.numbers == b.numbers) return std::nullopt;
  // A number error needs both: the numbers differ as written, and their
  // values differ (a change of form only, 十八万 to 18万, is none).
  if (a.numbers != b.numbers && numbers_differ_as_written(old, new_text))
    return std::u32string(ERR_NUMBER);
  if (_has_neg(old) != _has_neg(new_text)) return std::u32string(ERR_NEGATION);
  if ((_looks_proper_name(old) || _looks_proper_name(new_text)) && old.size() <= PN_MAX_CHARS &&
      new_text.size() <= PN_MAX_CHARS)
    return std::u32string(ERR_PROPER_NAME);
  return std::nullopt;
}

// --- Capture -------------------------------------------------------------------

namespace {

// The hard errors the reviewer corrected: each span that `fixed` changed in
// `deai`, widened to its sentence on both sides, that classifies as one.
std::vector<hard_error> hard_errors_in(std::u32string_view orig, std::u32string_view deai,
                                       std::u32string_view fixed) {
  std::vector<hard_error> found;
  const std::string now = platform::local_time_text("%Y-%m-%d %H:%M:%S");
  const text::sequence_matcher matcher(deai, fixed);
  for (const auto& op : matcher.get_opcodes()) {
    if (op.tag == text::op_tag::equal) continue;
    std::u32string err = _extract_sentence(deai, op.i1, op.i2);
    std::u32string fix = _extract_sentence(fixed, op.j1, op.j2);
    if (err.empty() || fix.empty()) continue;
    auto type = classify_hard_error(err, fix);
    if (type) found.push_back({*type, std::move(err), std::move(fix), std::u32string(orig), now});
  }
  return found;
}

// The stored lesson of the same error: the same first SAME_ERROR_CHARS of
// its sentence.
text::json* known_lesson(text::json& lessons, std::u32string_view error_sentence) {
  const std::u32string key = text::first_code_points(error_sentence, SAME_ERROR_CHARS);
  for (auto& l : lessons) {
    if (!l.is_object()) continue;
    auto es = l.find("error_sentence");
    if (es == l.end() || !es->is_string()) continue;
    if (text::first_code_points(text::from_utf8(es->get<std::string>()), SAME_ERROR_CHARS) == key)
      return &l;
  }
  return nullptr;
}

text::json new_lesson(const hard_error& h) {
  text::json lesson = text::json::object();
  lesson["type"] = text::to_utf8(h.type);
  lesson["error_sentence"] = text::to_utf8(text::first_code_points(h.error_sentence, STORED_CHARS));
  lesson["fixed_sentence"] = text::to_utf8(text::first_code_points(h.fixed_sentence, STORED_CHARS));
  lesson["original"] = text::to_utf8(text::first_code_points(h.original, STORED_CHARS));
  lesson["count"] = 1;
  lesson["synced"] = false;
  lesson["ts"] = h.ts;
  return lesson;
}

// Counts each error once more in its known lesson, or stores it as a new
// lesson waiting for upload. True when a lesson was added.
bool add_to_lessons(text::json& lessons, const std::vector<hard_error>& errors) {
  bool added = false;
  for (const auto& h : errors) {
    if (text::json* known = known_lesson(lessons, h.error_sentence)) {
      (*known)["count"] = count_of(*known) + 1;
      (*known)["ts"] = h.ts;
      continue;
    }
    lessons.push_back(new_lesson(h));
    added = true;
  }
  return added;
}

// What one store cycle of a capture did.
struct capture_saved {
  platform::status saved;
  bool added = false;       // a new lesson is among them
  std::size_t waiting = 0;  // lessons not yet uploaded, after the capture
  std::vector<hard_error> taken;  // what the cycle stored, the unsaved of earlier cycles first
};

capture_saved store_hard_errors(std::vector<hard_error> found) {
  capture_saved out;
  out.saved = with_local_store([&](text::json& db) {
    // Those that an earlier save lost come first, in the order they were seen.
    out.taken = std::move(unsaved);
    unsaved.clear();
    for (auto& h : found) out.taken.push_back(std::move(h));
    found.clear();
    text::json& lessons = lessons_of(db);
    out.added = add_to_lessons(lessons, out.taken);
    for (const auto& l : lessons) out.waiting += is_waiting_lesson(l);
    return true;
  });
  return out;
}

// Keeps what a failed save lost for the next save, ahead of anything seen
// since; the store's lock guards the list.
void keep_for_next_save(std::vector<hard_error>& taken) {
  (void)with_local_store([&](text::json&) {
    unsaved.insert(unsaved.begin(), std::make_move_iterator(taken.begin()),
                   std::make_move_iterator(taken.end()));
    return false;
  });
}

}  // namespace

void record_errors(std::u32string_view orig, std::u32string_view deai,
                   std::u32string_view fixed) {
  if (deai.empty() || fixed.empty() || deai == fixed) return;
  try {
    // The text work needs no lock; only the store cycle holds it.
    std::vector<hard_error> found = hard_errors_in(orig, deai, fixed);
    if (found.empty()) return;
    capture_saved stored = store_hard_errors(std::move(found));
    note_save(stored.saved);
    if (!stored.saved.ok()) {
      keep_for_next_save(stored.taken);
      return;
    }
    if (stored.added && stored.waiting >= SYNC_BATCH) start_background_upload();
  } catch (const std::exception&) {
    // Learning is a side effect of a review; its failure must not cost the
    // review itself.
  }
}

// --- Upload ----------------------------------------------------------------------

namespace {

// The lessons of one upload: the request's items, and by position what was
// sent of each, to find it again when the answer comes back (nothing is ever
// removed from the store between the two cycles of an upload, so a position
// names the same record).
struct upload_batch {
  struct sent_lesson {
    std::size_t index;
    text::json type, error_sentence;
  };
  std::vector<sent_lesson> sent;
  text::json items = text::json::array();
};

upload_batch waiting_lessons() {
  upload_batch batch;
  with_local_store([&](text::json& db) {
    auto it = db.find("lessons");
    if (it == db.end() || !it->is_array()) return false;
    for (std::size_t i = 0; i < it->size(); ++i) {
      const text::json& l = (*it)[i];
      // A record without a type cannot be learnt from; it stays waiting
      // instead of failing every upload.
      if (!is_waiting_lesson(l) || !l.contains("type")) continue;
      text::json item = text::json::object();
      item["type"] = l["type"];
      for (const char* name : {"error_sentence", "fixed_sentence", "original"})
        item[name] = l.contains(name) ? l[name] : text::json("");
      item["count"] = l.contains("count") ? l["count"] : text::json(1);
      batch.items.push_back(std::move(item));
      batch.sent.push_back({i, l["type"], l.contains("error_sentence") ? l["error_sentence"] : text::json()});
    }
    return false;
  });
  return batch;
}

// Sends the items to the maker's server; true when it answered
// {"status": "ok"}.
bool post_lessons(const std::string& url, text::json items) {
  text::json body = text::json::object();
  body["client_id"] = _machine_id();
  body["lessons"] = std::move(items);
  platform::http_request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = text::write_request_body(body);
  req.connect_timeout_s = UPLOAD_TIMEOUT_S;
  req.idle_timeout_s = UPLOAD_TIMEOUT_S;
  // Lessons go to the configured address only, never where a reply points.
  req.follow_redirects = false;
  const auto resp = platform::http_send(req);
  if (!resp.replied() || resp.status < 200 || resp.status > 299) return false;
  const auto reply = text::parse_json(resp.body);
  if (!reply || !reply->is_object()) return false;
  auto status = reply->find("status");
  return status != reply->end() && status->is_string() && status->get<std::string>() == "ok";
}

// Marks the sent lessons as uploaded: each at its position, when it is
// still the record that was sent (the same type and error sentence).
platform::status mark_uploaded(const std::vector<upload_batch::sent_lesson>& sent) {
  return with_local_store([&](text::json& db) {
    auto it = db.find("lessons");
    if (it == db.end() || !it->is_array()) return false;
    bool changed = false;
    for (const auto& s : sent) {
      if (s.index >= it->size()) continue;
      text::json& l = (*it)[s.index];
      if (!l.is_object() || l.value("type", text::json()) != s.type) continue;
      auto es = l.find("error_sentence");
      if ((es == l.end() ? text::json() : *es) != s.error_sentence) continue;
      l["synced"] = true;
      changed = true;
    }
    return changed;
  });
}

}  // namespace

int sync_to_cloud() {
  try {
    const std::string url = CLOUD_SYNC_URL();
    if (url.empty()) return 0;
    upload_batch batch = waiting_lessons();
    if (batch.sent.empty()) return 0;
    if (!post_lessons(url, std::move(batch.items))) return 0;
    // A mark that cannot be saved only means the lessons go again later.
    note_save(mark_uploaded(batch.sent));
    _refresh_cache_async();
    return static_cast<int>(batch.sent.size());
  } catch (const std::exception&) {
    return 0;
  }
}

void wait_for_lesson_uploads() {
  std::unique_lock lock(upload_mutex);
  upload_done.wait(lock, [] { return !upload_running; });
}

}  // namespace scriv::review
