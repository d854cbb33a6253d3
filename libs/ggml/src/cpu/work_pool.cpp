/*
 * Lends scratch buffers to computes and takes them back for reuse. take() removes an idle buffer
 * under the lock, grows it outside the lock and wraps it in a Lease, whose destructor returns it
 * to the idle list. A buffer is therefore either idle or owned by one lease, and a lease must not
 * outlive its pool.
 */
#include "work_pool.h"

#include "../backend/ggml-backend-impl.h"

#include <algorithm>
#include <cstdlib>

namespace ggml_cpu {

void WorkBuffer::Free::operator()(uint8_t * p) const {
    std::free(p);
}

bool WorkBuffer::reserve(size_t n) {
    if (n <= size_) {
        return true;
    }
    release(); // scratch: never copied, and not held beside the new buffer
    size_t bytes = 0;
    data_.reset((uint8_t *)ggml_host_pages_alloc(n, 64, &bytes));
    if (!data_) {
        return false;
    }
    // Records the size asked for, not the allocator's rounded one, so the pool's byte count is of
    // requested bytes.
    size_ = n;
    return true;
}

void WorkBuffer::release() {
    data_.reset();
    size_ = 0;
}

WorkPool::Lease::Lease(Lease && other) noexcept : pool_(other.pool_), buffer_(std::move(other.buffer_)) {
    // Leaves the moved-from lease with nothing to give back.
    other.pool_ = nullptr;
}

WorkPool::Lease::~Lease() {
    if (pool_ && buffer_) {
        pool_->give_back(std::move(buffer_));
    }
}

WorkPool & WorkPool::process() {
    static WorkPool * pool = new WorkPool(); // never destroyed: backends may compute until the process ends
    return *pool;
}

// With idle sizes 10, 30 and 50, a request for 20 gets the 30, and one for 60 gets the 50 to be
// regrown.
std::unique_ptr<WorkBuffer> WorkPool::pick(size_t n) {
    if (idle_.empty()) {
        return nullptr;
    }
    auto fits = idle_.end(), largest = idle_.begin();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->size() >= n && (fits == idle_.end() || (*it)->size() < (*fits)->size())) {
            fits = it;
        }
        if ((*it)->size() > (*largest)->size()) {
            largest = it;
        }
    }
    const auto chosen = fits != idle_.end() ? fits : largest;
    std::unique_ptr<WorkBuffer> buffer = std::move(*chosen);
    idle_.erase(chosen);
    return buffer;
}

WorkPool::Lease WorkPool::take(size_t n) {
    if (n == 0) {
        return Lease();
    }
    std::unique_ptr<WorkBuffer> buffer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        buffer = pick(n);
        if (buffer) {
            // Taken off at the old size and added back below at the new one; a failed growth adds
            // 0.
            bytes_ -= buffer->size();
        }
    }
    if (!buffer) {
        buffer = std::make_unique<WorkBuffer>();
    }
    const bool grown = buffer->reserve(n); // outside the lock: a fresh allocation may take a while
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ += buffer->size();
    }
    if (!grown) {
        return Lease(); // the failed buffer holds nothing
    }
    return Lease(this, std::move(buffer));
}

bool WorkPool::reserve(size_t n) {
    // The lease ends on return, which puts the buffer on the idle list for the next take().
    Lease lease = take(n);
    return n == 0 || lease.size() >= n;
}

void WorkPool::release_idle() {
    // Declared outside the locked scope, so the memory is freed after the mutex is released.
    std::vector<std::unique_ptr<WorkBuffer>> freed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        freed.swap(idle_);
        for (const auto & b : freed) {
            bytes_ -= b->size();
        }
    }
}

size_t WorkPool::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

void WorkPool::give_back(std::unique_ptr<WorkBuffer> buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // bytes_ stays as it is, since it counts leased buffers too.
    idle_.push_back(std::move(buffer));
}

} // namespace ggml_cpu
