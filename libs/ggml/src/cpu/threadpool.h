// Persistent worker threads: created once per CPU backend, called per graph, never per node.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace ggml_cpu {

// A 32-bit word threads wait on until it changes: a short spin (the common case between nodes), then yields
// for a while, then a futex sleep, so waiting threads give their core back when the machine is busy.
class Signal {
  public:
    // Long enough to cover the usual imbalance of a node's tasks, short enough that a waiting thread soon
    // leaves its core to a thread that lost it.
    static constexpr std::chrono::microseconds NODE_SPIN{30};
    // Past the spin, how long a waiting thread yields its core between looks before it sleeps: a node's threads
    // reach its end up to one of its tasks' parts apart (often past the spin), and a sleeper woken there
    // joins the next node late by the wake's cost, tens of microseconds where an idle core halts (a virtual
    // machine's), per node and thread. A yielding thread still gives its core to any thread that wants it.
    static constexpr std::chrono::microseconds NODE_YIELD{500};

    uint32_t load() const { return value_.load(std::memory_order_acquire); }
    // Returns once the value differs from `old`, spinning for up to `spin` first, then yielding the core
    // between looks for up to `yielding`, then asleep. True when the spin ran out before it returned.
    bool wait_while(uint32_t old, std::chrono::microseconds spin = NODE_SPIN,
                    std::chrono::microseconds yielding = NODE_YIELD);
    // Adds `delta`, wakes sleepers; returns the value before.
    uint32_t add(uint32_t delta);
    // Stores v without waking anyone: a wake() after it does.
    void store_quietly(uint32_t v) { value_.store(v, std::memory_order_seq_cst); }
    // Wakes the sleepers, if any.
    void wake();
    // Adds `delta`, wakes sleepers only if the sum is `wake_at`: for waiters that wait for that value and
    // may sleep through the ones before it.
    void add_waking_at(uint32_t delta, uint32_t wake_at);
    // Stores v and wakes sleepers.
    void set(uint32_t v);
    void store(uint32_t v) { value_.store(v, std::memory_order_relaxed); }

  private:
    std::atomic<uint32_t> value_{0};
    std::atomic<uint32_t> sleepers_{0};
};

class ThreadPool {
  public:
    using Task = void (*)(void * arg, int ith);

    // n_threads counts the calling thread, which always takes part as thread 0.
    explicit ThreadPool(int n_threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool & operator=(const ThreadPool &) = delete;

    // A worker that lost its core on a busy machine holds up a run only if it is still inside the run
    // SLOTS runs before.
    static constexpr int SLOTS = 4;

    int size() const { return n_threads_; }

    // Runs task(arg, 0) on the calling thread and task(arg, ith) on each worker ith < n (n clamped to
    // [1, size()]) that joins while it runs; returns when task(arg, 0) does. Workers past n are not called,
    // so a small graph pays for waking only the threads it can use. Workers that had not joined by the
    // return skip the run, so task(arg, 0) must wait for all the work, and a task that needs thread ith
    // keeps thread 0 waiting until that thread has joined. Joined workers may still be inside task after
    // run returns. Runs take SLOTS slots in turn: arg must stay valid and unchanged until a run takes its
    // slot again, which free_slot() waits for.
    void run(Task task, void * arg, int n);

    // Returns the slot of the next run once no worker is inside the last run that had it.
    int free_slot();

    // Calls workers [1, n) to a run with nothing to do, so that sleeping ones are awake and spinning when
    // a run follows within IDLE_SPIN: a caller that has work of its own before that run (planning a
    // graph) overlaps the workers' wake with it. Takes a slot, as a run does.
    void wake_up(int n);

    // Returns once no worker is inside the last run: what its tasks recorded is then all there.
    void settle();

    // How long a worker looks for its next call before it sleeps: graphs that follow each other within it
    // (a decoder's steps, an encoder's layers) find the workers awake, as a futex wake costs several
    // microseconds to a small graph's whole time. Past the node spin it yields between looks, so a
    // waiting worker does not hold a core another thread of the process (or of the machine) wants.
    static constexpr std::chrono::microseconds IDLE_SPIN{200};

  private:
    void worker_main(int ith);
    // Stops and joins the workers started.
    void stop();

    const int n_threads_;
    std::vector<std::thread> workers_;

    uint32_t next_generation() const;

    // The generation of the last run; written by the calling thread only.
    uint32_t generation_ = 0;
    // Per worker, the last generation it was called to. A called worker wakes its two children in a tree
    // (2i and 2i + 1, the calling thread waking worker 1), so no thread pays for more than two wakes.
    struct alignas(64) Call {
        Signal generation;
    };
    std::unique_ptr<Call[]> calls_;
    // The generation workers may join (0: none).
    alignas(64) std::atomic<uint32_t> open_{0};
    // Workers inside a task, per slot (generation % SLOTS).
    alignas(64) Signal active_[SLOTS];
    std::atomic<bool> stop_{false};
    Task task_[SLOTS] = {};
    void * arg_[SLOTS] = {};
};

} // namespace ggml_cpu
