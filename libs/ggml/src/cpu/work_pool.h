// The kernels' scratch, shared by every CPU backend of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ggml_cpu {

// One scratch buffer. It grows without keeping or clearing what it held: zeroing it touched every fresh page
// on the calling thread before any kernel ran (10 ms of the first eight-thread pass of a 1,500-frame
// encoder), where now the tasks that use them touch them. A large one asks for huge pages, so a fresh buffer
// costs a few faults, not one per 4 KB.
class WorkBuffer {
  public:
    uint8_t * data() const { return data_.get(); }
    size_t size() const { return size_; }
    // At least n bytes; false when out of memory (the buffer is then empty).
    bool reserve(size_t n);
    void release();

  private:
    struct Free {
        void operator()(uint8_t * p) const;
    };
    std::unique_ptr<uint8_t[], Free> data_;
    size_t size_ = 0;
};

// Scratch a compute takes for its run and gives back when it ends: computes that follow each other share
// one buffer, whichever backend runs them (a model's front end, encoder and decoder each on a backend of
// their own kept a buffer each, 35 MB at Whisper tiny's width), and computes at the same time take one
// each. A buffer taken for more than it holds grows, so the pool keeps about the largest scratch of each
// compute that runs at once.
class WorkPool {
  public:
    class Lease {
      public:
        Lease() = default;
        Lease(Lease && other) noexcept;
        Lease & operator=(Lease &&) = delete;
        ~Lease();
        uint8_t * data() const { return buffer_ ? buffer_->data() : nullptr; }
        size_t size() const { return buffer_ ? buffer_->size() : 0; }

      private:
        friend class WorkPool;
        Lease(WorkPool * pool, std::unique_ptr<WorkBuffer> buffer) : pool_(pool), buffer_(std::move(buffer)) {}
        WorkPool * pool_ = nullptr;
        std::unique_ptr<WorkBuffer> buffer_;
    };

    // The process's pool, which every CPU backend computes with.
    static WorkPool & process();

    // A buffer of at least n bytes until the lease ends: the smallest idle one that holds n, else the largest
    // idle one grown, else a new one. An empty lease when out of memory.
    Lease take(size_t n);
    // An idle buffer of at least n bytes, made ahead of the compute that takes it; false when out of memory.
    bool reserve(size_t n);
    // Frees the idle buffers.
    void release_idle();
    // Bytes of every buffer, idle or taken.
    size_t bytes() const;

  private:
    std::unique_ptr<WorkBuffer> pick(size_t n); // under the lock: the idle buffer to take or grow, or null
    void give_back(std::unique_ptr<WorkBuffer> buffer);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<WorkBuffer>> idle_;
    size_t bytes_ = 0;
};

} // namespace ggml_cpu
