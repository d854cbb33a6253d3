#pragma once
// The returns this thread has handed to its cache journals and not yet settled. Only this thread
// can settle them, so a checkout that would wait for one of them would wait for ever.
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

// True when a listed mark of `pool` has a key that `same_key(key)` accepts.
template <class SameKey>
bool thread_holds_staged_return(const void* pool, SameKey&& same_key) {
    for (const StagedReturnMark* mark = first_staged_return_mark(); mark != nullptr; mark = mark->next())
        if (mark->pool() == pool && same_key(mark->key())) return true;
    return false;
}

}  // namespace vestral::pools
