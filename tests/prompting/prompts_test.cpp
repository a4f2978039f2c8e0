/*
 * Compares whole prompts, character for character, with ones assembled here from separately held
 * texts, then checks that echoed or pasted prompt text is taken out again. A system turn carries
 * the six rules and a template chosen by level; a user turn carries the completeness rule, the
 * number lock line, the context block and the paragraph, in that order, each present only when it
 * applies. Headings and summaries skip all of the user turn but the line itself. The two removers
 * are tested apart, since one reads the engine's answer and the other the writer's article.
 */
#include "prompting/prompts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "text/utf8.h"

namespace scriv::prompting {
namespace {

// The system texts and rule blocks as the writers of the prompts wrote
// them, kept here independently of the code so that any edit of a prompt
// text shows up as a failure.
const std::map<std::string, std::u32string> SYSTEM_TEXT = {
    {"PROMPT_TEMPLATE", U"你是一个文字编辑。忠实保留原文意思、细节、数字和段落结构，把书面腔/AI套话改成自然的口语化表达，保留原文本来就有的人味词句。所有数字、百分比、金额、年份原样保留，不得改写、不得转换。只输出改写后的文本，不要任何思考过程。禁止大段复述、禁止前后内容重复、不复制前文句子，每一段产出全新表述；写完一个论点切入下一层，不原地反复展开；禁止连续句子或段落大面积雷同。"},
    {"PROMPT_TEMPLATE_STRICT", U"你是一个文字编辑。忠实保留原文意思、细节、数字和段落结构，把书面腔/AI套话改成自然的口语化表达，保留原文本来就有的人味词句，删除AI套话和网络用语。请保持与原文相当的长度，逐句改写，避免扩写、避免把短句改成长句、避免过度修饰。请严格沿用原文的数字、金额、区间，禁止修改、放大缩小或近似估算，原文数值只能原样保留；带小数点的系数（如1.0、1.8、2.0）禁止丢小数点，同一段多个数值逐个保留、不省略不合并；禁止更改数字量级单位（万、亿、千万），如3000到5000万不得写成3000到5个亿。禁止脱离原文联想、脑补、无关解释，无法理解某段内容时原样保留原文句式。原文出现单纯数值、薪资、度量数据时，禁止对数字含义展开解释、引申、提问、猜想；无法理解某名词或数字时直接保留原句改写，严禁凭空创造解读。只允许对原文同义转述，禁止新增疑问句、推测式分析、额外科普、自问自答。保持语句完整连贯，禁止丢字、断句、碎片化表达。只输出改写后的文本，不要任何思考过程。禁止大段复述、禁止前后内容重复、不复制前文句子，每一段产出全新表述；写完一个论点切入下一层，不原地反复展开；禁止连续句子或段落大面积雷同。"},
    {"PROMPT_TEMPLATE_CONSERVATIVE", U"你是一个文字编辑。把下面内容做轻度降AI味：忠实保留原文意思、细节、数字和段落结构，删掉明显的AI套话（\"总而言之\"\"值得注意的是\"\"让我们\"\"在这个时代\"等），把书面腔的地方改成自然的口语化表达，保留原文本来就有的生活化用词。保持原文句子结构和长度，禁止扩写、禁止合并或拆分句子、禁止新增或删除完整句子。每一句都要实际改写措辞，不能照抄原文句子，禁止把全文重复一遍。所有数字、百分比、金额、年份原样保留，不得改写。只输出改写后的文本，不要任何思考过程。"},
    {"PROMPT_TEMPLATE_LIGHT", U"你是一个文字编辑。把下面内容做轻度降AI味：忠实保留原文意思、细节、数字和段落结构，删掉AI套话和网络用语，把书面腔的地方改成自然的口语化表达，保留原文本来就有的人味词句。适当替换同义词、调整个别措辞、调整部分句式。【长度铁律】输出句数与原文一致，总字数允许±10%波动；禁止新增原文没有的内容，禁止扩写。每一句都必须换一种说法（换词、调句式），不能照抄原文句子，禁止把全文重复一遍。即使段落里数字很多，也必须改写数字以外的措辞和句式，不能因为要保留数字就整段照抄。所有数字、百分比、金额、年份原样保留，不得改写。只输出改写后的文本，不要任何思考过程。"},
    {"PROMPT_TEMPLATE_MEDIUM", U"你是一个写作经验丰富的作者，请把下面内容【完全重写】成一篇自然的人写文章，彻底看不出AI痕迹。忠实保留原文的所有事实、意思和数字，但用全新的表达方式和句式重新组织。具体要求：1. 严禁照搬原文整句、严禁直接复制原文连续短语，所有句子必须重构；2. 禁止跟随原文行文顺序逐句翻译改写，必须调换句序、更换叙事切入点，重新组织逻辑；3. 允许合并短句、拆分长句，调整段落内部逻辑流向，但不能篡改事实与数字；4. 输出禁止模板化排比，写成普通人书面表达；5. 让文章读起来像真人随笔记述，有真实感和温度。⚠️ 如果按原文语序输出会视为任务失败；只输出改写完成后的正文，不要解释。所有数字、百分比、金额、年份原样保留，不得改写。篇幅与原文大致相当，禁止扩写、禁止新增原文没有的事实/观点/升华句。只输出改写后的文本，不要任何思考过程。"},
    {"PROMPT_TEMPLATE_DEEP", U"你是一个资深文字编辑，把一段内容深度改写成自然的人写文章，明显去掉AI腔。忠实保留原文意思和所有数字。主动做到：1. 大范围替换同义词，尽量避开原文用词，不保留原文的完整句子；2. 大幅调整句式结构，长句拆短、短句合并，长短交错，可调整句子先后顺序；3. 把书面套话改成口语化、个人化的表达，加入自然的语气过渡；4. 删除AI套话（\"总而言之\"\"值得注意的是\"等）；5. 让句子衔接自然，打破AI的工整模板节奏。所有数字、百分比、金额、年份原样保留，不得改写。篇幅与原文大致相当，可略作调整但不扩写；只改写原文已有内容，禁止新增原文没有的句子/解释/观点/升华。注意：每一句都要实际改动，不能原样照抄原文句子，不允许连续照搬原文短语。只输出改写后的文本，不要任何思考过程。"},
    {"PROMPT_TEMPLATE_REWRITE", U"你是一个写作经验丰富的作者，请把下面内容【完全重写】成一篇自然的人写文章，彻底看不出AI痕迹。忠实保留原文的所有事实、意思和数字，但用全新的表达方式和句式重新组织。具体要求：1. 推翻原文的表达，用你自己的话重新叙述，禁止保留原文任何原句或连续原短语；2. 必须打乱句子先后顺序、改变叙述切入角度（不从原文的第一句顺着改），禁止按原文顺序逐句改写；3. 句式丰富多变，长短句交错，融入口语化、个人化的语气；4. 完全删除AI套话、模板句、排比腔；5. 让文章读起来像真人随笔记述，有真实感和温度。所有数字、百分比、金额、年份原样保留，不得改写。篇幅与原文大致相当，禁止扩写、禁止新增原文没有的事实/观点/升华句。只输出改写后的文本，不要任何思考过程。"},
};
// The closing newline is part of the text: whatever follows it in the user turn, lock line or
// paragraph, begins on its own line.
const std::u32string WANT_FORCE_SAFE_RULES = U"每句完整、句号/感叹号/问号结尾，段落完整输出。\n";
const std::u32string WANT_QWEN_EXTRA = U"【铁律】\n1. 所有数字、百分比、年份、金额、人名、地名、机构名原样保留，禁止改动数值；\n2. 字数与原文相当（±20%），禁止扩写注水、禁止编造原文没有的信息；\n3. 保持段落数量与边界不变，一段对应一段，禁止删句、并句、丢句；\n4. 彻底改写：换措辞、调句式、换叙述角度，不能照抄原文整句；\n5. 用自然口语化的中文，去掉AI腔套话；\n6. 正文里禁止出现任何规则说明、指令复述。\n";
// The numbers stand between this half and the next, joined by 、. Neither half holds a newline, so
// lock_line adds the one that parts the lock from what follows.
const std::u32string WANT_NUMBER_LOCK_OPEN = U"⟦数字锁定⟧本段包含这些数字：";
const std::u32string WANT_NUMBER_LOCK_CLOSE = U"。改写后这些数字必须全部原样出现，禁止改成一半/大部分/接近等模糊说法。⟦/数字锁定⟧";
// The context halves are not compared with constants of their own. A change in them shows up only
// through the build_prompt test that passes a context.
const std::u32string WANT_CONTEXT_OPEN = U"【上文】（这是当前段落之前的内容，帮助你理解语义和上下文，不要改写它，只改写下面的当前段）\n";
const std::u32string WANT_CONTEXT_CLOSE = U"\n\n【当前要改写的段落】\n";

std::u32string u32(const std::string& s) { return text::from_utf8(s); }

// The ChatML prompt with `system` after the six rules and `user` as the user turn.
std::u32string chatml(const std::string& tpl, const std::u32string& user) {
  // The map is const, so at() does the lookup; a misspelt template name throws instead of
  // comparing against an empty text.
  return U"<|im_start|>system\n" + WANT_QWEN_EXTRA + SYSTEM_TEXT.at(tpl) +
         U"<|im_end|>\n<|im_start|>user\n" + user + U"<|im_end|>\n<|im_start|>assistant\n";
}
std::u32string lock_line(const std::u32string& numbers) {
  return WANT_NUMBER_LOCK_OPEN + numbers + WANT_NUMBER_LOCK_CLOSE + U"\n";
}

// The first four checks compare constants, and the loop then compares each stored template after
// conversion. A failure in the first part points to a rule text, one in the loop to a template or
// to the conversion.
TEST(Prompts, TheRuleBlocksAreTheWrittenTexts) {
  EXPECT_EQ(FORCE_SAFE_RULES, WANT_FORCE_SAFE_RULES);
  EXPECT_EQ(QWEN_EXTRA, WANT_QWEN_EXTRA);
  EXPECT_EQ(NUMBER_LOCK_OPEN, WANT_NUMBER_LOCK_OPEN);
  EXPECT_EQ(NUMBER_LOCK_CLOSE, WANT_NUMBER_LOCK_CLOSE);
  // Every stored template converts to its system text around the input.
  const std::map<std::string, const std::u32string*> stored = {
      {"PROMPT_TEMPLATE", &PROMPT_TEMPLATE},
      {"PROMPT_TEMPLATE_STRICT", &PROMPT_TEMPLATE_STRICT},
      {"PROMPT_TEMPLATE_CONSERVATIVE", &PROMPT_TEMPLATE_CONSERVATIVE},
      {"PROMPT_TEMPLATE_LIGHT", &PROMPT_TEMPLATE_LIGHT},
      {"PROMPT_TEMPLATE_MEDIUM", &PROMPT_TEMPLATE_MEDIUM},
      {"PROMPT_TEMPLATE_DEEP", &PROMPT_TEMPLATE_DEEP},
      {"PROMPT_TEMPLATE_REWRITE", &PROMPT_TEMPLATE_REWRITE},
  };
  // The user turn is X alone: _finalize_prompt adds the six rules to the system turn but no
  // completeness rule, which comes in only with build_prompt.
  for (const auto& [name, tpl] : stored)
    EXPECT_EQ(_finalize_prompt(*tpl, U"X"), chatml(name, U"X")) << name;
  // No wording of this template is held here, so only its input slot is checked; without the slot
  // the paragraph would have nowhere to go.
  EXPECT_NE(PROMPT_TEMPLATE_AGGRESSIVE.find(U"{input}"), std::u32string::npos);
}

TEST(Prompts, TemplateByLevelWithTheCompletenessRule) {
  struct row {
    double level;
    bool strict;
    const char* tpl;
  };
  // Levels beyond the ends take the nearest template: 0 reads as 1 and 7 as 5. The two rows for
  // level 2 differ only in the strict flag and give the same template. The flag decides for 2.5,
  // which matches no whole level.
  const row rows[] = {
      {1, false, "PROMPT_TEMPLATE_CONSERVATIVE"}, {0, true, "PROMPT_TEMPLATE_CONSERVATIVE"},
      {2, true, "PROMPT_TEMPLATE_LIGHT"},         {2.0, false, "PROMPT_TEMPLATE_LIGHT"},
      {3, true, "PROMPT_TEMPLATE_MEDIUM"},        {4, false, "PROMPT_TEMPLATE_DEEP"},
      {5, true, "PROMPT_TEMPLATE_REWRITE"},       {7, false, "PROMPT_TEMPLATE_REWRITE"},
      {2.5, true, "PROMPT_TEMPLATE_STRICT"},      {2.5, false, "PROMPT_TEMPLATE"},
  };
  // Holds no digits, so no lock line is expected. The 一 in 一封信 is a number word and must not bring
  // one in.
  const std::u32string para = u32("他走进房间，看见桌上放着一封信，信封上没有名字。");
  for (const auto& r : rows)
    EXPECT_EQ(build_prompt(para, r.strict, r.level), chatml(r.tpl, WANT_FORCE_SAFE_RULES + para))
        << r.level << (r.strict ? " strict" : "");
}

TEST(Prompts, NumberLockLineListsEveryTokenInOrder) {
  struct row {
    double level;
    const char* text;
    const char* numbers;
    const char* tpl;
  };
  // Tokens are listed without unit or percent sign, and repeats stay: 1200 stands twice because
  // the first text has it twice. Full-width １２３ is listed as written, and 0.5 stays one token
  // instead of splitting into 0 and 5.
  const row rows[] = {
      {2, "增长3.5%，达到1200万元，比2023年多1200万元", "3.5、1200、2023、1200",
       "PROMPT_TEMPLATE_LIGHT"},
      {2, "销量增长了25%。", "25", "PROMPT_TEMPLATE_LIGHT"},
      {3, "共有１２３名学生，比去年多了一些。", "１２３", "PROMPT_TEMPLATE_MEDIUM"},
      {5, "价格是0.5元，后来涨到10元，大家都说太贵了。", "0.5、10", "PROMPT_TEMPLATE_REWRITE"},
      // Fault rows (long Latin runs were blanked out of the prompt, and their
      // numbers out of the lock line): the source's product names reach the
      // engine whole.
      {2, "手机换成了iPhone 15 Pro Max，拍照效果比以前好多了。", "15", "PROMPT_TEMPLATE_LIGHT"},
      {2, "我平时用Visual Studio Code写代码，插件装了不少，用了3年。", "3", "PROMPT_TEMPLATE_LIGHT"},
  };
  for (const auto& r : rows) {
    const std::u32string para = u32(r.text);
    EXPECT_EQ(build_prompt(para, false, r.level),
              chatml(r.tpl, WANT_FORCE_SAFE_RULES + lock_line(u32(r.numbers)) + para))
        << r.text;
  }
}

TEST(Prompts, DecimalMarksAreListedAsThePromptShowsThem) {
  // The prompt carries the cleaned paragraph, where "．" and "·" read ".".
  for (const char* text : {"利率是3．5，比去年高了一点，大家都很关注。", "利率是3·5，比去年高了一点，大家都很关注。"}) {
    // Both spellings must end in this one paragraph. The lock line and the text below it then show
    // the same 3.5, so the engine is not told to keep a form it cannot see.
    const std::u32string cleaned = u32("利率是3.5，比去年高了一点，大家都很关注。");
    EXPECT_EQ(build_prompt(u32(text), false, 2),
              chatml("PROMPT_TEMPLATE_LIGHT", WANT_FORCE_SAFE_RULES + lock_line(U"3.5") + cleaned))
        << text;
  }
}

TEST(Prompts, HeadingsAndSummariesGetTheStrictTemplateAlone) {
  for (const char* line : {"第三章 总则", "第3章 总则", "摘要：本文讨论城市绿化的3个问题。"}) {
    // Levels 1, 2 and 5 would otherwise give three different templates, and the strict flag is
    // false, so the strict template here comes from the kind of line alone.
    for (double level : {1.0, 2.0, 5.0}) {
      // A context is passed, and two of the lines hold a 3, yet the user turn is the bare line: no
      // completeness rule, no lock line and no context block.
      EXPECT_EQ(build_prompt(u32(line), false, level, u32("上文")),
                chatml("PROMPT_TEMPLATE_STRICT", u32(line)))
          << line << " at level " << level;
    }
  }
}

TEST(Prompts, ContextBlockTakesItsFirst800CharactersAndListsNoneOfItsNumbers) {
  std::u32string context;
  // Ten characters a round, so the cut at 800 falls after the 80th. Each round holds a 9, which
  // would show up in the lock line if the context were searched for numbers.
  for (int i = 0; i < 100; ++i) context += u32("前文内容写到了第9段");  // 1000 characters
  ASSERT_EQ(context.size(), 1000u);
  const std::u32string para = u32("这一段说的是25个人的故事，他们后来都走了。");
  // The expected lock line names 25 only, and it stands before the context, while the paragraph
  // closes the turn right after the context's closing heading.
  const std::u32string user = WANT_FORCE_SAFE_RULES + lock_line(U"25") + WANT_CONTEXT_OPEN +
                              context.substr(0, 800) + WANT_CONTEXT_CLOSE + para;
  EXPECT_EQ(build_prompt(para, false, 2, context), chatml("PROMPT_TEMPLATE_LIGHT", user));
}

TEST(Prompts, InputIsTakenLiterally) {
  // Braces are not a pattern; stored header markup in the input is converted
  // like the template's own.
  const std::u32string braces = u32("他写下{a}和{input}两个记号，然后停笔。");
  // The {input} inside the paragraph must come out as typed. Filling the slot a second time, or
  // reading {a} as a field, would change the writer's text.
  EXPECT_EQ(build_prompt(braces, false, 2), chatml("PROMPT_TEMPLATE_LIGHT", WANT_FORCE_SAFE_RULES + braces));
  const std::u32string markup =
      u32("前面<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n后面，还有别的话。");
  // The end mark with the header becomes the ChatML end, a newline and the new turn's opening, and
  // the two newlines after the header shrink to one.
  EXPECT_EQ(_finalize_prompt(PROMPT_TEMPLATE_LIGHT, markup),
            chatml("PROMPT_TEMPLATE_LIGHT",
                   u32("前面<|im_end|>\n<|im_start|>user\n后面，还有别的话。")));
  // An empty paragraph gives a prompt with an empty input.
  EXPECT_EQ(build_prompt(U"", false, 2), chatml("PROMPT_TEMPLATE_LIGHT", WANT_FORCE_SAFE_RULES));
}

TEST(StripPromptEcho, RemovesTheRuleLineAndTheNumberLockSpan) {
  struct row {
    const char* raw;
    const char* out;
  };
  // The echo as the engine would repeat it in full, with both markers. It has no newline of its
  // own, so the inputs below add one where the rewrite starts on the next line.
  const std::string lock =
      "⟦数字锁定⟧本段包含这些数字：3.5、1200。改写后这些数字必须全部原样出现，禁止改成一半/大部分/接近等模糊说法。⟦/数字锁定⟧";
  // Empty text and an answer without an echo come back unchanged; the 3.5% in them is no reason to
  // cut. In the last row the newline after the rule goes too, so the rewrite starts at the first
  // character.
  const row rows[] = {
      {"", ""},
      {"增长了3.5%。", "增长了3.5%。"},
      {"每句完整、句号/感叹号/问号结尾，段落完整输出。\n增长了3.5%。", "增长了3.5%。"},
  };
  for (const auto& r : rows) EXPECT_EQ(text::to_utf8(strip_prompt_echo(u32(r.raw))), r.out);
  EXPECT_EQ(text::to_utf8(strip_prompt_echo(u32(lock + "\n增长3.5%，达到1200万元。"))),
            "增长3.5%，达到1200万元。");
  // Both echoes stand in the order build_prompt writes them, and removing one must not hide the
  // other.
  EXPECT_EQ(text::to_utf8(strip_prompt_echo(
                u32("每句完整、句号/感叹号/问号结尾，段落完整输出。\n" + lock + "\n增长3.5%。"))),
            "增长3.5%。");
  // A closing marker left without its opening one goes alone, together with its newline.
  EXPECT_EQ(text::to_utf8(strip_prompt_echo(u32("⟦/数字锁定⟧\n增长3.5%。"))), "增长3.5%。");
  // With no closing marker and no full stop after the list, the echo ends at the line break, and
  // the next line is kept whole.
  EXPECT_EQ(text::to_utf8(strip_prompt_echo(u32("⟦数字锁定⟧本段包含这些数字：3.5\n增长3.5%。"))),
            "增长3.5%。");
  // An opening marker without its closing one takes only the echo, never
  // the rewrite on its line.
  const row one_line[] = {
      {"⟦数字锁定⟧本段包含这些数字：12%、50亿元。今年公司营收同比增长12%，达到50亿元。",
       "今年公司营收同比增长12%，达到50亿元。"},
      {"⟦数字锁定⟧本段包含这些数字：12%、50亿元。改写后这些数字必须全部原样出现。今年营收增长12%。",
       "今年营收增长12%。"},
      {"⟦数字锁定⟧今年营收增长12%。", "今年营收增长12%。"},
      {"⟦数字锁定⟧12、50⟦/数字锁定⟧今年营收增长12%。", "今年营收增长12%。"},
  };
  // In the first row the cut ends at the full stop after 12%、50亿元, so the same figures in the
  // rewrite survive. The second row loses the lock's instruction sentence as well, the third only
  // the marker, and the fourth everything up to the closing marker.
  for (const auto& r : one_line) EXPECT_EQ(text::to_utf8(strip_prompt_echo(u32(r.raw))), r.out) << r.raw;
  // The chat wrapper goes with the echo.
  EXPECT_EQ(text::to_utf8(strip_prompt_echo(u32("好的，以下是改写后的内容：\n" + lock + "\n增长3.5%。希望对你有帮助！"),
                                            u32("增长3.5%，达到1200万元。"))),
            "增长3.5%。");
}

// The writer's article: only near-verbatim copies of our own rule texts go;
// sentences shaped like rules, and everything around a removed one, stay.
TEST(StripPastedPromptRules, RemovesOnlyOurOwnRuleTexts) {
  struct row {
    const char* in;
    const char* out;
  };
  // Blank lines are mended around a cut: a rule at the top takes the empty line after it along,
  // and one between two paragraphs leaves a single empty line. Where nothing is cut, even the
  // leading spaces of the last row stay. The lock row shows that the match does not depend on the
  // numbers listed, here 7 and 42, and that the writer's sentence on the same line is kept.
  const row rows[] = {
      {"", ""},
      // A notice's own rules: shaped like prompt rules, written by the writer.
      {"会议通知\n所有参会人员必须完整出席，禁止中途离场。\n请提前十分钟签到。",
       "会议通知\n所有参会人员必须完整出席，禁止中途离场。\n请提前十分钟签到。"},
      {"所有参会人员必须完整出席，禁止中途离场。", "所有参会人员必须完整出席，禁止中途离场。"},
      {"每个句子都要写完整，这是老师的要求。", "每个句子都要写完整，这是老师的要求。"},
      {"这些内容包含三个部分，分别是出行、住宿和餐饮。", "这些内容包含三个部分，分别是出行、住宿和餐饮。"},
      // Pasted earlier outputs: the completeness rule, the lock line with
      // other numbers, a numbered rule with its numbering, a system rule.
      {"每句完整、句号/感叹号/问号结尾，段落完整输出。\n\n今年新增绿地120公顷。", "今年新增绿地120公顷。"},
      {"本段包含这些数字：7、42。改写后这些数字必须全部原样出现，禁止改成一半/大部分/接近等模糊说法。今年新增绿地120公顷。",
       "今年新增绿地120公顷。"},
      {"第一段。\n\n3. 保持段落数量与边界不变，一段对应一段，禁止删句、并句、丢句；\n\n第二段。", "第一段。\n\n第二段。"},
      {"只输出改写后的文本，不要任何思考过程。\n正文一句。", "正文一句。"},
      {"  缩进的一段。\n\n另一段。", "  缩进的一段。\n\n另一段。"},
  };
  for (const auto& r : rows) EXPECT_EQ(text::to_utf8(strip_pasted_prompt_rules(u32(r.in))), r.out) << r.in;
  // Rule texts only leave nothing.
  EXPECT_EQ(strip_pasted_prompt_rules(u32("每句完整、句号/感叹号/问号结尾，段落完整输出。")), U"");
}

}  // namespace
}  // namespace scriv::prompting
