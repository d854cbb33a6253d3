#pragma once
// The returns this thread has handed to its cache journals and not yet settled. Only this thread
// can settle them, so a checkout that would wait for one of them would wait for ever.
#include <cstdint>

namespace vestral::pools {

class StagedReturnMark {
public:
    // Listed on this thread while it lives; `pool` and `key` identify the return.
    StagedReturnMark(const void* pool, const void* key);
    ~StagedReturnMark();
    StagedReturnMark(const StagedReturnMark&) = delete;
    StagedReturnMark& operator=(const StagedReturnMark&) = delete;

    const void* pool() const { return pool_; }
    const void* key() const { return key_; }
    const StagedReturnMark* next() const { return next_; }

private:
    const void* pool_;
    const void* key_;
    StagedReturnMark* previous_ = nullptr;
    StagedReturnMark* next_ = nullptr;
};

// The first mark listed on the calling thread, or null.
const StagedReturnMark* first_staged_return_mark();

// The listed marks of `pool` whose key `same_key(key)` accepts.
template <class SameKey>
std::uint64_t staged_returns_on_thread(const void* pool, SameKey&& same_key) {
    std::uint64_t count = 0;
    for (const StagedReturnMark* mark = first_staged_return_mark(); mark != nullptr; mark = mark->next())
        if (mark->pool() == pool && same_key(mark->key())) ++count;
    return count;
}

}  // namespace vestral::pools
