#include "pools/staged_return_marks.h"

namespace vestral::pools {

namespace {

// A plain pointer: marks destroyed while the thread's journal goes at thread exit still find it.
thread_local StagedReturnMark* t_first = nullptr;

}  // namespace

StagedReturnMark::StagedReturnMark(const void* pool, const void* key) : pool_(pool), key_(key), next_(t_first) {
    if (next_ != nullptr) next_->previous_ = this;
    t_first = this;
}

StagedReturnMark::~StagedReturnMark() {
    if (previous_ != nullptr)
        previous_->next_ = next_;
    else
        t_first = next_;
    if (next_ != nullptr) next_->previous_ = previous_;
}

const StagedReturnMark* first_staged_return_mark() { return t_first; }

}  // namespace vestral::pools
