#include "fidelity/lock_internal.h"

#include <algorithm>
#include <string>
#include <vector>

#include "facts/facts.h"
#include "text/regex.h"

namespace scriv::fidelity::detail {

namespace {

// Per position in `starts`, the key of the number fact that holds it; empty
// where none does, and for every further position inside one fact (the 30
// of 15:30 is part of the clock time that its 15 carries).
std::vector<std::u32string> keys_at(std::u32string_view text,
                                    const std::vector<std::size_t>& starts) {
  const facts::fact_sheet sheet = facts::read_facts(text);
  std::vector<std::u32string> out(starts.size());
  std::size_t f = 0;
  const facts::fact* last = nullptr;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    while (f < sheet.facts.size() && sheet.facts[f].end <= starts[i]) ++f;
    for (std::size_t g = f; g < sheet.facts.size() && sheet.facts[g].start <= starts[i]; ++g) {
      const facts::fact& x = sheet.facts[g];
      if (x.what != facts::fact::kind::number || starts[i] >= x.end) continue;
      if (&x != last) out[i] = x.key;
      last = &x;
      break;
    }
  }
  return out;
}

// The value of a fact: the first run of digits and marks of its key.
std::u32string_view value_of(std::u32string_view key) {
  constexpr std::u32string_view VALUE = U"-0123456789.:/";
  std::size_t a = 0;
  while (a < key.size() && VALUE.find(key[a]) == std::u32string_view::npos) ++a;
  std::size_t b = a;
  while (b < key.size() && VALUE.find(key[b]) != std::u32string_view::npos) ++b;
  return key.substr(a, b - a);
}

// What a fact counts: its key without the value (2个儿 gives 个儿, 180厘米
// gives 厘米, 第3名 gives 第名).
std::u32string counted(std::u32string_view key) {
  const std::u32string_view value = value_of(key);
  const std::size_t a = static_cast<std::size_t>(value.data() - key.data());
  return std::u32string(key.substr(0, a)) + std::u32string(key.substr(a + value.size()));
}

}  // namespace

std::vector<std::size_t> partners_by_fact(std::u32string_view orig, std::u32string_view rewrite,
                                          const std::vector<std::size_t>& orig_starts,
                                          const std::vector<std::size_t>& rewrite_starts,
                                          const std::vector<std::size_t>& base) {
  const std::vector<std::u32string> ok = keys_at(orig, orig_starts);
  const std::vector<std::u32string> nk = keys_at(rewrite, rewrite_starts);
  const std::size_t n = nk.size(), m = ok.size();
  std::vector<std::size_t> out(n, npos);
  std::vector<bool> taken(m, false), done(n, false);
  auto take = [&](std::size_t i, std::size_t k) {
    out[i] = k;
    taken[k] = true;
    done[i] = true;
  };
  auto base_of = [&](std::size_t i) { return i < base.size() && base[i] < m ? base[i] : npos; };
  std::vector<std::u32string> oc(m), nc(n);
  for (std::size_t k = 0; k < m; ++k)
    if (!ok[k].empty()) oc[k] = counted(ok[k]);
  for (std::size_t i = 0; i < n; ++i)
    if (!nk[i].empty()) nc[i] = counted(nk[i]);
  // A fact the source holds keeps its partner by place where that one
  // counts the same thing: which of two such numbers is whose (甲厂有30人，乙厂
  // 有50人 written 甲厂有50人，乙厂有30人) the place tells. Otherwise it pairs
  // with a source number of its own fact, and no lock moves its value to
  // another noun (身高180厘米的小王今年25岁).
  // A rewrite number at its own place among the numbers goes first: where a
  // value stands twice (一号楼住了35户，二号楼住了35户 for 28户 and 35户), the
  // copy whose place the source's number holds keeps it, and the other one
  // is the changed number.
  for (bool own_place : {true, false})
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t b = base_of(i);
      if (done[i] || (b == i) != own_place) continue;
      if (!nk[i].empty() && b != npos && !taken[b] && oc[b] == nc[i]) take(i, b);
    }
  for (std::size_t i = 0; i < n; ++i) {
    if (done[i] || nk[i].empty()) continue;
    for (std::size_t k = 0; k < m; ++k)
      if (!taken[k] && ok[k] == nk[i]) {
        take(i, k);
        break;
      }
  }
  // A changed number whose partner by place has its value but another unit
  // (30两路 for 30里路): the value is right, and the unit locks mend the
  // unit. The same measure word before another noun (2辆货车 for 2辆小轿车)
  // is no such case: there the value went to another noun.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = base_of(i);
    if (!done[i] && !nk[i].empty() && b != npos && !taken[b] && !ok[b].empty() &&
        value_of(ok[b]) == value_of(nk[i]) &&
        (oc[b].empty() || nc[i].empty() || oc[b][0] != nc[i][0]))
      take(i, b);
  }
  // Otherwise: the source number left that counts the same thing.
  std::vector<bool> left_alone(n, false);  // no source number left counts what it counts
  for (std::size_t i = 0; i < n; ++i) {
    if (done[i] || nk[i].empty()) continue;
    std::vector<std::size_t> same;
    for (std::size_t k = 0; k < m; ++k)
      if (!taken[k] && !ok[k].empty() && oc[k] == nc[i]) same.push_back(k);
    std::size_t rivals = 0;
    for (std::size_t j = 0; j < n; ++j)
      if (!done[j] && !nk[j].empty() && nc[j] == nc[i]) ++rivals;
    const std::size_t b = base_of(i);
    if (same.size() == 1 && rivals == 1) {
      take(i, same[0]);
    } else if (!same.empty()) {
      if (b != npos && std::find(same.begin(), same.end(), b) != same.end()) take(i, b);
    } else {
      left_alone[i] = true;
    }
  }
  // What is left, with nothing counting the same: the one source number
  // left with its value and its unit or measure word, where the two only
  // name their noun apart (学生1,200名 written 1,200名学生); else (400块 for 400元, 1.2千米 for 1200米, a number
  // the reader does not take for a fact) its partner by place when that one
  // is left too.
  for (std::size_t i = 0; i < n; ++i) {
    if (done[i] || !left_alone[i]) continue;
    std::size_t only = npos, hits = 0;
    for (std::size_t k = 0; k < m; ++k)
      if (!taken[k] && !ok[k].empty() && value_of(ok[k]) == value_of(nk[i]) && !oc[k].empty() &&
          !nc[i].empty() && oc[k][0] == nc[i][0])
        only = k, ++hits;
    if (hits == 1) take(i, only);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (done[i] || !(left_alone[i] || nk[i].empty())) continue;
    const std::size_t b = base_of(i);
    if (b != npos && !taken[b]) take(i, b);
  }
  return out;
}

void pair_by_fact(clause_pairing& pairing, std::u32string_view orig, std::u32string_view rewrite,
                  const std::vector<std::size_t>& orig_starts,
                  const std::vector<std::size_t>& rewrite_starts, bool all_alike) {
  // A rewrite that writes every number as its partner does changes nothing
  // in any lock: the reader is not asked.
  if (all_alike) return;
  std::vector<std::size_t> base(rewrite_starts.size());
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = pairing.partner(i);
  pairing.use_partners(partners_by_fact(orig, rewrite, orig_starts, rewrite_starts, base));
}

std::vector<clock_fix> clock_fixes(std::u32string_view orig, std::u32string_view rewrite,
                                   const std::vector<num_match>& om,
                                   const std::vector<num_match>& nm, clause_pairing& pairing) {
  std::vector<clock_fix> out(nm.size());
  // The clock time fact holding each number; null for none.
  auto clock_facts = [](const facts::fact_sheet& sheet, const std::vector<num_match>& ms) {
    std::vector<const facts::fact*> at(ms.size(), nullptr);
    std::size_t f = 0;
    for (std::size_t i = 0; i < ms.size(); ++i) {
      while (f < sheet.facts.size() && sheet.facts[f].end <= ms[i].start) ++f;
      if (f < sheet.facts.size() && sheet.facts[f].start <= ms[i].start &&
          sheet.facts[f].what == facts::fact::kind::number &&
          sheet.facts[f].key.find(U':') != std::u32string::npos)
        at[i] = &sheet.facts[f];
    }
    return at;
  };
  if (rewrite.find_first_of(U":：点时") == std::u32string_view::npos ||
      orig.find_first_of(U":：点时") == std::u32string_view::npos)
    return out;
  const facts::fact_sheet so = facts::read_facts(orig), sn = facts::read_facts(rewrite);
  const std::vector<const facts::fact*> of = clock_facts(so, om), nf = clock_facts(sn, nm);
  static const text::regex hh_mm(U"\\d{1,2}([:：])\\d{2}");
  for (std::size_t i = 0; i < nm.size(); ++i) {
    if (!nf[i]) continue;
    const std::size_t k = pairing.partner(i);
    if (k == npos || k >= of.size() || !of[k]) continue;
    out[i].clock = true;
    if (of[k]->key == nf[i]->key) continue;
    const auto form = hh_mm.fullmatch(nf[i]->text);
    if (!form) {
      out[i].clock = false;  // another form: the number locks as any other
      continue;
    }
    const bool last_of_time = i + 1 == nm.size() || nf[i + 1] != nf[i];
    if (!last_of_time) continue;
    std::u32string time = of[k]->key;
    const std::size_t colon = time.find(U':');
    if (colon == std::u32string::npos) continue;
    time[colon] = form->group(1)[0];
    out[i] = {true, true, nf[i]->start, nf[i]->end, std::move(time)};
  }
  return out;
}

}  // namespace scriv::fidelity::detail
