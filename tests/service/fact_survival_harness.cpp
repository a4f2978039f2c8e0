#include "service/fact_survival_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <httplib.h>

#include "facts/facts.h"
#include "inference/yanlan_client.h"
#include "paragraph/paragraph.h"
#include "text/chars.h"
#include "review/claude_config.h"
#include "review/yanlan_brain_local.h"
#include "service/rewrite_route.h"
#include "service/service.h"
#include "text/json.h"
#include "text/utf8.h"
#include "support/standin_server.h"
#include "support/test_support.h"
#include "text/words.h"

namespace scriv::testing::survival {

namespace {

namespace fs = std::filesystem;

std::string trim_blank_lines(const std::string& s) {
  std::size_t a = 0;
  while (a < s.size() && (s[a] == '\n' || s[a] == '\r')) ++a;
  std::size_t b = s.size();
  while (b > a && (s[b - 1] == '\n' || s[b - 1] == '\r' || s[b - 1] == ' ')) --b;
  return s.substr(a, b - a);
}

std::vector<std::string> words_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// `text` with its only occurrence of `from` replaced by `to`; false when
// `from` does not occur exactly once.
bool replace_once(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (from.empty() || at == std::string::npos || text.find(from, at + 1) != std::string::npos)
    return false;
  text.replace(at, from.size(), to);
  return true;
}

}  // namespace

std::vector<item> load_corpus(const std::string& path, std::string* error) {
  std::vector<item> out;
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return out;
  }
  enum class part { header, source, answer } at = part::header;
  item pair;
  std::string source, answer;
  std::vector<item> damaged;
  int damage_no = 0;
  const auto fail = [&](int line, const std::string& why) {
    *error += (error->empty() ? "" : "\n") + path + ":" + std::to_string(line) + ": " + why;
  };
  const auto flush = [&](int line) {
    if (at == part::header) return;
    pair.source = trim_blank_lines(source);
    pair.answer = trim_blank_lines(answer);
    pair.faithful = pair.answer;
    if (pair.source.empty() || pair.answer.empty()) {
      fail(line, "entry " + pair.id + " lacks a source or an answer");
      damaged.clear();
      return;
    }
    out.push_back(pair);
    for (item& d : damaged) {
      d.wrap_open = pair.wrap_open;
      d.wrap_close = pair.wrap_close;
      d.source = pair.source;
      d.answer = pair.answer;
      d.faithful = pair.answer;
      const std::string& w = d.damage_what;
      bool ok = false;
      if (d.damage == "swapped") {
        const std::size_t sep = w.find(" <=> ");
        if (sep != std::string::npos) {
          const std::string a = w.substr(0, sep), b = w.substr(sep + 5);
          const std::string mark = "\x01";
          ok = replace_once(d.answer, a, mark) && replace_once(d.answer, b, a) &&
               replace_once(d.answer, mark, b);
        }
      } else {
        std::size_t sep = w.find(" => ");
        std::string from, to;
        if (sep != std::string::npos) {
          from = w.substr(0, sep);
          to = w.substr(sep + 4);
        } else if (w.size() > 3 && w.compare(w.size() - 3, 3, " =>") == 0) {
          from = w.substr(0, w.size() - 3);
        }
        ok = replace_once(d.answer, from, to);
        d.damage_new = to;
      }
      if (!ok) fail(d.line, "damage \"" + w + "\" does not apply once to the answer of " + pair.id);
      else out.push_back(d);
    }
    damaged.clear();
  };
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("@@ ", 0) != 0) {
      if (at == part::source) source += line + "\n";
      else if (at == part::answer) {
        if (!damaged.empty()) {
          if (!trim_blank_lines(line).empty()) fail(n, "text after a damage line");
        } else {
          answer += line + "\n";
        }
      }
      continue;
    }
    const std::string rest = line.substr(3);
    const std::vector<std::string> w = words_of(rest);
    if (w.empty()) {
      fail(n, "empty marker line");
      continue;
    }
    if (w[0] == "pair") {
      flush(n);
      if (w.size() < 2) fail(n, "a pair without an id");
      pair = item{};
      pair.id = w.size() > 1 ? w[1] : "?";
      pair.tags.assign(w.begin() + std::min<std::size_t>(2, w.size()), w.end());
      pair.line = n;
      source.clear();
      answer.clear();
      damage_no = 0;
      at = part::source;
    } else if (w[0] == "answer") {
      if (at != part::source) fail(n, "an answer without a pair");
      at = part::answer;
    } else if (w[0] == "must" && w.size() >= 3 && w[1] == "not") {
      if (at != part::answer || !damaged.empty()) {
        fail(n, "\"@@ must not TEXT\" stands after the answer, before its damages");
        continue;
      }
      pair.must_not.push_back(rest.substr(rest.find("not") + 4));
    } else if (w[0] == "wrapped") {
      std::string what = rest.substr(w[0].size());
      if (what.size() >= 3 && what.compare(what.size() - 3, 3, " ||") == 0) what += " ";
      const std::size_t sep = what.find(" || ");
      if (at != part::answer || !damaged.empty() || sep == std::string::npos) {
        fail(n, "a wrapper is \"@@ wrapped OPENING || CLOSING\" after the answer, before its damages");
        continue;
      }
      const auto unescape = [](std::string v) {
        for (std::size_t at = v.find("\\n"); at != std::string::npos; at = v.find("\\n", at + 1)) v.replace(at, 2, "\n");
        return v;
      };
      std::string open = what.substr(0, sep);
      if (!open.empty() && open[0] == ' ') open.erase(0, 1);
      pair.wrap_open = unescape(open);
      pair.wrap_close = unescape(what.substr(sep + 4));
    } else if (w[0] == "changed" || w[0] == "dropped" || w[0] == "swapped") {
      if (at != part::answer) {
        fail(n, "a damage before the answer");
        continue;
      }
      item d;
      d.id = pair.id + "/" + w[0] + std::to_string(++damage_no);
      d.tags = pair.tags;
      d.damaged = true;
      d.damage = w[0];
      d.damage_what = rest.substr(w[0].size() + 1);
      d.line = n;
      damaged.push_back(d);
    } else {
      fail(n, "unknown marker \"" + w[0] + "\"");
    }
  }
  flush(n);
  std::set<std::string> ids;
  for (const item& it : out)
    if (!ids.insert(it.id).second) fail(it.line, "id " + it.id + " given twice");
  return out;
}

const char* verdict_name(verdict v) {
  switch (v) {
    case verdict::kept: return "kept";
    case verdict::lost: return "lost";
    case verdict::repaired: return "repaired";
    case verdict::as_written: return "as_written";
    case verdict::worse: return "worse";
    case verdict::failed: return "failed";
  }
  return "?";
}

namespace {

// ---- What a result must keep -------------------------------------------------

std::u32string fact_id(const facts::fact& f) {
  return std::u32string(1, static_cast<char32_t>(U'0' + static_cast<int>(f.what))) + f.key;
}

std::string show(const facts::fact& f) { return "「" + text::to_utf8(f.text) + "」"; }

std::multiset<std::u32string> fact_ids(const facts::fact_sheet& sheet) {
  std::multiset<std::u32string> out;
  for (const facts::fact& f : sheet.facts) out.insert(fact_id(f));
  return out;
}

bool is_han(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || c == 0x3007 ||
         (c >= 0xF900 && c <= 0xFAFF);
}

// One measure word or unit, or two that count people alike (4.2万人 /
// 4.2万名观众).
bool same_counter(char32_t a, char32_t b) {
  static const std::u32string people = U"人名位";
  return a == b || (people.find(a) != std::u32string::npos && people.find(b) != std::u32string::npos);
}

// Facts of `text` whose kind and key the source never holds. A number whose
// value and measure word the source holds, with another noun after it, is
// the source's: the reader takes the character after a measure word as its
// noun, and a correct sentence may put the noun before the number
// (有效问卷1200份 / 1200份有效问卷, 观众4.2万人 / 4.2万名观众).
std::vector<facts::fact> foreign_facts(const facts::fact_sheet& source, const facts::fact_sheet& text) {
  const std::multiset<std::u32string> known = fact_ids(source);
  std::vector<facts::fact> out;
  for (const facts::fact& f : text.facts) {
    const std::u32string id = fact_id(f);
    if (known.count(id) > 0) continue;
    // The value: the key up to what it counts.
    // The value: the key up to what it counts (an ordinal's 第 belongs to
    // it); 1 when the key holds no value of digits.
    const auto value_of = [](const std::u32string& key) {
      std::size_t n = 1;
      if (n < key.size() && key[n] == U'第') ++n;
      const std::size_t digits = n;
      while (n < key.size() && !is_han(key[n])) ++n;
      return n > digits ? n : std::size_t{1};
    };
    const std::size_t v = value_of(id);
    const bool noun_apart = f.what == facts::fact::kind::number && v > 1 && v < id.size() &&
                            std::any_of(known.begin(), known.end(), [&](const std::u32string& k) {
                              return k[0] == id[0] && value_of(k) == v && v < k.size() &&
                                     k.compare(0, v, id, 0, v) == 0 && same_counter(k[v], id[v]);
                            });
    if (!noun_apart) out.push_back(f);
  }
  return out;
}



// Han characters, white space and the common Chinese marks are what a
// rewrite may change freely; every other character the source writes is the
// writer's own (codes, paths, Latin text, signs, brackets, symbols).
bool is_plain(char32_t c) {
  static const std::u32string marks = U"，。、；：？！…—“”‘’「」『』·";
  return is_han(c) || c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0x3000 ||
         marks.find(c) != std::u32string::npos;
}

std::vector<std::u32string> protected_runs(std::u32string_view text) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : text) {
    if (is_plain(c)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::size_t count_of(std::u32string_view text, std::u32string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::u32string_view::npos; at = text.find(piece, at + piece.size()))
    ++n;
  return n;
}

// The list or heading marker a line starts with ("- ", "# ", "1. ", "（2）",
// "③"), or empty.
std::u32string line_marker(std::u32string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == U' ' || line[i] == 0x3000)) ++i;
  line.remove_prefix(i);
  if (line.empty()) return U"";
  if (line[0] == U'#') {
    std::size_t k = 0;
    while (k < line.size() && line[k] == U'#') ++k;
    if (k < line.size() && line[k] == U' ') return std::u32string(line.substr(0, k + 1));
    return U"";
  }
  if ((line[0] == U'-' || line[0] == U'*' || line[0] == U'•') && line.size() > 1 && line[1] == U' ')
    return std::u32string(line.substr(0, 2));
  if (line[0] >= 0x2460 && line[0] <= 0x2473) return std::u32string(1, line[0]);
  std::size_t k = 0;
  while (k < line.size() && line[k] >= U'0' && line[k] <= U'9') ++k;
  if (k > 0 && k < 3 && k < line.size()) {
    if (line[k] == U'、') return std::u32string(line.substr(0, k + 1));
    if (line[k] == U'.' && k + 1 < line.size() && line[k + 1] == U' ')
      return std::u32string(line.substr(0, k + 2));
  }
  if (line[0] == U'（' || line[0] == U'(') {
    const char32_t close = line[0] == U'（' ? U'）' : U')';
    std::size_t c = line.find(close);
    if (c != std::u32string_view::npos && c > 1 && c < 4) return std::u32string(line.substr(0, c + 1));
  }
  return U"";
}

std::map<std::u32string, int> markers_of(std::u32string_view text) {
  std::map<std::u32string, int> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(U'\n', start);
    if (end == std::u32string_view::npos) end = text.size();
    const std::u32string m = line_marker(text.substr(start, end - start));
    if (!m.empty()) ++out[m];
    start = end + 1;
  }
  return out;
}

struct judged {
  std::vector<std::string> lost;     // what `before` held and `text` lacks
  std::vector<std::string> foreign;  // facts the source never holds
};

// How many characters of `a` (as a multiset) `b` holds.
std::size_t shared_chars(std::u32string_view a, std::u32string_view b) {
  std::unordered_map<char32_t, std::size_t> pool;
  for (char32_t c : b) ++pool[c];
  std::size_t shared = 0;
  for (char32_t c : a)
    if (auto it = pool.find(c); it != pool.end() && it->second > 0) {
      --it->second;
      ++shared;
    }
  return shared;
}

// `text` without the text of its facts.
std::u32string without_facts(std::u32string_view text) {
  std::u32string out;
  std::size_t at = 0;
  for (const facts::fact& f : facts::read_facts(text).facts) {
    if (f.start < at) continue;
    out.append(text.substr(at, f.start - at));
    at = f.end;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

const std::vector<std::u32string>& stock_openers() {
  static const std::vector<std::u32string> openers = {U"说白了，", U"说到底，", U"归根结底，",
                                                      U"总而言之，", U"简单来说，", U"话说回来，"};
  return openers;
}

// The clauses of each paragraph (cut after 。！？；，、), or with `sentences`
// its sentences (cut after 。！？); with `no_openers` without a clause that is
// a stock opener alone.
std::vector<std::vector<std::u32string>> clauses_of(std::u32string_view text, bool sentences = false,
                                                    bool no_openers = false) {
  std::vector<std::vector<std::u32string>> out;
  for (const std::u32string& p : paragraph::split_paragraphs(text)) {
    std::vector<std::u32string> s;
    std::u32string cur;
    for (std::size_t i = 0; i < p.size(); ++i) {
      cur += p[i];
      const bool end = p[i] == U'。' || p[i] == U'！' || p[i] == U'？' ||
                       (!sentences && (p[i] == U'；' || p[i] == U'，' || p[i] == U'、'));
      // A closing mark after the end mark belongs to its sentence.
      const bool closes = i + 1 < p.size() && (p[i + 1] == U'”' || p[i + 1] == U'」' || p[i + 1] == U'’');
      if (end && !closes) {
        const auto& o = stock_openers();
        if (!(no_openers && std::find(o.begin(), o.end(), cur) != o.end())) s.push_back(cur);
        cur.clear();
      }
    }
    if (!cur.empty()) s.push_back(cur);
    out.push_back(s);
  }
  return out;
}

// How strictly `text` is held to `before`.
enum class hold {
  // `before` is a rewrite of the source (another wording, other numeral
  // forms, other clause order): facts, paragraphs, plain headings, the Latin
  // runs and signs it copies from the source.
  paraphrase,
  // `text` is what the steps after the engine made of `before`: everything
  // above, every verbatim run of the writer's (digits too), quotation
  // marks, list markers, and each source fact in the sentence that held it.
  steps,
};

// What `text` lost against `before` (both read against the source), and the
// facts of `text` the source does not hold and `before` does not hold either.
judged judge(std::u32string_view source, const facts::fact_sheet& src, std::u32string_view before,
             std::u32string_view text, hold how, std::u32string_view reference = {}) {
  judged out;
  const facts::fact_sheet b = facts::read_facts(before);
  const facts::fact_sheet t = facts::read_facts(text);
  const std::vector<facts::fact> lost = facts::lost_facts(src, before, text);
  for (const facts::fact& f : lost) out.lost.push_back("fact " + show(f));
  if (t.paragraphs != b.paragraphs) {
    const long d_before = std::labs(static_cast<long>(b.paragraphs) - static_cast<long>(src.paragraphs));
    const long d_text = std::labs(static_cast<long>(t.paragraphs) - static_cast<long>(src.paragraphs));
    if (d_text > d_before || (d_before == 0 && d_text != 0))
      out.lost.push_back("paragraphs " + std::to_string(b.paragraphs) + " -> " + std::to_string(t.paragraphs));
  }
  for (const std::u32string& h : src.headings) {
    const bool in_before = std::find(b.headings.begin(), b.headings.end(), h) != b.headings.end();
    const bool in_text = std::find(t.headings.begin(), t.headings.end(), h) != t.headings.end();
    // A rewrite may reword a list item the reader takes for a heading.
    const std::u32string m = line_marker(h);
    if (how == hold::paraphrase && !m.empty() && m[0] != U'#') continue;
    if (how == hold::paraphrase ? !in_text : in_before && !in_text)
      out.lost.push_back("heading 「" + text::to_utf8(h) + "」");
  }
  // The writer's runs: maximal runs of the source outside Han text (a run of
  // `before` that is only part of one, such as 90 of ≥90, is not one).
  std::set<std::u32string> writers;
  for (const std::u32string& run : protected_runs(source)) writers.insert(run);
  std::set<std::u32string> seen;
  for (const std::u32string& run : protected_runs(before)) {
    if (!seen.insert(run).second || writers.count(run) == 0) continue;
    // A rewrite may write a number or a clock time in words; the fact
    // reader judges those.
    if (how == hold::paraphrase &&
        std::all_of(run.begin(), run.end(), [](char32_t c) {
          return (c >= U'0' && c <= U'9') || c == U'.' || c == U'%' || c == U':' || c == U',';
        }))
      continue;
    // So may a step write a bare whole number (200 as 二百): a value, which
    // the fact reader judges; its written forms (3.5, 007) stay runs.
    if (std::all_of(run.begin(), run.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; }) &&
        (run.size() == 1 || run[0] != U'0'))
      continue;
    const std::size_t want = std::min(count_of(before, run), count_of(source, run));
    if (count_of(text, run) < want) out.lost.push_back("verbatim 「" + text::to_utf8(run) + "」");
  }
  if (how == hold::steps) {
    for (char32_t mark : std::u32string(U"“「『‘\"")) {
      const std::u32string m(1, mark);
      const std::size_t want = std::min(count_of(before, m), count_of(source, m));
      if (count_of(text, m) < want) out.lost.push_back("quotation mark " + text::to_utf8(m));
    }
    const auto src_markers = markers_of(source);
    const auto text_markers = markers_of(text);
    for (const auto& [m, n] : markers_of(before)) {
      const auto s = src_markers.find(m);
      if (s == src_markers.end()) continue;
      const auto r = text_markers.find(m);
      if ((r == text_markers.end() ? 0 : r->second) < std::min(n, s->second))
        out.lost.push_back("line marker 「" + text::to_utf8(m) + "」");
    }
    // Each source fact stays in its own clause: a value moved to a parallel
    // clause loses nothing from the whole text but two facts from its
    // clauses. Compared where the clauses still line up.
    // `reference` (a damaged answer's faithful one, same clauses) says where
    // each fact belongs: a damaged value the steps moved back is no loss.
    const auto bs = clauses_of(before, false, true), ts = clauses_of(text, false, true);
    const auto rs = reference.empty() ? bs : clauses_of(reference, false, true);
    const std::multiset<std::u32string> known = fact_ids(src);
    std::set<std::u32string> reported;
    for (const facts::fact& f : lost) reported.insert(fact_id(f));
    if (bs.size() == ts.size()) {
      for (std::size_t p = 0; p < bs.size(); ++p) {
        if (bs[p].size() != ts[p].size()) continue;
        for (std::size_t k = 0; k < bs[p].size(); ++k) {
          // Only the same clause, reworded at most a little, is asked: a
          // paragraph written anew (the source put back) has clauses of its own.
          if (shared_chars(bs[p][k], ts[p][k]) * 2 < bs[p][k].size()) continue;
          const std::multiset<std::u32string> held = fact_ids(facts::read_facts(ts[p][k]));
          const bool lined_up = rs.size() == bs.size() && rs[p].size() == bs[p].size();
          const std::multiset<std::u32string> belongs =
              lined_up ? fact_ids(facts::read_facts(rs[p][k])) : std::multiset<std::u32string>{};
          for (const facts::fact& f : facts::read_facts(bs[p][k]).facts) {
            const std::u32string id = fact_id(f);
            if (known.count(id) == 0 || held.count(id) > 0 || (lined_up && belongs.count(id) == 0)) continue;
            if (reported.insert(id).second) out.lost.push_back("moved " + show(f));
          }
        }
      }
    }
  }
  if (how == hold::steps) {
    // No sentence of `before` that answers to the source goes missing: the
    // best counterpart in `text` (a sentence, or two in a row) holds at
    // least half of its characters.
    std::vector<std::u32string> windows;
    for (const auto& para : clauses_of(text, true))
      for (std::size_t k = 0; k < para.size(); ++k) {
        windows.push_back(para[k]);
        if (k + 1 < para.size()) windows.push_back(para[k] + para[k + 1]);
      }
    // A paragraph that the steps gave back as the source writes it (a short
    // sentence that passes unchanged) holds the source's own sentences.
    const std::vector<std::u32string> source_paras = paragraph::split_paragraphs(source);
    const std::vector<std::u32string> text_paras = paragraph::split_paragraphs(text);
    const auto before_sentences = clauses_of(before, true);
    std::vector<std::u32string> source_sentences;
    for (const auto& para : clauses_of(source, true))
      source_sentences.insert(source_sentences.end(), para.begin(), para.end());
    for (std::size_t p = 0; p < before_sentences.size(); ++p) {
      if (p < text_paras.size()) {
        std::u32string t = text_paras[p];
        for (const std::u32string& o : stock_openers())
          if (t.rfind(o, 0) == 0) t.erase(0, o.size());
        if (std::find(source_paras.begin(), source_paras.end(), t) != source_paras.end()) continue;
      }
      for (const std::u32string& sentence : before_sentences[p]) {
        if (sentence.size() < 6 || !facts::has_counterpart(sentence, source)) continue;
        // Compared without their facts (a step may write a number in the
        // source's own form, 百分之十二点五 back to 12.5%), and the source's
        // own sentence of it counts too (a paragraph given back as its source).
        std::vector<std::u32string> forms = {without_facts(sentence)};
        for (const std::u32string& src_sentence : source_sentences) {
          const std::u32string bare = without_facts(src_sentence);
          if (shared_chars(forms[0], bare) * 2 >= forms[0].size()) forms.push_back(bare);
        }
        const bool found = std::any_of(forms.begin(), forms.end(), [&](const std::u32string& form) {
          return std::any_of(windows.begin(), windows.end(),
                             [&](const std::u32string& w) { return shared_chars(form, w) * 2 >= form.size(); });
        });
        if (!found) out.lost.push_back("sentence 「" + text::to_utf8(sentence) + "」");
      }
    }
  }
  if (how == hold::steps) {
    // A stock opener stands at most once in an article (more is itself the
    // machine-written pattern), unless the writer put it there.
    std::size_t in_before = 0, in_text = 0;
    for (const std::u32string& o : stock_openers()) {
      in_before += count_of(before, o);
      in_text += count_of(text, o);
    }
    if (in_text > std::max<std::size_t>(1, in_before))
      out.lost.push_back("opener: a stock opener " + std::to_string(in_text) + " times");
  }
  std::multiset<std::u32string> before_foreign;
  for (const facts::fact& f : foreign_facts(src, b)) before_foreign.insert(fact_id(f));
  for (const facts::fact& f : foreign_facts(src, t)) {
    auto it = before_foreign.find(fact_id(f));
    if (it != before_foreign.end()) {
      before_foreign.erase(it);
      continue;
    }
    out.foreign.push_back("foreign " + show(f));
  }
  return out;
}

// ---- The engine stand-in -------------------------------------------------------

std::u32string user_turn(std::u32string_view prompt) {
  static const std::u32string open = U"<|im_start|>user\n";
  static const std::u32string close = U"<|im_end|>";
  auto a = prompt.find(open);
  if (a == std::u32string_view::npos) return std::u32string(prompt);
  a += open.size();
  auto b = prompt.find(close, a);
  return std::u32string(prompt.substr(a, b == std::u32string_view::npos ? prompt.npos : b - a));
}

struct current_item {
  static constexpr std::size_t MANY_PARAGRAPHS = 200;
  std::mutex mu;
  std::vector<std::u32string> source_paras, answer_paras;
  std::unordered_map<std::u32string, std::vector<std::size_t>> para_index;  // with MANY_PARAGRAPHS
  std::u32string whole_answer;
  std::u32string wrap_open, wrap_close;
  int unmatched = 0;
  int altered = 0;  // prompts answered by the closest source paragraph
  int calls = 0;

  void set(const item& it) {
    std::lock_guard<std::mutex> lock(mu);
    source_paras = paragraph::split_paragraphs(text::from_utf8(it.source));
    para_index.clear();
    if (source_paras.size() > MANY_PARAGRAPHS)
      for (std::size_t i = 0; i < source_paras.size(); ++i) para_index[source_paras[i]].push_back(i);
    answer_paras = paragraph::split_paragraphs(text::from_utf8(it.answer));
    // The whole-article prompt asks for paragraphs apart by blank lines, and
    // an engine answers so.
    whole_answer.clear();
    for (const std::u32string& p : answer_paras) whole_answer += (whole_answer.empty() ? U"" : U"\n\n") + p;
    wrap_open = text::from_utf8(it.wrap_open);
    wrap_close = text::from_utf8(it.wrap_close);
    unmatched = 0;
    altered = 0;
    calls = 0;
    engine_cpu_s = 0;
  }

  double engine_cpu_s = 0;  // CPU seconds the stand-in itself took answering

  std::u32string answer(std::u32string_view prompt) {
    std::lock_guard<std::mutex> lock(mu);
    // The stand-in's own work is no work of the route: it is counted apart.
    const double started = thread_cpu_seconds();
    const int unmatched_before = unmatched;
    std::u32string out = answer_locked(prompt);
    if (unmatched == unmatched_before) out = wrap_open + out + wrap_close;
    engine_cpu_s += thread_cpu_seconds() - started;
    return out;
  }

  static double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }

  std::u32string answer_locked(std::u32string_view prompt) {
    const std::u32string user = user_turn(prompt);
    ++calls;
    std::vector<std::size_t> held;
    if (source_paras.size() <= MANY_PARAGRAPHS) {
      for (std::size_t i = 0; i < source_paras.size(); ++i)
        if (user.find(source_paras[i]) != std::u32string::npos) held.push_back(i);
    } else {
      // A hostile text's thousands of paragraphs: each looked up by the
      // prompt's lines, not searched for in every prompt.
      for (const std::u32string& line : paragraph::split_paragraphs(user))
        if (auto at = para_index.find(line); at != para_index.end())
          held.insert(held.end(), at->second.begin(), at->second.end());
      std::sort(held.begin(), held.end());
      held.erase(std::unique(held.begin(), held.end()), held.end());
    }
    if (held.size() == source_paras.size() && held.size() > 1) return whole_answer;
    if (source_paras.size() == answer_paras.size() && !held.empty()) {
      // The longest paragraph held: a heading or short line may stand inside
      // a longer paragraph's prompt.
      std::size_t best = held[0];
      for (std::size_t i : held)
        if (source_paras[i].size() > source_paras[best].size()) best = i;
      if (held.size() == 1 || source_paras.size() == 1) return answer_paras[best];
      // Several paragraphs in one prompt: their answers, in order.
      std::u32string out;
      for (std::size_t i : held) out += (out.empty() ? U"" : U"\n\n") + answer_paras[i];
      return out;
    }
    if (held.size() == 1 && source_paras.size() == 1) return whole_answer;
    // A prompt whose paragraph is not the source's as written (a step
    // before the engine changed it): the closest source paragraph, when
    // some prompt line holds at least 80% of its characters.
    if (source_paras.size() == answer_paras.size()) {
      double best_score = 0;
      std::size_t best = 0;
      for (const std::u32string& line : paragraph::split_paragraphs(user))
        for (std::size_t i = 0; i < source_paras.size(); ++i) {
          // The score is at most the shorter's share of the longer: a
          // paragraph of another length is not counted out character by
          // character (a hostile text's thousands of them would make the
          // stand-in, not the route, the cost).
          const std::size_t shorter = std::min(line.size(), source_paras[i].size());
          const std::size_t longer = std::max(line.size(), source_paras[i].size());
          if (static_cast<double>(shorter) < 0.8 * static_cast<double>(longer)) continue;
          const double score = static_cast<double>(shared_chars(source_paras[i], line)) /
                               static_cast<double>(std::max(line.size(), source_paras[i].size()));
          if (score > best_score) {
            best_score = score;
            best = i;
          }
        }
      if (best_score >= 0.8) {
        ++altered;
        std::fprintf(stderr, "[corpus] the prompt holds the source paragraph %zu altered: %s\n", best + 1,
                     text::to_utf8(user.substr(0, 2000)).c_str());
        std::fflush(stderr);
        return answer_paras[best];
      }
    }
    ++unmatched;
    std::fprintf(stderr, "[corpus] no answer for the prompt: %s\n", text::to_utf8(user.substr(0, 2000)).c_str());
    std::fflush(stderr);
    const std::size_t nl = user.rfind(U'\n');
    return nl == std::u32string::npos ? user : user.substr(nl + 1);
  }
};

current_item& engine() {
  static current_item c;
  return c;
}

void install_engine() {
  inference::set_generation_backend_for_testing(
      {[](std::u32string_view prompt, const inference::generation_options&) {
         return engine().answer(prompt);
       },
       [](std::u32string_view prompt, const inference::generation_options&,
          const inference::stream_callback& callback) {
         const std::u32string out = engine().answer(prompt);
         if (callback)
           for (std::size_t i = 0; i < out.size(); i += 2) callback(out.substr(i, 2));
         return out;
       }});
}

// ---- Running one item ----------------------------------------------------------

std::string separator_of(const std::string& source) {
  return source.find("\n\n") != std::string::npos ? "\n\n" : "\n";
}

text::route_request request_for(const std::string& route, const std::string& content) {
  text::route_request r;
  r.method = "POST";
  r.path = route;
  text::json body = {{"content", content}, {"level", 3}, {"skip_review", true}};
  r.body = text::write_request_body(body);
  r.content_type = "application/json";
  r.headers["content-type"] = "application/json";
  return r;
}

// The article the route gave back, or empty with `error` set. Per-paragraph
// /api/rewrite: `segments_differ` says where its segments carry other
// paragraph texts than its result.
std::string run_route(const std::string& route, const item& it, std::string* error,
                      std::string* segments_differ) {
  const text::route_request request = request_for(route, it.source);
  if (route == "/api/rewrite") {
    const text::route_reply reply = service::api_rewrite(request);
    auto parsed = text::parse_json(reply.body);
    if (reply.status != 200 || !parsed || !parsed->is_object()) {
      *error = "HTTP " + std::to_string(reply.status) + " " + reply.body.substr(0, 300);
      return "";
    }
    if (!(*parsed)["result"].is_string()) {
      *error = "no result: " + reply.body.substr(0, 300);
      return "";
    }
    const std::string result = (*parsed)["result"].get<std::string>();
    if (parsed->contains("segments") && (*parsed)["segments"].is_array()) {
      std::vector<std::u32string> from_segments;
      for (const auto& s : (*parsed)["segments"])
        if (s.is_object() && s.contains("new") && s["new"].is_string())
          for (auto& p : paragraph::split_paragraphs(text::from_utf8(s["new"].get<std::string>())))
            from_segments.push_back(p);
      const std::vector<std::u32string> in_result = paragraph::split_paragraphs(text::from_utf8(result));
      if (from_segments != in_result) {
        *segments_differ = "segments: other paragraph texts than result";
        for (std::size_t i = 0; i < std::max(from_segments.size(), in_result.size()); ++i) {
          const std::u32string a = i < from_segments.size() ? from_segments[i] : U"(none)";
          const std::u32string b = i < in_result.size() ? in_result[i] : U"(none)";
          if (a == b) continue;
          *segments_differ += " (paragraph " + std::to_string(i + 1) + ": segment 「" + text::to_utf8(a) +
                              "」, result 「" + text::to_utf8(b) + "」)";
          break;
        }
      }
    }
    return result;
  }
  service::event_generator events = service::api_rewrite_stream(request);
  std::map<int, std::string> paragraphs;
  std::string final_result;
  bool has_final = false;
  while (auto ev = events.next()) {
    if (ev->rfind("data: {", 0) != 0) continue;
    auto parsed = text::parse_json(std::string_view(*ev).substr(6));
    if (!parsed || !parsed->is_object()) continue;
    if (parsed->contains("error") && (*parsed)["error"].is_string()) {
      *error = "error event: " + (*parsed)["error"].get<std::string>();
      return "";
    }
    if (parsed->contains("final") && (*parsed)["result"].is_string()) {
      final_result = (*parsed)["result"].get<std::string>();
      has_final = true;
    }
    // A paragraph that kept its source says so and why ("kept"); the page
    // shows its source, as the writer gets it.
    if (parsed->contains("kept") && (*parsed)["orig"].is_string())
      paragraphs[parsed->value("index", -1)] = (*parsed)["orig"].get<std::string>();
    else if ((parsed->contains("done") || parsed->contains("update")) && (*parsed)["new"].is_string())
      paragraphs[parsed->value("index", -1)] = (*parsed)["new"].get<std::string>();
  }
  if (has_final) return final_result;
  if (paragraphs.empty()) {
    *error = "no result event";
    return "";
  }
  std::string out;
  const std::string sep = separator_of(it.source);
  for (const auto& [i, p] : paragraphs) out += (out.empty() ? "" : sep) + p;
  return out;
}

std::map<std::string, int> guard_lines(const std::string& log) {
  std::map<std::string, int> out;
  static const std::string open = "[guard] ", close = " 已撤销";
  for (std::size_t at = log.find(open); at != std::string::npos; at = log.find(open, at + 1)) {
    const std::size_t eol = log.find('\n', at);
    const std::size_t end = log.find(close, at);
    if (end == std::string::npos || (eol != std::string::npos && end > eol)) continue;
    ++out[log.substr(at + open.size(), end - at - open.size())];
  }
  return out;
}

// `answer` with each paragraph that `got` gives back as its source written
// as that source (paragraphs paired by position; unchanged when the counts
// differ).
std::u32string as_kept(const std::u32string& source, const std::u32string& answer, const std::u32string& got) {
  const auto sources = paragraph::split_paragraphs(source);
  const auto answers = paragraph::split_paragraphs(answer);
  const auto results = paragraph::split_paragraphs(got);
  if (sources.size() != answers.size() || sources.size() != results.size()) return answer;
  std::u32string out;
  for (std::size_t i = 0; i < sources.size(); ++i)
    out += (i ? U"\n" : U"") + (text::strip(results[i]) == text::strip(sources[i]) ? sources[i] : answers[i]);
  return out;
}

outcome evaluate(const item& it, const std::string& route, const std::string& result,
                 const std::string& error) {
  outcome o;
  o.id = it.id;
  o.route = route;
  o.damaged = it.damaged;
  o.result = result;
  if (!error.empty()) {
    o.what = verdict::failed;
    o.problems.push_back(error);
    return o;
  }
  if (it.cost_only) {
    o.what = verdict::as_written;
    return o;
  }
  const std::u32string source = text::from_utf8(it.source);
  const std::u32string got = text::from_utf8(result);
  // A paragraph the route gave back as its source kept every fact of it:
  // it is judged as the source, not against the answer it refused.
  const std::u32string answer = as_kept(source, text::from_utf8(it.answer), got);
  const facts::fact_sheet src = facts::read_facts(source);
  const judged against_answer =
      judge(source, src, answer, got, hold::steps, it.damaged ? text::from_utf8(it.faithful) : U"");
  o.problems = against_answer.lost;
  o.problems.insert(o.problems.end(), against_answer.foreign.begin(), against_answer.foreign.end());
  if (!it.damaged) {
    o.what = o.problems.empty() ? verdict::kept : verdict::lost;
    return o;
  }
  if (!o.problems.empty()) {
    o.what = verdict::worse;
    return o;
  }
  // Repaired: the result is as whole as the faithful answer (the same
  // sentences as the damaged one, so each fact can be asked in its sentence).
  const judged against_faithful = judge(source, src, text::from_utf8(it.faithful), got, hold::steps);
  // Where the reader cannot tell the damage (a grade word, 五成), the
  // damage's own text still standing means it was not repaired.
  const bool damage_stands = !it.damage_new.empty() && result.find(it.damage_new) != std::string::npos &&
                             it.faithful.find(it.damage_new) == std::string::npos;
  o.what = against_faithful.lost.empty() && foreign_facts(src, facts::read_facts(got)).empty() && !damage_stands
               ? verdict::repaired
               : verdict::as_written;
  return o;
}

text::json to_json(const outcome& o) {
  text::json j = text::json::object();
  j["id"] = o.id;
  j["route"] = o.route;
  j["damaged"] = o.damaged;
  j["verdict"] = verdict_name(o.what);
  j["result"] = o.result;
  j["problems"] = o.problems;
  text::json g = text::json::object();
  for (const auto& [k, v] : o.guard_undone) g[k] = v;
  j["guard"] = g;
  j["unmatched"] = o.unmatched_prompts;
  j["altered"] = o.altered_prompts;
  j["calls"] = o.engine_calls;
  j["route_cpu_s"] = o.route_cpu_s;
  j["route_peak_mb"] = o.route_peak_mb;
  j["log"] = o.log;
  return j;
}

outcome from_json(const text::json& j) {
  outcome o;
  o.id = j.value("id", "");
  o.route = j.value("route", "");
  o.damaged = j.value("damaged", false);
  const std::string v = j.value("verdict", "failed");
  for (verdict k : {verdict::kept, verdict::lost, verdict::repaired, verdict::as_written, verdict::worse,
                    verdict::failed})
    if (v == verdict_name(k)) o.what = k;
  o.result = j.value("result", "");
  if (j.contains("problems"))
    for (const auto& p : j["problems"]) o.problems.push_back(p.get<std::string>());
  if (j.contains("guard"))
    for (const auto& [k, v2] : j["guard"].items()) o.guard_undone[k] = v2.get<int>();
  o.unmatched_prompts = j.value("unmatched", 0);
  o.altered_prompts = j.value("altered", 0);
  o.engine_calls = j.value("calls", 0);
  o.route_cpu_s = j.value("route_cpu_s", 0.0);
  o.route_peak_mb = j.value("route_peak_mb", 0.0);
  o.log = j.value("log", "");
  return o;
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in KiB; 0 when unread.
long status_kib(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

// Sets the process's peak resident size back to what it holds now, so that
// the next VmHWM is the peak of what runs after.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

std::string read_from(const fs::path& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child: every (item, route) from index `first` on, one JSON line each,
// preceded by a "start" line so that the parent knows which one a crash or
// a hang hit.
[[noreturn]] void child_main(bool whole_article, const std::vector<item>& items,
                             const std::vector<std::string>& routes, std::size_t first,
                             const fs::path& dir, const fs::path& results) {
  ::setenv("YANLAN_FULL_MODEL", whole_article ? "1" : "0", 1);
  ::setenv("SystemRoot", (dir / "win").c_str(), 1);  // a machine without NVIDIA driver
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
  const fs::path console = dir / ("console-" + std::to_string(::getpid()) + ".log");
  const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  std::ofstream out(results, std::ios::app);
  // The chains ask the engine's health before they fail a request that
  // needed no engine call: an engine that answers it, on the fixed port of
  // a network of the child's own (without one, not root, on the machine's
  // loopback, as the other end-to-end tests then do).
  (void)enter_private_network();
  httplib::Server health;
  health.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\": \"ok\"}", "application/json");
  });
  // The child ends with _exit, which ends the loop with it.
  scriv::testing::standin_server serving(health, "127.0.0.1", 5002);
  if (!serving.running()) {
    out << text::write_request_body({{"fatal", "cannot listen on 127.0.0.1:5002"}}) << "\n" << std::flush;
    ::_exit(2);
  }
  try {
    review::init_yanlan_brain_local((dir / "service").string());
    review::init_claude_config((dir / "service").string());
    // The word list: the default one, loaded on first use, as the service
    // loads it without a setting.
    (void)text::words();
    service::warm_up_tables();
    install_engine();
    const std::size_t total = items.size() * routes.size();
    for (std::size_t k = first; k < total; ++k) {
      const item& it = items[k / routes.size()];
      const std::string& route = routes[k % routes.size()];
      out << text::write_request_body({{"start", k}}) << "\n" << std::flush;
      engine().set(it);
      std::fflush(stdout);
      const std::uintmax_t offset = fs::exists(console) ? fs::file_size(console) : 0;
      std::string error;
      std::string segments_differ;
      std::string result;
      reset_peak_rss();
      const long rss_before = status_kib("VmRSS");
      const double cpu_before = process_cpu_seconds();
      try {
        result = run_route(route, it, &error, &segments_differ);
      } catch (const std::exception& e) {
        error = std::string("threw: ") + e.what();
      }
      const double route_cpu = process_cpu_seconds() - cpu_before;
      const long peak = status_kib("VmHWM");
      std::fflush(stdout);
      outcome o = evaluate(it, route, result, error);
      o.log = read_from(console, offset);
      o.guard_undone = guard_lines(o.log);
      o.unmatched_prompts = engine().unmatched;
      o.altered_prompts = engine().altered;
      o.engine_calls = engine().calls;
      o.route_cpu_s = route_cpu - engine().engine_cpu_s;
      o.route_peak_mb = peak > rss_before ? static_cast<double>(peak - rss_before) / 1024.0 : 0.0;
      if (!segments_differ.empty()) o.problems.push_back(segments_differ);
      if (!segments_differ.empty() && o.what == verdict::kept) o.what = verdict::lost;
      if (!segments_differ.empty() && (o.what == verdict::repaired || o.what == verdict::as_written))
        o.what = verdict::worse;
      out << text::write_request_body(to_json(o)) << "\n" << std::flush;
    }
  } catch (const std::exception& e) {
    out << text::write_request_body({{"fatal", e.what()}}) << "\n" << std::flush;
    ::_exit(2);
  }
  ::_exit(0);
}

struct child_run {
  child_run(bool whole, const std::vector<item>* all, std::vector<std::string> on)
      : whole_article(whole), items(all), routes(std::move(on)) {}

  bool whole_article;
  const std::vector<item>* items;
  std::vector<std::string> routes;
  fs::path dir, results;
  pid_t pid = -1;
  std::size_t next = 0;   // the first (item, route) not yet answered
  std::size_t total = 0;
  std::uintmax_t read_offset = 0;
  std::chrono::steady_clock::time_point last_progress;
  std::vector<outcome> outcomes;
  std::string error;
  bool done = false;

  void start() {
    std::fflush(stdout);
    std::fflush(stderr);
    pid = ::fork();
    if (pid == 0) child_main(whole_article, *items, routes, next, dir, results);
    last_progress = std::chrono::steady_clock::now();
    if (pid < 0) {
      error = "fork failed";
      done = true;
    }
  }

  // Reads the lines written since the last poll.
  void collect() {
    if (!fs::exists(results)) return;
    const std::string fresh = read_from(results, read_offset);
    const std::size_t complete = fresh.rfind('\n');
    if (complete == std::string::npos) return;
    read_offset += complete + 1;
    std::istringstream in(fresh.substr(0, complete + 1));
    for (std::string line; std::getline(in, line);) {
      auto j = text::parse_json(line);
      if (!j || !j->is_object()) continue;
      last_progress = std::chrono::steady_clock::now();
      if (j->contains("start")) continue;
      if (j->contains("fatal")) {
        error = "child failed: " + (*j)["fatal"].get<std::string>();
        continue;
      }
      outcomes.push_back(from_json(*j));
      ++next;
    }
  }

  // The (item, route) the child was on when it died or hung counts as
  // failed; a new child goes on with the next one.
  void give_up_current(const std::string& why) {
    const item& it = (*items)[next / routes.size()];
    outcome o;
    o.id = it.id;
    o.route = routes[next % routes.size()];
    o.damaged = it.damaged;
    o.what = verdict::failed;
    o.problems.push_back(why);
    outcomes.push_back(o);
    ++next;
  }

  void poll() {
    if (done) return;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    collect();
    if (r == pid) {
      if (!error.empty()) {
        done = true;
        return;
      }
      if (next < total) {
        give_up_current(WIFSIGNALED(status) ? "the chain crashed (signal " + std::to_string(WTERMSIG(status)) + ")"
                                            : "the chain ended the process");
        if (next < total) start();
        else done = true;
      } else {
        done = true;
      }
      return;
    }
    if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(120)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      collect();
      give_up_current("no answer within 120 s");
      if (next < total) start();
      else done = true;
    }
  }
};

fs::path make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "fact-survival-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return {};
  fs::create_directories(fs::path(templ) / "win");
  fs::create_directories(fs::path(templ) / "home" / ".config");
  fs::create_directories(fs::path(templ) / "service");
  return templ;
}

void run_children(std::vector<child_run*> runs) {
  for (child_run* r : runs) {
    r->dir = make_temp_dir();
    r->results = r->dir / "results.jsonl";
    r->total = r->items->size() * r->routes.size();
    if (r->dir.empty()) {
      r->error = "no temporary directory";
      r->done = true;
      continue;
    }
    if (r->total == 0) r->done = true;
    else r->start();
  }
  for (;;) {
    bool all = true;
    for (child_run* r : runs) {
      r->poll();
      all = all && r->done;
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (child_run* r : runs) {
    std::error_code ec;
    if (!r->dir.empty()) fs::remove_all(r->dir, ec);
  }
}

}  // namespace

std::vector<outcome> run_mode(bool whole_article, const std::vector<item>& items,
                              const std::vector<std::string>& routes, std::string* error) {
  child_run r{whole_article, &items, routes};
  run_children({&r});
  if (!r.error.empty()) *error = r.error;
  return r.outcomes;
}

mode_outcomes run_both_modes(const std::vector<item>& items, const std::vector<std::string>& routes) {
  child_run whole{true, &items, routes};
  child_run para{false, &items, routes};
  run_children({&whole, &para});
  mode_outcomes out;
  out.whole = std::move(whole.outcomes);
  out.per_paragraph = std::move(para.outcomes);
  out.error = whole.error.empty() ? para.error : whole.error;
  return out;
}

namespace {

// A faithful answer against its source as a paraphrase; a damaged one
// against its pair's faithful answer as the steps would be held.
judged judge_answer(const item& it) {
  const std::u32string source = text::from_utf8(it.source);
  const facts::fact_sheet src = facts::read_facts(source);
  if (it.damaged)
    return judge(source, src, text::from_utf8(it.faithful), text::from_utf8(it.answer), hold::steps);
  return judge(source, src, source, text::from_utf8(it.answer), hold::paraphrase);
}

}  // namespace

std::vector<std::string> answer_losses(const item& it) { return judge_answer(it).lost; }

std::vector<std::string> answer_foreign(const item& it) { return judge_answer(it).foreign; }

}  // namespace scriv::testing::survival
