#!/usr/bin/env python3
"""Regenerates tests/text/regex_cases.inc: what Python's `re` gives for a
table of patterns and subjects. The regex wrapper must give the same.

Python is needed only to regenerate the table, never to run the tests.
Usage: python3 tests/text/gen_regex_cases.py
"""
import os
import re

SPACES = "".join(chr(c) for c in list(range(0x09, 0x0E)) + list(range(0x1C, 0x21)) +
                 [0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B)) +
                 [0x2028, 0x2029, 0x202F, 0x205F, 0x3000])
assert len(SPACES) == 29
NEAR = "\u180e\u200b\ufeff"
MIX = "a" + SPACES + "b" + NEAR + "c"

FLAGS = {"": 0, "i": re.I, "m": re.M, "s": re.S, "x": re.X}

# (operation, pattern, flags, subject, argument)
#   findall: argument unused; sub: template, count; split: maxsplit;
#   spans: "start,end" of every finditer match with its groups (-1 unmatched);
#   search / match / fullmatch: spans of the one match or nothing.
CASES = [
    # White space is exactly the 29-point set, in and out of classes.
    ("findall", r"\s", "", MIX, None),
    ("findall", r"\S", "", MIX, None),
    ("findall", r"[\s]", "", MIX, None),
    ("findall", r"[^\s]", "", MIX, None),
    ("findall", r"[\S]", "", MIX, None),
    ("findall", r"[^\S]", "", MIX, None),
    ("findall", r"[^\S\n\u3000]+", "", MIX, None),
    ("findall", r"[b\S]+", "", " b c\u3000d", None),
    ("sub", r"\s+", "", "甲 乙\u3000丙\u200b丁\ufeff戊\t\n己", ("_", 0)),
    ("sub", r"\s", "i", "A\u00a0B", ("_", 0)),
    ("findall", r"[\S]+", "i", "Ab C\u3000d\u2000k", None),
    # Escaped backslashes are not white-space classes.
    ("findall", r"\\s", "", "a\\sb s", None),
    ("findall", r"[\\s]+", "", "a\\ss b", None),
    ("findall", r"\\\s", "", "\\ \\s", None),
    # Digits: every Unicode decimal digit, explicit ranges stay ASCII.
    ("findall", r"\d+", "", "１２３元，45.6亿，٣٤，²③", None),
    ("findall", r"[0-9]+", "", "１２３元45", None),
    ("findall", r"\d+(?:\.\d+)?", "", "增长１２.５%，3.14和7.", None),
    ("findall", r"[^\d]+", "", "a1b２c", None),
    # Look-behind splits keep empty pieces.
    ("split", r"(?<=[。！？])", "", "甲。乙！？丙", 0),
    ("split", r"(?<=[。！？])", "", "甲。乙！", 0),
    ("split", r"(?<=[。！？])", "", "", 0),
    ("split", r"(?<=，)|(?<=。)", "", "一，二。", 0),
    ("split", r"(?<=[。])", "", "甲。乙。丙。", 1),
    # Empty matches as in Python 3.7+.
    ("sub", r"x*", "", "abc", ("-", 0)),
    ("sub", r"x*", "", "abxd", ("-", 0)),
    ("sub", r"x*", "", "", ("-", 0)),
    ("sub", r"x*", "", "abc", ("-", 2)),
    ("split", r"x*", "", "axbc", 0),
    ("split", r"\b", "", "a b", 0),
    ("spans", r"", "", "ab", None),
    ("spans", r"a|", "", "bab", None),
    ("findall", r"(?:)", "", "甲乙", None),
    # $ matches at the end and before a final newline; \Z only at the end.
    ("sub", r"$", "", "a\nb\n", ("#", 0)),
    ("sub", r"$", "m", "a\nb\n", ("#", 0)),
    ("sub", r"^", "m", "a\nb\n", (">", 0)),
    ("search", r"b$", "", "ab\n", None),
    ("search", r"b$", "", "ab\n\n", None),
    ("search", r"b\Z", "", "ab\n", None),
    ("search", r"b\Z", "", "ab", None),
    ("search", r"\Aa", "", "ba", None),
    # "." stops at "\n" unless DOTALL.
    ("findall", r"a.b", "", "a\nb a b", None),
    ("findall", r"a.b", "s", "a\nb a b", None),
    ("findall", r"a.b", "", "a\rb a\u2028b", None),
    # Groups, names, back-references, non-greedy, look-around.
    ("spans", r"(?P<y>\d{4})年(?P<m>\d{1,2})?月?", "", "2024年3月，1999年", None),
    ("findall", r"(?P<x>\w)(?P=x)", "", "aabbcd甲甲", None),
    ("findall", r"<.+?>", "", "<a><b>", None),
    ("findall", r"(?<![0-9])\d{2}(?![0-9])", "", "1 22 333 44", None),
    ("split", r"(,)|(;)", "", "a,b;c", 0),
    ("split", r"[,，]", "", "a,b，c,", 2),
    ("findall", r"(a)(b)?", "", "ab a", None),
    # Templates.
    ("sub", r"(\d+)(元)", "", "价格100元和２元", (r"\2\1", 0)),
    ("sub", r"(\d+)", "", "a1b22", (r"<\g<1>>", 0)),
    ("sub", r"(?P<n>\d+)", "", "a1b22", (r"[\g<n>]\n", 0)),
    ("sub", r"(a)|(b)", "", "ab", (r"[\1|\2]", 0)),
    ("sub", r"a", "", "aa", (r"\\\t\.", 0)),
    ("sub", r"(a)", "", "a", (r"\g<0>\g<1>\011", 0)),
    ("sub", r"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "", "abcdefghijk", (r"\11\10\1", 0)),
    ("sub", r"a", "", "a", (r"\101", 0)),
    # Pattern syntax of the Python dialect.
    ("findall", r"[\u4e00-\u9fff]+", "", "abc中文ef〇字", None),
    ("findall", r"\U0001F600+", "", "x😀😀y", None),
    ("findall", r"a{,2}", "", "aaab", None),
    ("findall", r"a{2,}", "", "aaab a", None),
    ("findall", r"x{", "", "x{y", None),
    ("findall", r"[]a]+", "", "]a]b", None),
    ("findall", r"[^]a]+", "", "]a]bc", None),
    ("findall", r"[[:]+", "", "a[:b", None),
    ("findall", r"""(?x) \d+   # digits [not a class
                    \s* 元""", "", "12 元 3元", None),
    ("findall", r"""\d+ [ ]? 元  # a space in a class counts""", "x", "12 元 3元", None),
    ("findall", r"A(?#comment [x)B", "", "AB", None),
    ("findall", "(?i)a # [x\n b", "x", "AB ab", None),
    ("findall", r"(?u)\w+", "", "中 b", None),
    ("findall", r"甲", "i", "甲乙", None),
    ("findall", r"abc", "i", "ABC abc AbC", None),
    ("findall", r"\w+", "", "中文abc_1 ２x", None),
    ("findall", r"\b\w", "", "甲乙 丙,丁", None),
    # Anchored forms.
    ("match", r"\d+", "", "12ab", None),
    ("match", r"\d+", "", "ab12", None),
    ("fullmatch", r"\d+", "", "12", None),
    ("fullmatch", r"\d+", "", "12\n", None),
    ("fullmatch", r"a|ab", "", "ab", None),
    ("fullmatch", r"a*?", "", "aaa", None),
    ("fullmatch", r"[（(]?[一二三四五六七八九十0-9]+[、.)．）]\S{0,6}$", "", "（一）总则", None),
    ("fullmatch", r"[（(]?[一二三四五六七八九十0-9]+[、.)．）]\S{0,6}$", "", "一、总则 说明", None),
]


def lit(s):
    out = []
    for ch in s:
        c = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif 0x20 <= c < 0x7F:
            out.append(ch)
        elif 0x4E00 <= c <= 0x9FFF or 0x3001 <= c <= 0x303F or 0xFF01 <= c <= 0xFF5E:
            out.append(ch)
        else:
            out.append("\\U%08X" % c)
    return 'U"' + "".join(out) + '"'


def spans_of(m):
    items = []
    for g in range(m.re.groups + 1):
        a, b = m.span(g)
        items.append(f"{a},{b}")
    return " ".join(items)


def run(op, pat, flags, subj, arg):
    f = 0
    for ch in flags:
        f |= FLAGS[ch]
    r = re.compile(pat, f)
    if op == "findall":
        return [x if isinstance(x, str) else x[0] for x in r.findall(subj)] if r.groups <= 1 else \
            [m.group(0) for m in r.finditer(subj)]
    if op == "sub":
        return [r.sub(arg[0], subj, count=arg[1])]
    if op == "split":
        return [x if x is not None else "" for x in r.split(subj, maxsplit=arg)]
    if op == "spans":
        return [spans_of(m) for m in r.finditer(subj)]
    m = getattr(r, op)(subj)
    return [spans_of(m)] if m else []


def main():
    lines = ["// Generated by tests/text/gen_regex_cases.py from Python's re; do not edit.",
             "// {op, pattern, flags, subject, template, number, expected}"]
    for op, pat, flags, subj, arg in CASES:
        expected = run(op, pat, flags, subj, arg)
        templ = arg[0] if op == "sub" else ""
        number = arg[1] if op == "sub" else (arg if op == "split" else 0)
        exp = ", ".join(lit(x) for x in expected)
        lines.append(f'{{"{op}", {lit(pat)}, "{flags}", {lit(subj)}, {lit(templ)}, {number}, {{{exp}}}}},')
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "regex_cases.inc")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
