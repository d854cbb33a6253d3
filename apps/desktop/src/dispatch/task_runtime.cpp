#include "dispatch/task_runtime.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "desktop_log/desktop_log.h"
#include "desktop_log/thread_entry.h"

namespace vestral::dispatch {

namespace {

// How long the exit waits for the queued tasks to be taken (each has a worker on the way), and a
// relaunch for them to be taken and then to end.
constexpr std::chrono::seconds kDrainBound{5};

}  // namespace

TaskRuntime::~TaskRuntime() { shutdown(); }

bool TaskRuntime::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        ready_.notify_one();
        return true;
    }
    try {
        std::function<void()> body = [this] { desktop::run_thread_body("vestral-task", [this] { work(); }); };
        workers_.reserve(workers_.size() + 1);
        workers_.push_back(start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body)));
        return true;
    } catch (const std::exception& e) {
        // Every queued task must have a worker on the way: one left without would wait for the exit.
        queue_.pop_back();
        desktop_log::append_desktop_log_line(fmt::format("tasks: could not start a worker thread: {}", e.what()), false);
        return false;
    }
}

void TaskRuntime::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++idle_;
            ready_.wait(lock);
            --idle_;
        }
        if (queue_.empty()) return;  // stopping, and nothing is left to start
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        progress_.notify_all();
        lock.unlock();
        desktop::run_guarded("vestral-task", task);
        lock.lock();
        --running_;
        progress_.notify_all();
    }
}

void TaskRuntime::call_stop_hooks() {
    std::lock_guard lock(hooks_mutex_);
    for (const StopHook& hook : stop_hooks_) {
        if (hook.stop) hook.stop();
    }
}

void TaskRuntime::shutdown() {
    std::vector<std::thread> workers;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        // Each queued task has a worker of its own on the way; an idle one is woken here.
        ready_.notify_all();
        progress_.wait_for(lock, kDrainBound, [this] { return queue_.empty(); });
        queue_.clear();
        workers.swap(workers_);
    }
    ready_.notify_all();
    call_stop_hooks();
    for (std::thread& t : workers) {
        if (t.joinable()) t.join();
    }
}

void TaskRuntime::settle() {
    {
        std::unique_lock lock(mutex_);
        progress_.wait_for(lock, kDrainBound, [this] { return queue_.empty(); });
    }
    // A task that waits on something outside (a peer, a download, a prompt) would hold the wait
    // to its bound and be cut off by the new image all the same: it is told to end, as at exit.
    call_stop_hooks();
    std::unique_lock lock(mutex_);
    progress_.wait_for(lock, kDrainBound, [this] { return queue_.empty() && running_ == 0; });
}

void TaskRuntime::resume() {
    std::lock_guard lock(hooks_mutex_);
    for (const StopHook& hook : stop_hooks_) {
        if (hook.resume) hook.resume();
    }
}

void TaskRuntime::set_thread_starter(ThreadStarter start) {
    std::lock_guard lock(mutex_);
    start_thread_ = std::move(start);
}

void TaskRuntime::add_stop_hook(std::function<void()> stop, std::function<void()> resume) {
    std::lock_guard lock(hooks_mutex_);
    stop_hooks_.push_back({std::move(stop), std::move(resume)});
}

}  // namespace vestral::dispatch
