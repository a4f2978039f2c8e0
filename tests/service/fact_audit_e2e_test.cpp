// The fact audit: a rewrite keeps every fact of its source. Eighteen
// articles (data/fact_audit_corpus.txt; two of them repeat a paragraph or a
// heading) go through the real scrivd with the engine double as its engine, in whole-article and in per-paragraph mode, on both
// rewrite routes, with three engine behaviours: a faithful rewrite (sentences
// reordered, connectives reworded, numbers kept), an echo of the source, and
// a mildly damaging rewrite (a unit dropped, a number in Chinese numerals,
// two sentences swapped and merged). A checker reads each text's facts:
// numbers by value with their approximate tail and unit (18万 and 十八万 are
// one fact), Latin terms, the article's names, its headings and its number
// of paragraphs. The product may not lose a fact the engine kept; what the
// engine itself lost is counted and printed, not asserted.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/scrivd_fixture.h"
#include "text/cn_numerals.h"
#include "text/json.h"
#include "text/regex.h"
#include "text/utf8.h"

namespace scriv::service {
namespace {

using text::from_utf8;
using text::to_utf8;

struct article {
  std::string id;
  std::vector<std::string> names;
  std::vector<std::string> paras;
  std::string content() const {
    std::string out;
    for (const auto& p : paras) out += (out.empty() ? "" : "\n\n") + p;
    return out;
  }
};

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

std::vector<article> load_corpus() {
  std::istringstream in(testing::read_file(testing::test_data_dir() / "service/data/fact_audit_corpus.txt"));
  std::vector<article> out;
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("=== ", 0) == 0) {
      out.push_back({line.substr(4), {}, {}});
    } else if (line.rfind("names:", 0) == 0) {
      std::istringstream names(line.substr(6));
      for (std::string n; std::getline(names, n, '|');)
        if (!trim(n).empty()) out.back().names.push_back(trim(n));
    } else {
      out.back().paras.push_back(line);
    }
  }
  return out;
}

// ---- the checker ----

using facts = std::map<std::string, int>;  // fact -> how many times

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!trim(l).empty()) out.push_back(trim(l));
  return out;
}

bool is_heading(const std::string& para) {
  const std::u32string p = from_utf8(para);
  return p.size() <= 20 && p.find_first_of(U"。！？；") == std::u32string::npos;
}

std::string value_text(long double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6Lf", v);
  std::string s = buf;
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

// Units and measure words, longest first so 人次 wins over 人.
const std::u32string UNITS =
    U"平方米|立方米|千瓦时|千瓦|标准箱|小时|分钟|公里|公顷|美元|人次|元|斤|亩|吨|米|克|km|℃|%|"
    U"年|月|日|天|分|秒|个|名|人|座|件|本|层|张|册|家|级|倍|成|两|里|石|亩|项|次|万|亿";

// Numbers as value|tail|unit. Latin terms and the names are masked first, so
// GPT-4, 5G and 正一品 count as themselves and not as numbers.
void number_facts(std::u32string t, facts& out) {
  static const text::regex ARABIC(U"(百分之)?(-)?(\\d+(?:\\.\\d+)?)([万亿])?(多|余)?(" + UNITS +
                                  U")?(多|余)?");
  static const text::regex CHINESE(U"(百分之)?((?:[零一二两三四五六七八九十百万亿点]|千(?!瓦))+)(多|余|几)?(" + UNITS +
                                   U")?(多|余)?");
  static const text::regex RANGE_MARK(U"[到至~～\\-－][\\d零一二两三四五六七八九十]");
  auto add = [&](long double v, const std::u32string& pct, const std::u32string& tail,
                 std::u32string unit) {
    if (!pct.empty()) unit = U"%";
    out["#" + value_text(v) + "|" + to_utf8(tail) + "|" + to_utf8(unit)]++;
  };
  for (const auto& m : ARABIC.finditer(t)) {
    long double v = std::stold(to_utf8(m.group(3)));
    // A minus sign only where it cannot be the dash of a range or a date.
    if (m.matched(2) && (m.start() == 0 || !iswdigit(static_cast<wint_t>(t[m.start() - 1])))) v = -v;
    if (m.group(4) == U"万") v *= 1e4L;
    if (m.group(4) == U"亿") v *= 1e8L;
    add(v, m.group(1), m.group(5) + m.group(7), m.group(6));
  }
  for (const auto& m : CHINESE.finditer(t)) {
    std::u32string run = m.group(2), unit = m.group(4);
    // 三千两: the last 两 is the weight, not the numeral.
    if (unit.empty() && run.size() > 1 && run.back() == U'两') {
      run.pop_back();
      unit = U"两";
    }
    // A Chinese numeral counts only as a quantity (with a unit), a
    // percentage or the start of a range (三到5年).
    const bool range_start = RANGE_MARK.match(t, m.end()).has_value();
    if (unit.empty() && !m.matched(1) && !range_start) continue;
    if (run.find_first_not_of(U"万亿") == std::u32string::npos) continue;
    long double v;
    if (auto dot = run.find(U'点'); dot != std::u32string::npos) {
      std::string frac;
      for (char32_t c : run.substr(dot + 1)) frac += static_cast<char>('0' + text::CN_DIGITS(c));
      v = std::stold(std::to_string(text::cn_to_int(run.substr(0, dot))) + "." + frac);
    } else {
      v = static_cast<long double>(text::cn_to_int(run));
    }
    add(v, m.group(1), m.group(3) + m.group(5), unit);
  }
}

facts facts_of(const std::string& text, const article& a, const std::vector<std::string>& headings) {
  facts out;
  std::u32string t = from_utf8(text);
  for (const auto& name : a.names) {
    const std::u32string n = from_utf8(name);
    for (auto pos = t.find(n); pos != std::u32string::npos; pos = t.find(n, pos)) {
      out["N:" + name]++;
      t.replace(pos, n.size(), U"□");
    }
  }
  static const text::regex TERM(U"[0-9A-Za-z]+(?:[-.][0-9A-Za-z]+)*");
  t = TERM.sub(
      [&](const text::regex_match& m) -> std::u32string {
        const std::u32string term = m.group();
        if (term.find_first_of(U"ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::u32string::npos) return term;
        out["T:" + to_utf8(term)]++;
        return U"□";
      },
      t);
  number_facts(t, out);
  const auto lines = lines_of(text);
  for (const auto& h : headings)
    if (std::find(lines.begin(), lines.end(), h) != lines.end()) out["H:" + h]++;
  out["P:" + std::to_string(lines.size())]++;
  return out;
}

// ---- the engine behaviours ----

std::vector<std::u32string> sentences_of(const std::u32string& p) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : p) {
    cur += c;
    if (std::u32string_view(U"。！？").find(c) != std::u32string_view::npos) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::u32string reword(std::u32string s) {
  static const std::pair<std::u32string, std::u32string> WORDS[] = {
      {U"因此", U"所以"}, {U"非常", U"十分"}, {U"可以", U"能够"}, {U"目前", U"眼下"}, {U"明显", U"显著"}};
  for (const auto& [from, to] : WORDS)
    for (auto pos = s.find(from); pos != std::u32string::npos; pos = s.find(from, pos + to.size()))
      s.replace(pos, from.size(), to);
  return s;
}

enum class behaviour { faithful, echo, damaging };
const char* name_of(behaviour b) {
  return b == behaviour::faithful ? "faithful" : b == behaviour::echo ? "echo" : "damaging";
}

// Writes the paragraph's first plain integer in Chinese numerals (3000多亩 ->
// 三千多亩), or drops the unit after its first number (120公顷 -> 120).
std::u32string damage_number(const std::u32string& p, bool drop_unit) {
  static const text::regex PLAIN(U"(?<![\\d.:\\-~A-Za-z])(\\d+)(?![\\d.:\\-~A-Za-z])");
  static const text::regex WITH_UNIT(U"(\\d(?:[万亿])?)(公里|公顷|km|℃|%|元|米|吨|亩|人)");
  if (drop_unit) return WITH_UNIT.sub(U"\\1", p, 1);
  return PLAIN.sub(
      [](const text::regex_match& m) { return text::num_to_cn(std::stoll(to_utf8(m.group(1)))); }, p, 1);
}

std::string engine_paragraph(const std::string& para, behaviour b, std::size_t index) {
  if (b == behaviour::echo || is_heading(para)) return para;
  std::vector<std::u32string> s = sentences_of(from_utf8(para));
  std::u32string out;
  if (b == behaviour::faithful) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) out += reword(*it);
    return to_utf8(out);
  }
  // Damaging: odd paragraphs lose the unit of their first quantity; even
  // ones get their first two sentences swapped and merged into one and their
  // first plain integer in Chinese numerals.
  if (index % 2 == 1) {
    for (const auto& x : s) out += reword(x);
    return to_utf8(damage_number(out, true));
  }
  if (s.size() >= 2) {
    std::u32string second = s[1], first = s[0];
    second.back() = U'，';
    s[0] = second + first;
    s.erase(s.begin() + 1);
  }
  for (const auto& x : s) out += reword(x);
  return to_utf8(damage_number(out, false));
}

std::string engine_article(const article& a, behaviour b) {
  std::string out;
  for (std::size_t i = 0; i < a.paras.size(); ++i)
    out += (i ? "\n\n" : "") + engine_paragraph(a.paras[i], b, i);
  return out;
}

// The double's script: whole-article prompts are known by the article's
// first two paragraphs, per-paragraph prompts by their paragraph.
text::json script(const std::vector<article>& corpus, behaviour b, bool whole) {
  text::json entries = text::json::array();
  for (const auto& a : corpus) {
    if (whole) entries.push_back({{"when", a.paras[0] + "\n\n" + a.paras[1]}, {"answers", {engine_article(a, b)}}});
    // Last paragraph first: a per-paragraph prompt carries the paragraphs
    // before its own as context, never the ones after.
    for (std::size_t i = a.paras.size(); i-- > 0;)
      entries.push_back({{"when", a.paras[i]}, {"answers", {engine_paragraph(a.paras[i], b, i)}}});
  }
  return entries;
}

// ---- the routes ----

std::string rewrite(testing::scrivd_with_engine_double& service, const std::string& route,
                    const std::string& content, std::string* error) {
  return service.rewrite_result(route, content, error);
}

struct tally {
  int checked = 0, engine_lost = 0, restored = 0, product_lost = 0;
  std::string unrestored;  // the facts the result lacks
};

// One case: a mode, a route, an engine behaviour and one half of the
// corpus, each through a service of its own, so the cases run side by side.
struct audit_row {
  const char* name;
  bool whole;
  const char* route;
  behaviour engine;
};

const audit_row AUDIT_ROWS[] = {
    {"whole_article_rewrite_faithful", true, "/api/rewrite", behaviour::faithful},
    {"whole_article_rewrite_echo", true, "/api/rewrite", behaviour::echo},
    {"whole_article_rewrite_damaging", true, "/api/rewrite", behaviour::damaging},
    {"whole_article_stream_faithful", true, "/api/rewrite/stream", behaviour::faithful},
    {"whole_article_stream_echo", true, "/api/rewrite/stream", behaviour::echo},
    {"whole_article_stream_damaging", true, "/api/rewrite/stream", behaviour::damaging},
    {"per_paragraph_rewrite_faithful", false, "/api/rewrite", behaviour::faithful},
    {"per_paragraph_rewrite_echo", false, "/api/rewrite", behaviour::echo},
    {"per_paragraph_rewrite_damaging", false, "/api/rewrite", behaviour::damaging},
    {"per_paragraph_stream_faithful", false, "/api/rewrite/stream", behaviour::faithful},
    {"per_paragraph_stream_echo", false, "/api/rewrite/stream", behaviour::echo},
    {"per_paragraph_stream_damaging", false, "/api/rewrite/stream", behaviour::damaging},
};
constexpr int HALVES = 2;

class FactAudit : public ::testing::TestWithParam<std::tuple<audit_row, int>> {};

TEST_P(FactAudit, NoFactTheEngineKeptIsLost) {
  const auto& [row, half] = GetParam();
  const bool whole = row.whole;
  const char* route = row.route;
  const behaviour b = row.engine;
  const auto all = load_corpus();
  ASSERT_GE(all.size(), 15u);
  // Every other article, so both halves hold long and short ones.
  std::vector<article> corpus;
  for (std::size_t i = half; i < all.size(); i += HALVES) corpus.push_back(all[i]);
  testing::scrivd_with_engine_double service({"", whole, true});
  const auto answers = service.dir() / "answers.json";
  testing::write_file(answers, text::write_request_body(script(corpus, b, whole)));
  testing::write_file(service.dir() / "YanlanAPI_cpu" / "engine_double.scenario",
                      "answers=" + answers.string() + "\nanswer=paragraph\n");
  httplib::Client probe("127.0.0.1", 5005);
  for (int i = 0; i < 400; ++i) {
    if (auto r = probe.Get("/api/status"); r && r->body.find("\"isModelLoaded\":true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  tally t;
  for (const auto& a : corpus) {
    std::vector<std::string> headings;
    for (const auto& p : a.paras)
      if (is_heading(p)) headings.push_back(p);
    const facts src = facts_of(a.content(), a, headings);
    const facts eng = facts_of(engine_article(a, b), a, headings);
    std::string error;
    const std::string result = rewrite(service, route, a.content(), &error);
    ASSERT_TRUE(error.empty()) << a.id << " " << route << ": " << error << "\n" << service.log();
    const facts out = facts_of(result, a, headings);
    for (const auto& [fact, n] : src) {
      const int kept_by_engine = std::min(n, eng.count(fact) ? eng.at(fact) : 0);
      const int kept = std::min(n, out.count(fact) ? out.at(fact) : 0);
      t.checked += n;
      t.engine_lost += n - kept_by_engine;
      t.restored += std::max(0, kept - kept_by_engine);
      t.product_lost += std::max(0, kept_by_engine - kept);
      if (kept < n) t.unrestored += " " + a.id + ":" + fact;
      EXPECT_GE(kept, kept_by_engine)
          << (whole ? "whole-article" : "per-paragraph") << " " << route << " " << name_of(b) << " "
          << a.id << ": lost " << fact << "\nsource:\n" << a.content() << "\nengine:\n"
          << engine_article(a, b) << "\nresult:\n" << result;
    }
  }
  std::printf(
      "%s %s %s, half %d: facts %d, lost by the engine %d, restored %d, lost by the product %d\n",
      whole ? "whole-article" : "per-paragraph", route, name_of(b), half + 1, t.checked,
      t.engine_lost, t.restored, t.product_lost);
  if (!t.unrestored.empty()) std::printf("  missing:%s\n", t.unrestored.c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryModeRouteAndEngine, FactAudit,
                         ::testing::Combine(::testing::ValuesIn(AUDIT_ROWS),
                                            ::testing::Range(0, HALVES)),
                         [](const ::testing::TestParamInfo<std::tuple<audit_row, int>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_half" +
                                  std::to_string(std::get<1>(info.param) + 1);
                         });

}  // namespace
}  // namespace scriv::service
