// The vocabulary of numbers and sentences, in one place: what a number
// counts (units, measure words), the numeral words that count nothing, the
// vague words an engine writes for a number, range marks, the parts of the
// day, and the marks that end a sentence or a clause and open a heading or a
// list item. Every step that reads numbers or cuts sentences takes its words
// from here; a step that needs fewer says which and why where it filters
// them. Traditional numerals (萬, 億, 兩) are no words of it: the cleaning's
// conversion to simplified characters writes a rewrite's as 万, 亿, 两.
//
// Tables a step's definition fixes word for word and in order (the unit
// lock's UNIT_SET, the restoration's UNITS, the vague lock's VAGUE_UNIT,
// the patterns of the number tests) stay with their step; their words are
// words of this vocabulary, and each such list says so at compile time with
// `of_vocabulary`, naming beside it any word of its own and why.
//
// Read-only constants and pure functions: no state, no output, safe from any
// number of threads at once. Nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>

namespace scriv::text {

// ---------------------------------------------------------------------------
// What a number counts
// ---------------------------------------------------------------------------

// What a unit measures; a step filters the units by these.
enum unit_kind : std::uint16_t {
  PERCENT = 1 << 0,      // 个百分点, %, ‰
  TEMPERATURE = 1 << 1,  // ℃, 度
  CURRENCY = 1 << 2,     // 元, 美元, 块钱
  CURRENCY_PART = 1 << 3,  // 角: a part of a currency, no currency of its own
  DURATION = 1 << 4,     // 小时, 天, 个月, 年
  DATE = 1 << 5,         // 日, 号, 月: a day or month of the calendar
  AGE = 1 << 6,          // 岁
  LENGTH = 1 << 7,
  AREA = 1 << 8,
  VOLUME = 1 << 9,
  WEIGHT = 1 << 10,
  POWER = 1 << 11,  // 千瓦, 千瓦时
  COUNT = 1 << 12,  // people, times, ranks, parts of a book: 人, 倍, 届, 章
};
// Units a rewrite may convert into one another (1.2千米 for 1200米, 180分钟
// for 3个小时).
inline constexpr std::uint16_t MEASURE_KINDS = LENGTH | AREA | VOLUME | WEIGHT | DURATION;

// A unit: what a number counts that takes no noun after it. `key` is the
// form it compares as (empty: as written): 美金 is 美元, 度 is ℃.
struct unit_word {
  std::u32string_view written, key;
  std::uint16_t kinds;
  constexpr std::u32string_view compared() const { return key.empty() ? written : key; }
};

inline constexpr std::array<unit_word, 91> UNIT_WORDS = {{
    {U"个百分点", U"", PERCENT},
    {U"百分点", U"个百分点", PERCENT},
    {U"%", U"", PERCENT},
    {U"％", U"%", PERCENT},
    {U"‰", U"", PERCENT},
    // Degrees are one unit however they are written.
    {U"摄氏度", U"℃", TEMPERATURE},
    {U"°C", U"℃", TEMPERATURE},
    {U"℃", U"", TEMPERATURE},
    {U"°", U"℃", TEMPERATURE},
    {U"度", U"℃", TEMPERATURE},
    {U"人民币", U"", CURRENCY},
    {U"美元", U"", CURRENCY},
    {U"美金", U"美元", CURRENCY},
    {U"欧元", U"", CURRENCY},
    {U"英镑", U"", CURRENCY},
    {U"日元", U"", CURRENCY},
    {U"韩元", U"", CURRENCY},
    {U"港元", U"", CURRENCY},
    {U"港币", U"港元", CURRENCY},
    {U"元", U"", CURRENCY},
    {U"块钱", U"元", CURRENCY},
    {U"角", U"", CURRENCY_PART},
    {U"个小时", U"小时", DURATION},
    {U"个钟头", U"小时", DURATION},
    {U"小时", U"", DURATION},
    {U"分钟", U"", DURATION},
    {U"秒钟", U"秒", DURATION},
    {U"秒", U"", DURATION},
    {U"天", U"", DURATION},
    {U"个星期", U"星期", DURATION},
    {U"个礼拜", U"星期", DURATION},
    {U"星期", U"", DURATION},
    {U"周", U"", DURATION},
    {U"个月", U"", DURATION},
    {U"个季度", U"", DURATION},
    {U"季度", U"", DURATION},
    {U"年", U"", DURATION},
    {U"载", U"年", DURATION},  // 三载 is 三年
    {U"世纪", U"", DURATION},
    {U"日", U"", DATE},
    {U"号", U"", DATE},
    {U"月", U"", DATE},
    {U"周岁", U"岁", AGE},
    {U"岁", U"", AGE},
    {U"公里", U"", LENGTH},
    {U"千米", U"", LENGTH},
    {U"厘米", U"", LENGTH},
    {U"毫米", U"", LENGTH},
    {U"微米", U"", LENGTH},
    {U"纳米", U"", LENGTH},
    {U"米", U"", LENGTH},
    {U"英寸", U"", LENGTH},
    {U"寸", U"", LENGTH},
    {U"尺", U"", LENGTH},
    {U"里", U"", LENGTH},
    {U"km", U"", LENGTH},
    {U"cm", U"", LENGTH},
    {U"mm", U"", LENGTH},
    {U"平方米", U"", AREA},
    {U"平方公里", U"", AREA},
    {U"平方千米", U"平方公里", AREA},
    {U"亩", U"", AREA},
    {U"公顷", U"", AREA},
    {U"立方米", U"", VOLUME},
    {U"毫升", U"", VOLUME},
    {U"升", U"", VOLUME},
    {U"石", U"", VOLUME},
    {U"斛", U"", VOLUME},
    {U"公斤", U"", WEIGHT},
    {U"千克", U"公斤", WEIGHT},
    {U"毫克", U"", WEIGHT},
    {U"克", U"", WEIGHT},
    {U"吨", U"", WEIGHT},
    {U"斤", U"", WEIGHT},
    {U"两", U"", WEIGHT},
    {U"kg", U"", WEIGHT},
    {U"千瓦时", U"", POWER},
    {U"千瓦", U"", POWER},
    {U"人次", U"", COUNT},
    {U"人", U"", COUNT},
    {U"倍", U"", COUNT},
    {U"成", U"", COUNT},
    {U"届", U"", COUNT},
    {U"级", U"", COUNT},
    {U"层", U"", COUNT},
    {U"楼", U"", COUNT},
    {U"页", U"", COUNT},
    {U"章", U"", COUNT},
    {U"节", U"", COUNT},
    {U"分", U"", COUNT},  // points of a score, or minutes of a clock
    {U"代", U"", COUNT},
}};

// The longest unit of `kinds` written at `pos` of `s`, or nullptr.
constexpr const unit_word* unit_word_at(std::u32string_view s, std::size_t pos,
                                        std::uint16_t kinds = 0xFFFF) {
  const unit_word* best = nullptr;
  if (pos > s.size()) return best;
  for (const unit_word& u : UNIT_WORDS)
    if ((u.kinds & kinds) && s.substr(pos, u.written.size()) == u.written &&
        (!best || u.written.size() > best->written.size()))
      best = &u;
  return best;
}

// True when `w` is a unit of `kinds` as written.
constexpr bool is_unit_word(std::u32string_view w, std::uint16_t kinds = 0xFFFF) {
  for (const unit_word& u : UNIT_WORDS)
    if ((u.kinds & kinds) && u.written == w) return true;
  return false;
}

// Measure words: what a number counts together with the noun after it
// (3个苹果, 5家公司).
inline constexpr std::u32string_view MEASURE_WORDS =
    U"个位名台辆只件头匹条张把块根支艘架套本份家所座次回趟部种项篇首场批间片株棵枚颗粒瓶杯碗盒"
    U"箱包袋群双对副门栋幢扇道笔顿封句段类款例起组队户处轮期点通";

// The signs a number carries: unit signs after it (25℃, 3‰, 90°, 5²) and
// currency signs before it ($100, ¥312.40).
inline constexpr std::u32string_view UNIT_SIGNS = U"°℃℉‰‱′″²³";
inline constexpr std::u32string_view CURRENCY_SIGNS = U"$¢£¥€￠￡￥";
// The half-width form a full-width currency sign compares as.
constexpr char32_t half_width_currency(char32_t c) {
  return c == U'￥' ? U'¥' : c == U'￡' ? U'£' : c == U'￠' ? U'¢' : c;
}

// The magnitudes written after a number: 18万, 1.5亿, 3千.
inline constexpr std::u32string_view MAGNITUDE_CHARS = U"万亿千百";

// The approximate tails after a number: 30多, 100余, 十来个, 二十几.
inline constexpr std::u32string_view APPROX_TAILS = U"多余来几";

// The words before a number that make it an approximation (近百人, 约3万,
// 将近一半). A lock that writes the source's exact value there writes it in
// place of the word: 近98人 holds neither text's fact.
inline constexpr std::array<std::u32string_view, 10> APPROX_WORDS = {
    U"将近", U"接近", U"大约", U"大概", U"约莫", U"差不多", U"几乎", U"约", U"近", U"逾"};

// The length of the approximation word that ends at `pos` of `s` (the
// longest), 0 for none.
constexpr std::size_t approx_word_before(std::u32string_view s, std::size_t pos) {
  std::size_t n = 0;
  for (std::u32string_view w : APPROX_WORDS)
    if (w.size() > n && w.size() <= pos && s.substr(pos - w.size(), w.size()) == w) n = w.size();
  return n;
}

// ---------------------------------------------------------------------------
// Words made of numerals that count nothing, and words in place of numbers
// ---------------------------------------------------------------------------

// Numeral runs that are ordinary words unless a unit or measure word makes
// them a count: 千万不要, 万一下雨, 十一假期, 一一道来, 略知一二, 气象万千.
inline constexpr std::array<std::u32string_view, 13> NUMERAL_WORDS = {
    U"十分", U"万分", U"千万", U"万一", U"一一", U"万万", U"千千",
    U"亿万", U"两两", U"一二", U"十一", U"万千", U"千千万万"};

// Vague words an engine writes in place of a number, with or without the
// number's unit after them (搭载不少的, 参加了不少次).
inline constexpr std::array<std::u32string_view, 8> VAGUE_NUMBER_WORDS = {
    U"不少", U"很多", U"许多", U"若干", U"一些", U"大量", U"好些", U"无数"};

// Numbers that name rather than count. A number names after a label word
// (A座1608, 房间号是1207, 邮编310012, 拨打110); the one-character labels
// name only after a word, never after a number (3号线 counts). The label
// may be followed by 是, 为 or a colon before the number.
inline constexpr std::array<std::u32string_view, 30> NAMING_LABELS = {
    U"编号", U"尾号", U"型号", U"房间号", U"门牌号", U"学号", U"工号", U"账号", U"卡号", U"车次",
    U"航班", U"端口", U"邮编", U"代码", U"号码", U"电话", U"手机", U"热线", U"分机", U"拨打",
    U"致电", U"密码", U"验证码", U"房间", U"座", U"室", U"号", U"线", U"路", U"栋"};
// Numbers that are names with the words beside them: brands, services and
// hotlines (一双361度的跑鞋, 在58同城上, 上12306买票), written as the digits and
// what must follow them (empty: nothing).
struct named_number {
  std::u32string_view digits, after;
};
inline constexpr std::array<named_number, 13> NAMED_NUMBERS = {{
    {U"361", U"度"}, {U"58", U"同城"}, {U"12306", U""}, {U"12315", U""}, {U"12345", U"热线"},
    {U"110", U"报警"}, {U"119", U"火警"}, {U"120", U"急救"}, {U"10086", U""}, {U"10010", U""},
    {U"95588", U""}, {U"618", U""}, {U"360", U"安全"}}};

// Words after a number that make it a count though they are no unit or
// measure word: a time word, a comparison, a joint with another number.
inline constexpr std::array<std::u32string_view, 30> COUNT_FOLLOWERS = {
    U"以上", U"以下", U"以内", U"以来", U"以后", U"以前", U"左右", U"上下", U"前", U"后",
    U"时", U"间", U"比", U"和", U"与", U"及", U"或", U"的倍数", U"强", U"出头",
    // measure words of actions and stops (3遍, 跑了2圈, 坐12站)
    U"遍", U"圈", U"步", U"声", U"下", U"站", U"口", U"眼", U"拳", U"之"};

// ---------------------------------------------------------------------------
// Ranges and times of day
// ---------------------------------------------------------------------------

// The words and the marks that join two numbers into a range (3到5天,
// 10%-15%, 3~5, 2020—2024).
inline constexpr std::u32string_view RANGE_WORDS = U"到至";
inline constexpr std::u32string_view RANGE_SIGNS = U"-~～–—－〜";
inline constexpr std::u32string_view RANGE_MARKS = U"到至-~～–—－〜";

// The parts of the day before a clock time, and those of them that are
// after noon (下午3点 is 15:00). The one-character 早 and 晚 (早8点, 晚8点,
// 昨晚8点) come after every longer part that ends with them (傍晚).
inline constexpr std::array<std::u32string_view, 16> DAY_PARTS = {
    U"上午", U"早上", U"早晨", U"清晨", U"凌晨", U"中午", U"下午", U"午后",
    U"傍晚", U"晚上", U"晚间", U"夜里", U"夜间", U"深夜", U"早",   U"晚"};
inline constexpr std::array<std::u32string_view, 9> AFTERNOON_PARTS = {
    U"下午", U"午后", U"傍晚", U"晚上", U"晚间", U"夜里", U"夜间", U"深夜", U"晚"};

// ---------------------------------------------------------------------------
// A step's own list, checked against the vocabulary
// ---------------------------------------------------------------------------

// The parts of the vocabulary a step's own list draws on.
enum vocabulary_part : std::uint8_t {
  UNIT_PART = 1 << 0,       // UNIT_WORDS as written, UNIT_SIGNS, CURRENCY_SIGNS
  MEASURE_PART = 1 << 1,    // MEASURE_WORDS
  MAGNITUDE_PART = 1 << 2,  // MAGNITUDE_CHARS
  FOLLOWER_PART = 1 << 3,   // COUNT_FOLLOWERS
  APPROX_PART = 1 << 4,     // APPROX_WORDS, APPROX_TAILS
  ANY_PART = 0x1F,
};

// True when `w` is a word of the `parts` of the vocabulary.
constexpr bool is_vocabulary_word(std::u32string_view w, std::uint8_t parts = ANY_PART) {
  const auto one_of = [w](std::u32string_view chars) {
    return w.size() == 1 && chars.find(w[0]) != std::u32string_view::npos;
  };
  const auto listed = [w](const auto& words) {
    for (std::u32string_view x : words)
      if (x == w) return true;
    return false;
  };
  return ((parts & UNIT_PART) &&
          (is_unit_word(w) || one_of(UNIT_SIGNS) || one_of(CURRENCY_SIGNS))) ||
         ((parts & MEASURE_PART) && one_of(MEASURE_WORDS)) ||
         ((parts & MAGNITUDE_PART) && one_of(MAGNITUDE_CHARS)) ||
         ((parts & FOLLOWER_PART) && listed(COUNT_FOLLOWERS)) ||
         ((parts & APPROX_PART) && (listed(APPROX_WORDS) || one_of(APPROX_TAILS)));
}

// True when every word of `words` is a word of the `parts` of the
// vocabulary or one of `own`: the words a step names beside the vocabulary,
// each with its reason where the step checks its list. `words` is a list of
// words or a string of one-character words (U"个位台"). A step that keeps a
// list of its own checks it next to the list, at compile time:
//   static_assert(text::of_vocabulary(UNITS, text::UNIT_PART | text::MEASURE_PART));
template <class Words, class Own = std::initializer_list<std::u32string_view>>
constexpr bool of_vocabulary(const Words& words, std::uint8_t parts = ANY_PART,
                             const Own& own = {}) {
  const auto known = [&](std::u32string_view w) {
    for (std::u32string_view o : own)
      if (o == w) return true;
    return is_vocabulary_word(w, parts);
  };
  if constexpr (std::is_convertible_v<const Words&, std::u32string_view>) {
    const std::u32string_view chars = words;
    for (std::size_t i = 0; i < chars.size(); ++i)
      if (!known(chars.substr(i, 1))) return false;
  } else {
    for (std::u32string_view w : words)
      if (!known(w)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sentence and clause marks, headings and list markers
// ---------------------------------------------------------------------------

// Sets of marks are joined from the marks below them: `marks_of` holds the
// marks of all its parts, each once, in the order they first come, and
// `marks_without` those of a set but the ones left out (text/sentences.h
// builds the cuts of the steps so).
namespace detail {

// The marks of a cut, each once, in the order of their first appearance.
struct mark_buffer {
  char32_t marks[48]{};
  std::size_t size = 0;
  constexpr bool holds(char32_t c) const {
    for (std::size_t i = 0; i < size; ++i)
      if (marks[i] == c) return true;
    return false;
  }
  constexpr void add(std::u32string_view part, std::u32string_view left_out = {}) {
    for (char32_t c : part)
      if (!holds(c) && left_out.find(c) == std::u32string_view::npos) marks[size++] = c;
  }
};

template <const std::u32string_view&... Parts>
struct mark_union {
  static constexpr mark_buffer buffer = [] {
    mark_buffer b;
    (b.add(Parts), ...);
    return b;
  }();
};

template <const std::u32string_view& Set, const std::u32string_view& LeftOut>
struct mark_difference {
  static constexpr mark_buffer buffer = [] {
    mark_buffer b;
    b.add(Set, LeftOut);
    return b;
  }();
};

}  // namespace detail

// The marks of all `Parts`, each once.
template <const std::u32string_view&... Parts>
inline constexpr std::u32string_view marks_of{detail::mark_union<Parts...>::buffer.marks,
                                              detail::mark_union<Parts...>::buffer.size};
// The marks of `Set` but those of `LeftOut`.
template <const std::u32string_view& Set, const std::u32string_view& LeftOut>
inline constexpr std::u32string_view marks_without{
    detail::mark_difference<Set, LeftOut>::buffer.marks,
    detail::mark_difference<Set, LeftOut>::buffer.size};

// The marks themselves, and the full-width marks that end a sentence.
inline constexpr std::u32string_view SENTENCE_ENDS = U"。！？";
inline constexpr std::u32string_view FULL_STOP = U"。";
inline constexpr std::u32string_view ASCII_ENDS = U"!?";  // the exclamation and question marks
inline constexpr std::u32string_view ASCII_POINT = U".";  // a full stop, or a decimal point
inline constexpr std::u32string_view ELLIPSIS = U"…";
inline constexpr std::u32string_view FULL_WIDTH_COMMA = U"，";
inline constexpr std::u32string_view ASCII_COMMA = U",";
inline constexpr std::u32string_view ENUMERATION_COMMA = U"、";
inline constexpr std::u32string_view FULL_WIDTH_SEMICOLON = U"；";
inline constexpr std::u32string_view ASCII_SEMICOLON = U";";
inline constexpr std::u32string_view FULL_WIDTH_COLON = U"：";
inline constexpr std::u32string_view ASCII_COLON = U":";
inline constexpr std::u32string_view LINE_BREAK = U"\n";
inline constexpr std::u32string_view CARRIAGE_RETURN = U"\r";
inline constexpr std::u32string_view ASCII_SPACE = U" ";
// Marks that may trail a sentence as a flourish (好的～).
inline constexpr std::u32string_view TILDES = U"～~";
inline constexpr std::u32string_view ASCII_TILDE = U"~";
// The closing marks one by one: a double quotation's, a single one's, the
// corner brackets', the round brackets', a title's, the lenticular bracket's
// (【…】) and the ASCII quotation marks.
inline constexpr std::u32string_view CLOSING_QUOTE = U"”";
inline constexpr std::u32string_view CLOSING_SINGLE_QUOTE = U"’";
inline constexpr std::u32string_view CORNER_CLOSES = U"」』";
inline constexpr std::u32string_view BRACKET_CLOSES = U"）)";
inline constexpr std::u32string_view TITLE_CLOSE = U"》";
inline constexpr std::u32string_view LENTICULAR_CLOSE = U"】";
inline constexpr std::u32string_view BRACKET_OPENS = U"（(";
inline constexpr std::u32string_view ASCII_QUOTE = U"\"";
inline constexpr std::u32string_view ASCII_QUOTES = U"\"'";

// ... with the ellipsis: what a sentence of a paragraph may end in.
inline constexpr std::u32string_view SENTENCE_ENDS_ELLIPSIS = marks_of<SENTENCE_ENDS, ELLIPSIS>;
// Where a text is cut into sentences: the ends and the semicolon.
inline constexpr std::u32string_view SENTENCE_MARKS = marks_of<SENTENCE_ENDS, FULL_WIDTH_SEMICOLON>;
// ... with their ASCII forms, for text that mixes them.
inline constexpr std::u32string_view SENTENCE_MARKS_ASCII =
    marks_of<SENTENCE_MARKS, ASCII_ENDS, ASCII_SEMICOLON>;
// The marks that end a clause inside a sentence or the sentence itself.
inline constexpr std::u32string_view CLAUSE_MARKS =
    marks_of<FULL_WIDTH_COMMA, ASCII_COMMA, FULL_WIDTH_SEMICOLON, ASCII_SEMICOLON, SENTENCE_ENDS,
             ASCII_ENDS>;
// The commas and the semicolon: a text holding none is a single clause.
inline constexpr std::u32string_view COMMA_MARKS =
    marks_of<FULL_WIDTH_COMMA, ASCII_COMMA, ENUMERATION_COMMA, FULL_WIDTH_SEMICOLON>;
// Marks that close a quotation or a bracket after a sentence's end.
inline constexpr std::u32string_view CLOSING_MARKS =
    marks_of<CLOSING_QUOTE, CLOSING_SINGLE_QUOTE, CORNER_CLOSES, BRACKET_CLOSES, TITLE_CLOSE,
             ASCII_QUOTES>;

// The shapes that open a heading or a numbered line, as pattern text for
// the patterns built on them: a chapter (第三章, 第12节) and a number with
// its mark (一、 1. （2） 3）).
inline constexpr std::u32string_view CHAPTER_SHAPE = U"第[0-9一二三四五六七八九十百千]+[章节回讲篇卷部]";
inline constexpr std::u32string_view NUMBERED_SHAPE = U"[（(]?[一二三四五六七八九十0-9]+[、.)．）]";

// A heading line in Markdown opens with one to six of these.
inline constexpr char32_t HEADING_MARK = U'#';
inline constexpr std::size_t MAX_HEADING_MARKS = 6;
// The bullets a list item opens with (before a space).
inline constexpr std::u32string_view BULLET_MARKS = U"-*+•·▪●○◆■□–";
// The bullets of a Markdown list.
inline constexpr std::u32string_view MARKDOWN_BULLETS = U"-*+•";

}  // namespace scriv::text
