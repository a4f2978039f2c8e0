// Hallucinated openings and invented questions.
#include "fidelity/halluc.h"

#include <algorithm>
#include <vector>

#include "checks/halluc_words.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/regex.h"
#include "text/sentences.h"
#include "text/vocab.h"

namespace scriv::fidelity {
namespace {

using text::SENTENCE_MARKS;

const text::regex& source_question_re() {
  static const std::u32string within = text::mark_class(SENTENCE_MARKS, true) + U"*";
  static const text::regex re(within + U"[什么怎么为何]" + within + U"[？?]");
  return re;
}

const text::regex& explanatory_question_re() {
  static const std::u32string within = text::mark_class(SENTENCE_MARKS, true) + U"*";
  static const text::regex re(within + U"(?:是指|意思是|比例|是不是|源于|意味着)" + within +
                              U"[？?]");
  return re;
}

const text::regex& explanatory_word_re() {
  static const text::regex re(U"是指|意思是|比例|是不是|源于|意味着");
  return re;
}

const text::regex& digit_re() {
  static const text::regex re(U"\\d");
  return re;
}

// A rewrite question is the source's own when some explanatory question of
// the source uses one of its explanatory words.
bool source_asks_alike(std::u32string_view question, const std::vector<text::regex_match>& src_expl) {
  for (const auto& w : explanatory_word_re().finditer(question)) {
    const std::u32string word = w.group(0);
    for (const auto& q : src_expl)
      if (text::contains(q.subject().substr(q.start(), q.end() - q.start()), word)) return true;
  }
  return false;
}

// Index of the sentence (cut after 。！？；) in which position `pos` lies.
std::size_t sentence_index(std::u32string_view s, std::size_t pos) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(pos),
                    [](char32_t c) { return SENTENCE_MARKS.find(c) != std::u32string_view::npos; }));
}

}  // namespace

std::pair<std::u32string, bool> strip_halluc_prefix(std::u32string_view text,
                                                    std::u32string_view orig) {
  for (std::u32string_view entry : checks::HALLUC_PREFIXES) {
    if (!text::starts_with(text, entry)) continue;
    // The first entry that opens the text decides; the source's own word
    // stays where it is.
    if (text::contains(orig, entry)) break;
    return {text::lstrip_chars(text.substr(entry.size()), text::PREFIX_TRAIL), true};
  }
  return {std::u32string(text), false};
}

std::u32string lock_halluc_retain(std::u32string_view orig, std::u32string_view new_text) {
  const auto src_questions = source_question_re().finditer(orig);
  if (src_questions.empty()) return std::u32string(new_text);
  const auto src_expl = explanatory_question_re().finditer(orig);

  for (const auto& m : explanatory_question_re().finditer(new_text)) {
    const std::u32string_view span = new_text.substr(m.start(), m.end() - m.start());
    if (source_asks_alike(span, src_expl)) continue;

    const text::regex_match* chosen = nullptr;
    const auto src_sentences = text::cut_after(orig, SENTENCE_MARKS, true);
    const auto new_sentences = text::cut_after(new_text, SENTENCE_MARKS, true);
    if (src_sentences.size() == new_sentences.size()) {
      const std::size_t at = sentence_index(new_text, m.end() - 1);
      for (const auto& q : src_questions)
        if (sentence_index(orig, q.end() - 1) == at) chosen = &q;
    }
    if (chosen == nullptr) {
      // Never a question the rewrite already asks: written a second time
      // over the invented one it would stand twice while another is lost.
      std::vector<const text::regex_match*> open;
      for (const auto& q : src_questions)
        if (!text::contains(new_text, q.group(0))) open.push_back(&q);
      if (open.empty()) return std::u32string(new_text);
      const auto with_digit = std::find_if(open.begin(), open.end(), [](const text::regex_match* q) {
        return digit_re().contains(q->group(0));
      });
      chosen = with_digit != open.end() ? *with_digit : open.front();
    }
    std::u32string out(new_text.substr(0, m.start()));
    out += chosen->group(0);
    out += new_text.substr(m.end());
    return out;
  }
  return std::u32string(new_text);
}

}  // namespace scriv::fidelity
