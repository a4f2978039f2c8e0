#!/usr/bin/env python3
"""Regenerates tests/text/data/matcher_vectors.jsonl, the reference results of
Python's difflib.SequenceMatcher(None, a, b, autojunk) that the C++ matcher
must reproduce exactly.

Run with any python3 (standard library only):
    python3 tests/text/gen_matcher_vectors.py

One JSON object per line: {"a": text, "b": text, "on": result, "off": result}
where "on" is autojunk=True and "off" autojunk=False ("off" is left out when
it equals "on"), and a result is
[ratio as float.hex(), matching blocks flat [a, b, size, a, b, size, ...],
 opcodes flat [tag, i1, i2, j1, j2, tag, ...]] with the tag's first letter
("e", "r", "d", "i"). "ranges" holds find_longest_match probes on random
sub-ranges with autojunk on, flat [alo, ahi, blo, bhi, i, j, size, ...]. The seed is fixed, so the same Python gives the same
file.
"""

import difflib
import json
import os
import random

SEED = 20240501
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "matcher_vectors.jsonl")

CHINESE = "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严"
ASCII = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
DIGITS = "0123456789"
PUNCT = "，。、；：？！“”‘’（）《》—…·,.;:?!()[]- \n%"
WORDS = ["我们", "研究", "数据", "显示", "公司", "增长", "百分之", "同比", "市场", "用户", "产品", "发展",
         "技术", "提升", "然而", "因此", "此外", "首先", "其次", "最后", "总之", "报告", "指出", "万元",
         "亿元", "平台", "服务", "经济", "社会", "教育", "学生", "老师", "城市", "人口", "政策", "影响",
         "GDP", "AI", "2023年", "第一季度", "约", "达到", "超过", "以及", "并且", "不仅", "而且", "的", "了",
         "在", "是", "和", "与", "对", "将", "从", "中", "为"]
SENTENCE_ENDS = ["。", "！", "？", "；", "。"]


def rnd_text(rng, n, alphabet):
    return "".join(rng.choice(alphabet) for _ in range(n))


def mixed_alphabet(rng):
    parts = [CHINESE[: rng.randint(5, len(CHINESE))], ASCII[: rng.randint(2, 52)], DIGITS, PUNCT]
    rng.shuffle(parts)
    return "".join(parts[: rng.randint(1, 4)])


def number(rng):
    kind = rng.randint(0, 3)
    if kind == 0:
        return str(rng.randint(0, 99999))
    if kind == 1:
        return "%d.%d%%" % (rng.randint(0, 99), rng.randint(0, 9))
    if kind == 2:
        return "%d-%d" % (rng.randint(1, 50), rng.randint(51, 200))
    return "%d年%d月" % (rng.randint(1990, 2030), rng.randint(1, 12))


def paragraph(rng, n_chars):
    out = []
    size = 0
    while size < n_chars:
        sentence = []
        for _ in range(rng.randint(4, 14)):
            sentence.append(number(rng) if rng.random() < 0.12 else rng.choice(WORDS))
            if rng.random() < 0.15:
                sentence.append("，")
        sentence.append(rng.choice(SENTENCE_ENDS))
        s = "".join(sentence)
        out.append(s)
        size += len(s)
    return "".join(out)[:n_chars]


def mutate(rng, text, alphabet, rate):
    """A rewrite of `text`: random deletions, insertions, replacements and
    swapped chunks, so the pair shares runs of every length."""
    chars = list(text)
    out = []
    i = 0
    while i < len(chars):
        r = rng.random()
        if r < rate / 3:
            i += rng.randint(1, 4)  # delete
        elif r < 2 * rate / 3:
            out.append(rnd_text(rng, rng.randint(1, 4), alphabet))  # insert
        elif r < rate:
            out.append(rnd_text(rng, 1, alphabet))  # replace
            i += 1
        else:
            out.append(chars[i])
            i += 1
    s = "".join(out)
    if len(s) > 20 and rng.random() < 0.3:
        cut1 = rng.randint(0, len(s) // 2)
        cut2 = rng.randint(len(s) // 2, len(s))
        s = s[cut2:] + s[cut1:cut2] + s[:cut1]
    return s


def fit(rng, text, n, alphabet):
    while len(text) < n:
        text += rnd_text(rng, n - len(text), alphabet)
    return text[:n]


def frequent_text(rng, n):
    """A text of exactly n characters in which some characters are frequent
    enough to be popular once n reaches 200 (more than n // 100 + 1 times)."""
    common = "的，。了是在1 "
    base = []
    for _ in range(n):
        base.append(rng.choice(common) if rng.random() < 0.35 else rng.choice(CHINESE[:120] + DIGITS))
    return "".join(base)


def result(a, b, autojunk):
    m = difflib.SequenceMatcher(None, a, b, autojunk)
    blocks = [v for block in m.get_matching_blocks() for v in block]
    ops = []
    for tag, i1, i2, j1, j2 in m.get_opcodes():
        ops += [tag[0], i1, i2, j1, j2]
    return [m.ratio().hex(), blocks, ops]


def pairs(rng):
    # Empty texts.
    yield "", ""
    yield "", "降AI改写"
    yield "降AI改写", ""
    yield "", frequent_text(rng, 250)
    yield frequent_text(rng, 250), ""
    # Short random mixes of Chinese, ASCII, digits and punctuation.
    for _ in range(1200):
        alphabet = mixed_alphabet(rng)
        a = rnd_text(rng, rng.randint(0, 60), alphabet)
        if rng.random() < 0.7:
            b = mutate(rng, a, alphabet, rng.choice([0.05, 0.2, 0.5]))
        else:
            b = rnd_text(rng, rng.randint(0, 60), alphabet)
        yield a, b
    # Tiny alphabets stress the tie-breaking between equally long matches.
    for _ in range(300):
        alphabet = rng.choice(["ab", "abc", "的了", "01", "a的1"])
        a = rnd_text(rng, rng.randint(0, 40), alphabet)
        b = rnd_text(rng, rng.randint(0, 40), alphabet)
        yield a, b
    # Paragraph-like texts and rewrites of them.
    for _ in range(700):
        a = paragraph(rng, rng.randint(40, 320))
        alphabet = CHINESE[:200] + PUNCT + DIGITS
        b = mutate(rng, a, alphabet, rng.choice([0.02, 0.1, 0.3]))
        if rng.random() < 0.5:
            a, b = b, a
        yield a, b
    # Second texts of 199, 200 and 201 characters around the popular rule.
    for _ in range(250):
        n = rng.choice([199, 200, 201])
        b = frequent_text(rng, n)
        if rng.random() < 0.5:
            a = mutate(rng, b, "的，。了是在1 " + CHINESE[:120], rng.choice([0.05, 0.2]))
        else:
            a = frequent_text(rng, rng.randint(150, 260))
        yield a, b
        yield b, fit(rng, mutate(rng, b, "的，。了是", 0.1), n, "的，。")
    # Structured pairs: identical, reversed, periodic and block-moved texts,
    # where runs are long and many equally long candidates compete.
    for n in (1, 50, 199, 200, 450):
        t = paragraph(rng, n)
        yield t, t
        yield t, t[::-1]
        yield t[: n // 2], t
        yield t[n // 3:] + t[: n // 3], t
    for period in ("ab", "的了是", "abcab", "1，"):
        for n in (30, 199, 200, 401):
            t = (period * n)[:n]
            yield t, (period * (n + 3))[1 : n + 2]
            yield t[: n // 2] + "中" + t[n // 2 :], t
    # A few article-sized pairs (larger popularity thresholds).
    for _ in range(12):
        a = "\n\n".join(paragraph(rng, rng.randint(150, 400)) for _ in range(rng.randint(3, 6)))
        b = mutate(rng, a, CHINESE[:200] + PUNCT, 0.08)
        yield a, b


def main():
    rng = random.Random(SEED)
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    count = 0
    with open(OUT, "w", encoding="utf-8", newline="\n") as f:
        for a, b in pairs(rng):
            record = {"a": a, "b": b, "on": result(a, b, True)}
            m = difflib.SequenceMatcher(None, a, b, True)
            probes = []
            for _ in range(2):
                alo = rng.randint(0, len(a))
                ahi = rng.randint(alo, len(a))
                blo = rng.randint(0, len(b))
                bhi = rng.randint(blo, len(b))
                probes += [alo, ahi, blo, bhi] + list(m.find_longest_match(alo, ahi, blo, bhi))
            record["ranges"] = probes
            off = result(a, b, False)
            if off != record["on"]:
                record["off"] = off
            f.write(json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n")
            count += 1
    print("wrote %d pairs to %s" % (count, OUT))


if __name__ == "__main__":
    main()
