#pragma once
// The asynchronous run time of command tasks: tasks are queued and run on worker threads that
// are started on demand, so a task that blocks (a kernel start, a plugin run) never holds up
// another. Spawning hands the task over to a worker of its own; nobody waits for it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vestral::dispatch {

class TaskRuntime {
public:
    TaskRuntime() = default;
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // How a worker thread starts; a test's way to make starting one fail.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    // False when the task was not taken (the exit has begun, or no worker thread could be
    // started): it is dropped, and the caller answers for it.
    [[nodiscard]] bool spawn(std::function<void()> task);
    // Refuses new tasks, lets the queued ones start (a save queued in the loop's last turn still
    // lands; one no worker takes within seconds is dropped), then calls every stop hook, so a
    // task that waits on something outside (a page, a peer) ends too, and joins the workers.
    void shutdown();
    // As the exit does, lets the queued tasks start and calls every stop hook, then waits, as long
    // as the exit waits for the queue, until no task is queued or running; tasks go on being taken.
    // For a process image about to be replaced, which ends every thread at once.
    void settle();
    // Undoes a settle's stop hooks: the run goes on after all.
    void resume();

    // Hooks stay for the run time's life: one whose owner may go first holds it weakly. `resume`
    // undoes `stop` for a run that goes on after a settle.
    void add_stop_hook(std::function<void()> stop, std::function<void()> resume);
    void set_thread_starter(ThreadStarter start);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable progress_;  // a task was taken or has ended
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    ThreadStarter start_thread_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;

    std::mutex hooks_mutex_;
    struct StopHook {
        std::function<void()> stop;
        std::function<void()> resume;
    };
    void call_stop_hooks();
    std::vector<StopHook> stop_hooks_;
};

}  // namespace vestral::dispatch
