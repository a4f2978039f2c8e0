// The sentence and clause cuts: where each kind of step cuts a text into
// sentences or clauses, or tests how a piece ends. Each cut is built from the
// marks of text/vocab.h and says why it holds the marks it holds; two cuts
// that differ by a mark differ for the reason their comments give, so a step
// that needs a new cut adds one here instead of writing a set of its own.
//
// Read-only constants and one pure function: no state, safe from any number
// of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "text/vocab.h"

namespace scriv::text {

// The pattern text of a class of `marks` ([。！？]), or with `but` of every
// other character ([^。！？]). The marks of this file need no escape there.
inline std::u32string mark_class(std::u32string_view marks, bool but = false) {
  return (but ? U"[^" : U"[") + std::u32string(marks) + U"]";
}

// ---------------------------------------------------------------------------
// Sentences
// ---------------------------------------------------------------------------

// The sentences a reader sees in an answer, which the coverage test holds
// one by one against the source's: an end of either width, the full-width
// semicolon, the ellipsis a sentence trails off with, and a line of its own.
inline constexpr std::u32string_view READ_SENTENCE_CUT =
    marks_of<SENTENCE_MARKS, ASCII_ENDS, ELLIPSIS, LINE_BREAK>;
// What closes what a sentence end stands inside (“好。”, （见下。）), so it
// stays with that sentence. The ASCII quotation marks are left out: they
// open as often as they close.
inline constexpr std::u32string_view CLOSES_AFTER_END = marks_without<CLOSING_MARKS, ASCII_QUOTES>;

// The sentences of the number restoration's correspondence test (which
// source sentence a rewrite sentence stands for): an end of either width,
// the full-width semicolon and a line. A sentence that trails off (……)
// goes on.
inline constexpr std::u32string_view NUMBER_SENTENCE_CUT =
    marks_of<SENTENCE_MARKS, ASCII_ENDS, LINE_BREAK>;

// The sentences of a text as the guard cuts an edit into hunks: after a
// full-width sentence mark or at a line end. The answer audit cuts its
// pieces so too when it looks for two values that changed places.
inline constexpr std::u32string_view SENTENCE_LINE_CUT = marks_of<SENTENCE_MARKS, LINE_BREAK>;
// ... and the audit's clauses, tried first: the full-width comma as well.
inline constexpr std::u32string_view AUDIT_CLAUSE_CUT =
    marks_of<FULL_WIDTH_COMMA, SENTENCE_MARKS, LINE_BREAK>;
// The sentences the counterpart test compares with the source's: after a
// sentence mark of either width, the ASCII semicolon too, or at a line end
// of any kind.
inline constexpr std::u32string_view COUNTERPART_SENTENCE_CUT =
    marks_of<SENTENCE_MARKS_ASCII, LINE_BREAK, CARRIAGE_RETURN>;

// Where the last sentence of an answer starts, for a closing wrapper
// (希望对你有帮助！): after an end of either width or a line break. A
// semicolon or an ellipsis goes on inside the wrapper.
inline constexpr std::u32string_view CLOSING_SENTENCE_CUT =
    marks_of<SENTENCE_ENDS, ASCII_ENDS, LINE_BREAK>;
// The marks after the last sentence's words, stepped over before its start
// is looked for: its ends, a flourish (～) and an ellipsis.
inline constexpr std::u32string_view CLOSING_SENTENCE_TAIL =
    marks_of<SENTENCE_ENDS, ASCII_ENDS, TILDES, ELLIPSIS>;
// An opening that announces the answer ends at a colon (以下是改写后的内容：),
// a sentence end of either width or a line.
inline constexpr std::u32string_view OPENING_CLAUSE_CUT =
    marks_of<FULL_WIDTH_COLON, ASCII_COLON, SENTENCE_ENDS, ASCII_ENDS, LINE_BREAK>;

// A draft line ending in one of these ends a sentence, and so is no line of
// its own (a title, a list item): an end of either width, the ellipsis, or
// a quotation or corner bracket closed after the end (他说：“好。”).
inline constexpr std::u32string_view DRAFT_LINE_ENDS =
    marks_of<SENTENCE_ENDS_ELLIPSIS, ASCII_ENDS, CLOSING_QUOTE, ASCII_QUOTE, CORNER_CLOSES>;
// The output checks take a text that ends in none of these for one the
// engine broke off (`is_truncated`): a full-width end, the ellipsis or a
// closed quotation.
inline constexpr std::u32string_view FINISHED_TEXT_ENDS =
    marks_of<SENTENCE_ENDS_ELLIPSIS, ASCII_QUOTE, CLOSING_QUOTE>;
// A paragraph that ends in one of these needs no closing full stop: a
// sentence end, a semicolon of either width (a list item), a closing
// quotation mark or bracket (the title's and the lenticular one too).
inline constexpr std::u32string_view CLOSED_PARAGRAPH_ENDS =
    marks_of<SENTENCE_ENDS_ELLIPSIS, ASCII_QUOTE, CLOSING_QUOTE, FULL_WIDTH_SEMICOLON,
             ASCII_SEMICOLON, CLOSING_SINGLE_QUOTE, CORNER_CLOSES, BRACKET_CLOSES, LENTICULAR_CLOSE,
             TITLE_CLOSE>;
// What ends a sentence of the writer's own paragraph, the ASCII marks and
// the ASCII full stop included: a source that ends in none of them is a
// title or a line the writer left open, and its rewrite gets no full stop.
inline constexpr std::u32string_view WRITER_SENTENCE_ENDS =
    marks_of<SENTENCE_ENDS_ELLIPSIS, ASCII_ENDS, ASCII_POINT>;
// The first line of an opening that ends in one of these is a sentence the
// light rewrite may put an opener before: a full-width sentence mark, the
// ellipsis, or a quotation or corner bracket closed after it.
inline constexpr std::u32string_view OPENING_LINE_ENDS =
    marks_of<SENTENCE_MARKS, ELLIPSIS, CLOSING_QUOTE, CORNER_CLOSES>;
// A text the light rewrite closes needs no full stop when, its own full stops
// taken off, it ends in one of these: the same marks without 。.
inline constexpr std::u32string_view CLOSED_TEXT_ENDS = marks_without<OPENING_LINE_ENDS, FULL_STOP>;

// ---------------------------------------------------------------------------
// Clauses
// ---------------------------------------------------------------------------

// An opening's greeting (致…：) or dateline (据…报道, 北京3月5日电) names its
// addressee, its source or its place within one clause: no full-width comma,
// sentence end or line break.
inline constexpr std::u32string_view OPENING_NAME_CUT =
    marks_of<FULL_WIDTH_COMMA, SENTENCE_ENDS, LINE_BREAK>;

// The clauses of one sentence: cut after a comma of either width (a long
// paragraph of one sentence is cut so into pieces).
inline constexpr std::u32string_view COMMA_CUT = marks_of<FULL_WIDTH_COMMA, ASCII_COMMA>;
// The clauses of a text: cut after every full-width sentence mark and after
// a comma. A paragraph's pieces end where they were cut, so these marks are
// what they trail with, taken off where they are joined.
inline constexpr std::u32string_view CLAUSE_CUT = marks_of<SENTENCE_MARKS, COMMA_CUT>;
// A phrase that must stand at a clause end (增加 becomes 增多 there) stands
// before one of these: the clause cut and the enumeration comma.
inline constexpr std::u32string_view PHRASE_CLAUSE_ENDS = marks_of<CLAUSE_CUT, ENUMERATION_COMMA>;
// A label ends at a colon before the first clause ends (通知：…); the first
// clause ends at the clause cut or a line.
inline constexpr std::u32string_view LABEL_CLAUSE_ENDS = marks_of<CLAUSE_CUT, LINE_BREAK>;
// Where the noun after a historical unit ends: a clause mark of either width,
// the enumeration comma, an ASCII full stop or a space.
inline constexpr std::u32string_view UNIT_NOUN_STOPS =
    marks_of<CLAUSE_CUT, ENUMERATION_COMMA, ASCII_POINT, ASCII_SPACE>;
// Where a name's phrase ends: a clause mark, and the enumeration comma and
// the colon as well (北京大学、清华大学；校长：…).
inline constexpr std::u32string_view NAME_PHRASE_CUT =
    marks_of<CLAUSE_MARKS, ENUMERATION_COMMA, FULL_WIDTH_COLON, ASCII_COLON>;
// A leader word (首先，…) is parted from its clause by a comma of
// either width, the enumeration comma or a space.
inline constexpr std::u32string_view LEADER_CUT =
    marks_of<FULL_WIDTH_COMMA, ASCII_COMMA, ENUMERATION_COMMA, ASCII_SPACE>;
// A number followed by the end of its clause counts something (共12。): a
// clause or sentence mark, a closing mark, the enumeration comma, a colon,
// an opening bracket or a line.
inline constexpr std::u32string_view COUNT_CLAUSE_ENDS =
    marks_of<CLAUSE_MARKS, SENTENCE_ENDS_ELLIPSIS, CLOSING_MARKS, ENUMERATION_COMMA, FULL_WIDTH_COLON,
             ASCII_COLON, BRACKET_OPENS, LINE_BREAK>;
// The marks a stripped prefix leaves before the text goes on (……，).
inline constexpr std::u32string_view PREFIX_TRAIL =
    marks_of<FULL_WIDTH_COMMA, FULL_STOP, ENUMERATION_COMMA, ASCII_COMMA, ASCII_SPACE>;

// The clause before a number, read back from it for the words that place
// the number: it ends at every full-width mark of a clause or a sentence,
// the colon and the enumeration comma among them, at the ASCII comma,
// semicolon and colon, and at a line. ASCII ! and ? are not among them.
inline constexpr std::u32string_view CLAUSE_BEFORE_NUMBER_CUT =
    marks_of<FULL_WIDTH_COMMA, SENTENCE_MARKS, FULL_WIDTH_COLON, ENUMERATION_COMMA, ASCII_COMMA,
             ASCII_SEMICOLON, ASCII_COLON, LINE_BREAK>;
// The number restoration's clauses of a sentence: after a comma, a
// semicolon or a colon, of either width.
inline constexpr std::u32string_view NUMBER_CLAUSE_CUT =
    marks_of<FULL_WIDTH_COMMA, ASCII_COMMA, FULL_WIDTH_SEMICOLON, ASCII_SEMICOLON, FULL_WIDTH_COLON,
             ASCII_COLON>;
// The marks taken off a piece's end before its words are compared: a clause
// ending in ， would look like every other such clause.
inline constexpr std::u32string_view NUMBER_PIECE_TAIL =
    marks_of<NUMBER_CLAUSE_CUT, SENTENCE_ENDS, ASCII_ENDS>;

// The marks a piece inside a paragraph may end with: the next piece goes on
// from there (a clause or sentence mark, a colon, an ellipsis, a closed
// quotation).
inline constexpr std::u32string_view PIECE_ENDS =
    marks_of<SENTENCE_MARKS, FULL_WIDTH_COMMA, ASCII_COMMA, ENUMERATION_COMMA, FULL_WIDTH_COLON,
             ELLIPSIS, ASCII_QUOTE, CLOSING_QUOTE>;

// Looking back from a range's tilde for the number before it, its unit ends
// at a clause mark, a point or another tilde.
inline constexpr std::u32string_view RANGE_UNIT_STOPS =
    marks_of<FULL_WIDTH_COMMA, FULL_STOP, FULL_WIDTH_SEMICOLON, ENUMERATION_COMMA, ASCII_COMMA,
             ASCII_POINT, ASCII_SEMICOLON, ASCII_TILDE>;

}  // namespace scriv::text
