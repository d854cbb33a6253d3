#pragma once
#include <cstdint>

namespace vestral::execution {

// A per-thread pair of words: a state (0 unset) and a number. Job tokens, their override and the
// owner numbers of the execution scope all take this form.
struct ExecutionSlot {
    uint64_t state = 0;
    uint64_t number = 0;
    bool set() const { return state != 0; }
    bool operator==(const ExecutionSlot&) const = default;
};

}  // namespace vestral::execution
