#include "prompting/finishing.h"

#include "paragraph/paragraph.h"
#include "text/chars.h"

namespace scriv::prompting {

const std::array<correction, 17> CORRECT_MAP = {{
    {U"硅业硕士", U"硕士"},
    {U"技术栩", U"技术栈"},
    {U"技术栉刃", U"技术栈"},
    {U"逆袠", U"逆袭"},
    {U"上千亿美", U"上千亿"},
    {U"清北华大的五所", U"清北华五人"},
    {U"还阶段", U"还在摸索阶段"},
    {U"两七八个大厂", U"七八个大厂"},
    {U"负向的关系", U"严格筛选标准"},
    {U"985个来挑选", U"多家offer挑选"},
    {U"三个985个", U"两三个offer"},
    {U"工同事", U"工位同事"},
    {U"毕业生涯", U"毕业生"},
    {U"个个月", U"个月"},
    {U"简历筹选", U"简历筛选"},
    {U"两七八个", U"两三个"},
    {U"七八八所大学", U"七八所大学"},
}};

namespace {
constexpr std::u32string_view SENTENCE_END_MARKS = U"。！？…\"”";
}

std::u32string post_correct_text(std::u32string_view orig_text, std::u32string_view gen_text) {
  std::u32string out(gen_text);
  for (const correction& row : CORRECT_MAP) {
    if (!orig_text.empty() && text::contains(orig_text, row.wrong)) continue;
    out = text::replace_all(out, row.wrong, row.right);
  }
  return text::strip(out);
}

std::u32string finalize_segment(std::u32string_view text, std::u32string_view orig) {
  const std::u32string t = text::rstrip(text);
  if (t.empty()) return std::u32string(text);
  if (!orig.empty() && (paragraph::_is_heading(orig) || paragraph::_is_summary(orig)))
    return std::u32string(text);
  if (SENTENCE_END_MARKS.find(t.back()) != std::u32string_view::npos) return std::u32string(text);
  return t + U"。";
}

}  // namespace scriv::prompting
