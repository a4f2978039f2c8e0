#include "text/matcher.h"

#include <algorithm>
#include <cstdint>

namespace scriv::text {

namespace {

// Where the positions of one character of the second text start in the flat
// position array, and how many there are.
struct position_list {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// Scratch row of the longest-match search. difflib keeps a dictionary
// "length of the equal run ending at b[j]" per row of the first text. Here
// dense arrays indexed by j + 1 (so that j - 1 = -1 reads a zero) hold the
// length together with the number of the row that wrote it: a cell counts
// only when the previous row wrote it, so no row has to be cleared. Each row
// walks its positions from the back, so a cell written in this row is never
// read again in it.
struct scratch {
  std::vector<std::uint32_t> len, row;
  std::uint32_t rows_used = 0;
  explicit scratch(std::size_t lb) : len(lb + 1, 0), row(lb + 1, 0) {}

  // Opens a search over `rows` rows; returns the number just before the
  // first row, which no cell carries.
  std::uint32_t begin(std::size_t rows) {
    if (rows_used > UINT32_MAX - rows - 2) {
      std::fill(row.begin(), row.end(), 0);
      rows_used = 0;
    }
    rows_used += 1;
    const std::uint32_t before_first = rows_used;
    rows_used += static_cast<std::uint32_t>(rows);
    return before_first;
  }

  // The length of the run ending at (i, j), from the cell of (i - 1, j - 1):
  // one more than that run when the previous row wrote the cell, else 1; the
  // cell of (i, j) is then written. Whether a run continues is data-dependent
  // and unpredictable, so this is written to compile without branches.
  std::uint32_t extend(std::uint32_t j, std::uint32_t prev_row) {
    const std::uint32_t continues = 0u - static_cast<std::uint32_t>(row[j] == prev_row);
    const std::uint32_t k = (len[j] & continues) + 1u;
    len[j + 1] = k;
    row[j + 1] = prev_row + 1;
    return k;
  }

  // Writes the cell of (i, j) with a length found another way.
  void put(std::uint32_t j, std::uint32_t this_row, std::uint32_t k) {
    len[j + 1] = k;
    row[j + 1] = this_row;
  }
};

// Everything derived from one pair of texts. Its buffers keep their capacity
// when it is built again, so a thread can reuse one for many pairs.
struct engine {
  std::u32string_view a, b;
  // difflib's b2j as one flat array: the positions of each character
  // of b that may anchor a match, grouped by character, ascending.
  std::vector<std::uint32_t> positions;
  std::vector<position_list> a_lists;  // for each a[i], where it may anchor in b
  std::vector<std::uint8_t> anchors;   // for each b[j], whether it may anchor
  // For each a[i], the longest equal run ending at row i over the whole of
  // b. No search inside a smaller range can find a longer run ending there,
  // so rows that cannot beat the best run so far are skipped; the result is
  // the same, the work in the recursive calls drops sharply.
  std::vector<std::uint32_t> row_bound;
  // Work areas, kept between builds.
  scratch rows{0};
  std::vector<std::uint32_t> id_of, counts, offsets, fill;
  std::vector<std::uint8_t> usable;
  struct entry {
    char32_t key = 0;
    std::uint32_t id_plus_one = 0;  // 0: empty
  };
  std::vector<entry> table;
  struct range {
    std::size_t alo, ahi, blo, bhi;
  };
  std::vector<range> queue;
  std::vector<matching_block> found;

  // Indexes the pair and leaves its matching blocks in `blocks`. The texts
  // must outlive the engine's use of them.
  void build(std::u32string_view a_in, std::u32string_view b_in, bool autojunk,
             std::vector<matching_block>& blocks) {
    a = a_in;
    b = b_in;
    index_second_text(autojunk);
    rows.len.assign(b.size() + 1, 0);
    rows.row.assign(b.size() + 1, 0);
    rows.rows_used = 0;
    compute_row_bounds(rows);
    compute_blocks(rows, blocks);
  }

  // Lets go of the work areas; what find_longest_match needs stays.
  void release_work() {
    rows = scratch{0};
    id_of = {};
    counts = {};
    offsets = {};
    fill = {};
    usable = {};
    table = {};
    queue = {};
    found = {};
  }

  void index_second_text(bool autojunk) {
    const std::size_t n = b.size();
    // Characters of b get dense ids through a small open-addressing table
    // that doubles at half load: texts are short-lived, and a node-based map
    // costs more than the match itself.
    table.assign(64, entry{});
    auto slot_of = [this](char32_t c) {
      const std::size_t mask = table.size() - 1;
      std::size_t h = (static_cast<std::uint32_t>(c) * 0x9E3779B1u) & mask;
      while (table[h].id_plus_one != 0 && table[h].key != c) h = (h + 1) & mask;
      return h;
    };
    auto grow = [&] {
      std::vector<entry> old(table.size() * 2);
      old.swap(table);
      for (const entry& e : old) {
        if (e.id_plus_one != 0) table[slot_of(e.key)] = e;
      }
    };
    id_of.resize(n);
    counts.clear();
    for (std::size_t j = 0; j < n; ++j) {
      std::size_t h = slot_of(b[j]);
      if (table[h].id_plus_one == 0) {
        if (2 * (counts.size() + 1) > table.size()) {
          grow();
          h = slot_of(b[j]);
        }
        counts.push_back(0);
        table[h] = {b[j], static_cast<std::uint32_t>(counts.size())};
      }
      id_of[j] = table[h].id_plus_one - 1;
      ++counts[id_of[j]];
    }
    // Popular-character rule: from 200 characters on, a character occurring
    // more than n / 100 + 1 times anchors nothing.
    usable.assign(counts.size(), 1);
    if (autojunk && n >= 200) {
      const std::size_t ntest = n / 100 + 1;
      for (std::size_t id = 0; id < counts.size(); ++id) usable[id] = counts[id] > ntest ? 0 : 1;
    }
    offsets.assign(counts.size() + 1, 0);
    for (std::size_t id = 0; id < counts.size(); ++id) {
      offsets[id + 1] = offsets[id] + (usable[id] ? counts[id] : 0);
    }
    positions.resize(offsets.back());
    fill.assign(offsets.begin(), offsets.end() - 1);
    anchors.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t id = id_of[j];
      anchors[j] = usable[id];
      if (usable[id]) positions[fill[id]++] = static_cast<std::uint32_t>(j);
    }
    a_lists.assign(a.size(), position_list{});
    if (n == 0) return;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const entry& e = table[slot_of(a[i])];
      if (e.id_plus_one == 0 || !usable[e.id_plus_one - 1]) continue;
      const std::uint32_t id = e.id_plus_one - 1;
      a_lists[i] = {offsets[id], offsets[id + 1] - offsets[id]};
    }
  }

  void compute_row_bounds(scratch& rows) {
    row_bound.assign(a.size(), 0);
    if (a.empty() || b.empty()) return;
    std::uint32_t row = rows.begin(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::uint32_t prev_row = row++;
      const position_list list = a_lists[i];
      const std::uint32_t* const first = positions.data() + list.offset;
      std::uint32_t longest_here = 0;
      for (const std::uint32_t* p = first + list.size; p != first;) {
        longest_here = std::max(longest_here, rows.extend(*--p, prev_row));
      }
      row_bound[i] = longest_here;
    }
  }

  // The equal run ending at a[i], b[j] (an anchored pair) inside the range,
  // counted directly; used when the previous row was skipped.
  std::uint32_t run_ending_at(std::size_t i, std::size_t j, std::size_t alo, std::size_t blo) const {
    std::size_t t = 1;
    while (t <= i - alo && t <= j - blo && anchors[j - t] && a[i - t] == b[j - t]) ++t;
    return static_cast<std::uint32_t>(t);
  }

  matching_block longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi,
                         scratch& rows) const {
    std::size_t besti = alo, bestj = blo, bestsize = 0;
    if (alo >= ahi || blo >= bhi) return {besti, bestj, bestsize};
    const std::uint32_t base = rows.begin(ahi - alo);  // the number of "row alo - 1"
    const auto lo = static_cast<std::uint32_t>(blo), hi = static_cast<std::uint32_t>(bhi);
    bool chain = true;  // whether the cells of the previous row can be trusted
    for (std::size_t i = alo; i < ahi; ++i) {
      // Only a strictly longer run replaces the best, so rows whose longest
      // possible run is no longer than the best cannot change it: skip them.
      // A skipped row without anchored pairs would have written nothing, so
      // the row after it may still trust the cells.
      if (row_bound[i] <= bestsize) {
        while (i + 1 < ahi && row_bound[i + 1] <= bestsize) ++i;
        chain = row_bound[i] == 0;
        continue;
      }
      const bool trusted = chain;
      chain = true;
      const std::uint32_t prev_row = base + static_cast<std::uint32_t>(i - alo);
      const std::uint32_t row = prev_row + 1;
      const position_list list = a_lists[i];
      const std::uint32_t* first = positions.data() + list.offset;
      const std::uint32_t* last = first + list.size;
      if (last[-1] < lo || *first >= hi) continue;  // nothing inside b[blo:bhi]
      if (*first < lo) first = std::lower_bound(first, last, lo);
      if (last[-1] >= hi) last = std::lower_bound(first, last, hi);
      // Walking backwards, the run that reaches the row's longest length
      // first in difflib's forward walk is the last one seen here.
      std::uint32_t row_best = 0, row_j = 0;
      for (const std::uint32_t* p = last; p != first;) {
        const std::uint32_t j = *--p;
        std::uint32_t k;
        if (trusted) {
          k = rows.extend(j, prev_row);
        } else {
          k = run_ending_at(i, j, alo, blo);
          rows.put(j, row, k);
        }
        const bool longer = k >= row_best;
        row_best = longer ? k : row_best;
        row_j = longer ? j : row_j;
      }
      if (row_best > bestsize) {
        besti = i + 1 - row_best;
        bestj = row_j + 1 - row_best;
        bestsize = row_best;
      }
    }

    // With no junk function nothing is junk, so difflib's extension
    // over non-junk characters grows the run over any equal neighbours,
    // popular characters included; its extension over junk never applies.
    while (besti > alo && bestj > blo && a[besti - 1] == b[bestj - 1]) {
      --besti;
      --bestj;
      ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi && a[besti + bestsize] == b[bestj + bestsize]) {
      ++bestsize;
    }
    return {besti, bestj, bestsize};
  }

  void compute_blocks(scratch& scratch_rows, std::vector<matching_block>& merged) {
    const std::size_t la = a.size(), lb = b.size();
    queue.assign(1, range{0, la, 0, lb});
    found.clear();
    while (!queue.empty()) {
      const range r = queue.back();
      queue.pop_back();
      const matching_block m = longest(r.alo, r.ahi, r.blo, r.bhi, scratch_rows);
      if (m.size == 0) continue;
      found.push_back(m);
      if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
      if (m.a + m.size < r.ahi && m.b + m.size < r.bhi) {
        queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
      }
    }
    std::sort(found.begin(), found.end(), [](const matching_block& x, const matching_block& y) {
      if (x.a != y.a) return x.a < y.a;
      if (x.b != y.b) return x.b < y.b;
      return x.size < y.size;
    });
    merged.clear();
    matching_block run{0, 0, 0};
    for (const matching_block& m : found) {
      if (run.a + run.size == m.a && run.b + run.size == m.b) {
        run.size += m.size;
      } else {
        if (run.size) merged.push_back(run);
        run = m;
      }
    }
    if (run.size) merged.push_back(run);
    merged.push_back({la, lb, 0});
  }
};

double ratio_of(const std::vector<matching_block>& blocks, std::size_t la, std::size_t lb) {
  std::size_t matches = 0;
  for (const matching_block& m : blocks) matches += m.size;
  const std::size_t length = la + lb;
  if (length == 0) return 1.0;
  return 2.0 * static_cast<double>(matches) / static_cast<double>(length);
}

}  // namespace

const char* op_tag_name(op_tag tag) {
  switch (tag) {
    case op_tag::equal: return "equal";
    case op_tag::replace: return "replace";
    case op_tag::del: return "delete";
    case op_tag::insert: return "insert";
  }
  return "equal";
}

struct sequence_matcher::impl {
  std::u32string a, b;
  engine index;  // views into a and b, which never move: impl stays on the heap
  std::vector<matching_block> blocks;

  impl(std::u32string_view a_in, std::u32string_view b_in, bool autojunk) : a(a_in), b(b_in) {
    index.build(a, b, autojunk, blocks);
    index.release_work();
  }
};

sequence_matcher::sequence_matcher(std::u32string_view a, std::u32string_view b, bool autojunk)
    : impl_(std::make_unique<impl>(a, b, autojunk)) {}

sequence_matcher::~sequence_matcher() = default;
sequence_matcher::sequence_matcher(sequence_matcher&&) noexcept = default;
sequence_matcher& sequence_matcher::operator=(sequence_matcher&&) noexcept = default;

matching_block sequence_matcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                                    std::size_t bhi) const {
  // Out-of-range bounds are clamped to the texts instead of reading past them.
  ahi = std::min(ahi, impl_->a.size());
  bhi = std::min(bhi, impl_->b.size());
  scratch rows(impl_->b.size());
  return impl_->index.longest(alo, ahi, blo, bhi, rows);
}

std::vector<matching_block> sequence_matcher::get_matching_blocks() const { return impl_->blocks; }

std::vector<opcode> sequence_matcher::get_opcodes() const {
  std::vector<opcode> answer;
  std::size_t i = 0, j = 0;
  for (const matching_block& m : impl_->blocks) {
    if (i < m.a && j < m.b) {
      answer.push_back({op_tag::replace, i, m.a, j, m.b});
    } else if (i < m.a) {
      answer.push_back({op_tag::del, i, m.a, j, m.b});
    } else if (j < m.b) {
      answer.push_back({op_tag::insert, i, m.a, j, m.b});
    }
    i = m.a + m.size;
    j = m.b + m.size;
    if (m.size) answer.push_back({op_tag::equal, m.a, i, m.b, j});
  }
  return answer;
}

double sequence_matcher::ratio() const { return ratio_of(impl_->blocks, impl_->a.size(), impl_->b.size()); }

double similarity(std::u32string_view a, std::u32string_view b) {
  // Called for every paragraph and article comparison, so each thread keeps
  // one work area instead of allocating and releasing it for every pair;
  // one sized by a very large pair is let go again.
  thread_local engine work;
  thread_local std::vector<matching_block> blocks;
  work.build(a, b, true, blocks);
  const double r = ratio_of(blocks, a.size(), b.size());
  work.a = work.b = {};
  if (a.size() + b.size() > 200000) {
    work = engine{};
    blocks = {};
  }
  return r;
}

double copy_similarity(std::u32string_view a, std::u32string_view b) {
  if (a.size() + b.size() <= WHOLE_PAIR_LIMIT) return similarity(a, b);
  thread_local engine work;
  thread_local std::vector<matching_block> blocks;
  const std::size_t windows = (a.size() + COPY_WINDOW - 1) / COPY_WINDOW;
  // Where window k of `a` begins in `b`: at the same share of its length.
  auto b_at = [&](std::size_t k) {
    return k >= windows ? b.size()
                        : static_cast<std::size_t>(static_cast<long double>(b.size()) * (k * COPY_WINDOW) /
                                                   a.size());
  };
  std::size_t matched = 0;
  for (std::size_t k = 0; k < windows; ++k) {
    const std::u32string_view wa = a.substr(k * COPY_WINDOW, COPY_WINDOW);
    const std::u32string_view wb = b.substr(b_at(k), b_at(k + 1) - b_at(k));
    work.build(wa, wb, true, blocks);
    for (const matching_block& m : blocks) matched += m.size;
  }
  work.a = work.b = {};
  return 2.0 * static_cast<double>(matched) / static_cast<double>(a.size() + b.size());
}

}  // namespace scriv::text
