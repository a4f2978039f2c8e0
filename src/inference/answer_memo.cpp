// The per-request memo of blocking generation answers.
#include "inference/yanlan_client.h"

namespace scriv::inference {

namespace {
// One per thread: the innermost memo alive on it, or null.
thread_local answer_memo* CURRENT_MEMO = nullptr;
}  // namespace

// Puts itself on top of the memo it finds, so memos nest; the destructor restores that one, so
// they must end in reverse order on their own thread.
answer_memo::answer_memo() : outer_(CURRENT_MEMO) { CURRENT_MEMO = this; }

answer_memo::~answer_memo() { CURRENT_MEMO = outer_; }

const std::u32string* answer_memo::find(const std::string& body) const {
  auto it = answers_.find(body);
  return it == answers_.end() ? nullptr : &it->second;
}

void answer_memo::keep(std::string body, std::u32string answer) {
  answers_.insert_or_assign(std::move(body), std::move(answer));
}

answer_memo* answer_memo::current() { return CURRENT_MEMO; }

}  // namespace scriv::inference
