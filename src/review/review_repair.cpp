/*
 * Measures how far a reviewed paragraph has slid back towards its source and mends it by rewriting
 * sentences, the whole paragraph, or generating it afresh. `_post_review_echo_fix` pairs long
 * sentences by position when their counts agree, rewrites the close ones without the engine, then
 * measures the whole again. What still needs a new text goes, if the caller allows it, to
 * `_regen_echo_paragraph`, which works from the source and drops back to `light`. The caller's
 * guard supplies that source and is passed down to each rewrite. Calls share only the compiled
 * patterns.
 */
#include "review/review_repair.h"

#include <exception>
#include <set>
#include <vector>

#include "facts/facts.h"
#include "facts/steps.h"
#include "fidelity/lock_chain.h"
#include "inference/yanlan_client.h"
#include "postprocess/postprocess.h"
#include "prompting/budget.h"
#include "prompting/finishing.h"
#include "checks/measures.h"
#include "prompting/prompts.h"
#include "prompting/retry_loop.h"
#include "checks/retry_checks.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/regex.h"
#include "text/vocab.h"

namespace scriv::review {

namespace {

// Counted in code points after stripping, so white space around a sentence does not help it reach
// 8.
constexpr std::size_t SENTENCE_MIN = 8;
constexpr double SENTENCE_ECHO = 0.88;
constexpr double PARAGRAPH_ECHO = 0.78;
constexpr double UNALIGNED_ECHO = 0.65;
constexpr std::size_t VERBATIM_BLOCK = 25;
constexpr double REGEN_LEVEL = 5;
using text::SENTENCE_MARKS;

// Searched one character at a time, so order and repeats in this list mean nothing. 高高兴兴 shows the
// effect: 高高 is allowed, but 兴 is not listed, so 兴兴 counts as garble unless the source has it.
constexpr std::u32string_view ALLOWED_DOUBLES = U"渐明纷往常仅刚默悄缓迫繁新清深高高远远长长大小好好早早";

// The garble patterns that need no look at the source, in the order tested.
const std::vector<text::regex>& plain_garble() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together; the other patterns below rely on the same rule.
  static const std::vector<text::regex> patterns = [] {
    std::vector<text::regex> v;
    v.emplace_back(U"比(低|高|贵|便宜|少|多|差|强|弱|大|小)[。！？]");
    v.emplace_back(U"(低于|高于|贵于|多于|少于|优于|差于)[。，！？]");
    return v;
  }();
  return patterns;
}
const text::regex& doubled_numeral() {
  static const text::regex re(U"两一|([一两二三])\\1");
  return re;
}
const text::regex& stray_space() {
  static const text::regex re(U"[一-鿿] [一-鿿，。！？、；：]");
  return re;
}
const text::regex& doubled_ideograph() {
  static const text::regex re(U"([一-鿿])\\1");
  return re;
}
const text::regex& latin_term() {
  static const text::regex re(U"[A-Za-z][A-Za-z0-9.]{1,}");
  return re;
}

// A doubled character is garble only where the source does not hold it.
bool foreign_match(const text::regex& re, std::u32string_view text, std::u32string_view orig,
                   bool (*allowed)(char32_t)) {
  // One match that is neither allowed nor in the source is enough. With an empty `orig` there is
  // nothing to excuse a match, so 谢谢 counts as garble then.
  for (const text::regex_match& m : re.finditer(text)) {
    const std::u32string found = m.group();
    if (allowed && allowed(found[0])) continue;
    if (!orig.empty() && text::contains(orig, found)) continue;
    return true;
  }
  return false;
}

bool allowed_double(char32_t c) { return ALLOWED_DOUBLES.find(c) != std::u32string_view::npos; }

bool long_sentence(std::u32string_view s) { return text::strip(s).size() >= SENTENCE_MIN; }

// The engine-free rewrite of `text`, under the guard of its source: an edit
// that would lose a source fact `text` held is undone. Against a `source`
// other than the guard's (one sentence of it), the rewrite's stages read
// that sentence for their ratio and the paragraph's guard judges the whole.
std::u32string light(const facts::fact_guard& guard, std::u32string_view text,
                     std::u32string_view source = {}) {
  if (source.empty()) return facts::run_step(guard, std::u32string(text), postprocess::light_postprocess_step());
  // The inner rewrite ignores the guard it is handed and builds one from the single sentence,
  // while `run_step` still judges the result by the paragraph's guard. `source` is captured as a
  // view, so its text must outlive this call.
  const facts::text_step against_source{postprocess::light_postprocess_step().name,
                                        [source](std::u32string_view t, const facts::fact_guard&) {
                                          return postprocess::_light_postprocess(t, facts::fact_guard(source));
                                        }};
  return facts::run_step(guard, std::u32string(text), against_source);
}

}  // namespace

bool _has_garble(std::u32string_view text, std::u32string_view orig) {
  if (text.empty()) return false;
  for (const text::regex& re : plain_garble())
    if (re.contains(text)) return true;
  if (foreign_match(doubled_numeral(), text, orig, nullptr)) return true;
  if (stray_space().contains(text)) return true;
  return foreign_match(doubled_ideograph(), text, orig, allowed_double);
}

bool _en_missing(std::u32string_view orig, std::u32string_view text) {
  std::set<std::u32string> terms;
  // A single letter is no term, since the pattern needs two characters. The substring test below
  // also accepts a term inside a longer word: AI is found in MAIN.
  for (std::u32string& t : latin_term().findall(orig)) terms.insert(std::move(t));
  for (const std::u32string& t : terms)
    if (!text::contains(text, t)) return true;
  return false;
}

std::u32string _regen_echo_paragraph(std::u32string_view text, const facts::fact_guard& guard) {
  const std::u32string_view orig = guard.source();
  if (prompting::_low_mem() || inference::engine_mode() != "GPU") return light(guard, text);
  try {
    const std::u32string prompt = prompting::build_prompt(orig, true, REGEN_LEVEL);
    // The budget follows the source's length, because the prompt is built from the source; `text`
    // serves only the fallback.
    const int budget =
        prompting::max_new_for(static_cast<std::int64_t>(orig.size()), REGEN_LEVEL);
    std::u32string result =
        prompting::generate_with_retry(prompt, budget, guard, nullptr, true, REGEN_LEVEL);
    if (!result.empty()) {
      result = postprocess::strip_echo_blocks(result, guard);
      // Echo blocks are stripped first, so these tests judge what remains, and a result that was
      // all echo is refused as empty.
      const bool accepted = !result.empty() && !_has_garble(result, orig) &&
                            text::similarity(orig, result) < PARAGRAPH_ECHO &&
                            !checks::_need_retry(result, orig, nullptr) &&
                            !checks::_mild_echo(result, orig);
      if (accepted) {
        // Locks run only on an accepted text and before the finishing step; the tests above are
        // not repeated afterwards.
        result = facts::run_steps(guard, result, fidelity::regeneration_lock_steps());
        return prompting::finalize_segment(result, guard);
      }
    }
  } catch (const std::exception&) {
    // A failed regeneration falls back to the engine-free rewrite below.
  }
  return light(guard, text);
}

std::u32string _post_review_echo_fix(std::u32string_view fixed, const facts::fact_guard& guard,
                                     bool allow_regen) {
  const std::u32string_view orig = guard.source();
  if (orig.empty() || fixed.empty()) return std::u32string(fixed);
  std::vector<std::u32string> source_long;
  for (const std::u32string& s : text::cut_after(orig, SENTENCE_MARKS))
    if (long_sentence(s)) source_long.push_back(text::strip(s));
  const std::vector<std::u32string> reviewed = text::cut_after(fixed, SENTENCE_MARKS);
  std::size_t reviewed_long = 0;
  for (const std::u32string& s : reviewed) reviewed_long += long_sentence(s) ? 1 : 0;

  // Equal counts are what make pairing by position possible, and they keep `i` below inside
  // `source_long`, as both sides are counted with `long_sentence`.
  if (!source_long.empty() && source_long.size() == reviewed_long) {
    // Short reviewed sentences keep their place: dropping them would lose
    // what the reviewer wrote (对。, 谢谢。).
    std::u32string repaired;
    std::size_t i = 0;
    for (const std::u32string& s : reviewed) {
      if (!long_sentence(s)) {
        repaired += s;
        continue;
      }
      const std::u32string t = text::strip(s);
      const std::u32string& src = source_long[i++];
      // A pair at 0.90 is rewritten against its own source sentence; one at exactly 0.88 keeps the
      // reviewer's sentence, surrounding white space included.
      repaired += text::similarity(src, t) > SENTENCE_ECHO ? light(guard, t, src) : s;
    }
    // Sentences can each stay under 0.88 and still leave the paragraph over 0.78: with all of them
    // near 0.85, the loop changes none and this test catches the echo.
    if (checks::_has_long_dup(orig, repaired, VERBATIM_BLOCK) ||
        text::similarity(orig, repaired) > PARAGRAPH_ECHO)
      return allow_regen ? _regen_echo_paragraph(repaired, guard) : light(guard, repaired);
    if (allow_regen && (_has_garble(repaired, orig) || _en_missing(orig, repaired)))
      return _regen_echo_paragraph(repaired, guard);
    return repaired;
  }

  // Without sentence pairs only the whole can be measured, so the bar is lower. A paragraph at
  // 0.72 gets the light rewrite, then is regenerated only if it ends above 0.78 or garbled.
  if (text::similarity(orig, fixed) > UNALIGNED_ECHO ||
      checks::_has_long_dup(orig, fixed, VERBATIM_BLOCK)) {
    const std::u32string lighter = light(guard, fixed);
    if (text::similarity(orig, lighter) > PARAGRAPH_ECHO)
      return allow_regen ? _regen_echo_paragraph(lighter, guard) : lighter;
    if (allow_regen && _has_garble(lighter, orig)) return _regen_echo_paragraph(lighter, guard);
    return lighter;
  }
  if (allow_regen && _has_garble(fixed, orig)) return _regen_echo_paragraph(fixed, guard);
  return std::u32string(fixed);
}

}  // namespace scriv::review
