#include "dispatch/task_runtime.h"

#include "desktop_log/thread_entry.h"

namespace vestral::dispatch {

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size()) {
        workers_.emplace_back([this] { desktop::run_thread_body("vestral-task", [this] { work(); }); });
    } else {
        ready_.notify_one();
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
        if (stopping_) return;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        desktop::run_guarded("vestral-task", task);
        lock.lock();
    }
}

void TaskRuntime::shutdown() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        workers.swap(workers_);
    }
    ready_.notify_all();
    {
        std::lock_guard lock(hooks_mutex_);
        for (const std::function<void()>& hook : stop_hooks_) hook();
    }
    for (std::thread& t : workers) {
        if (t.joinable()) t.join();
    }
}

void TaskRuntime::add_stop_hook(std::function<void()> hook) {
    std::lock_guard lock(hooks_mutex_);
    stop_hooks_.push_back(std::move(hook));
}

}  // namespace vestral::dispatch
