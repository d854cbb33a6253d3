#pragma once
// A call that must end: run on a thread of its own and waited for generously, so that one that never
// returns fails its test instead of hanging the run. A thread that finished is joined before its
// result is given, so nothing it holds in thread-local storage (OpenSSL's error state, say) is still
// being freed when the program ends and a leak checker looks; a hung thread is left behind.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

namespace vestral::testing {

template <class Body>
auto on_own_thread(Body body, std::chrono::seconds bound = std::chrono::seconds(120))
    -> std::optional<std::invoke_result_t<Body&>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Body&>()>>(std::move(body));
    auto result = task->get_future();
    std::thread worker([task] { (*task)(); });
    if (result.wait_for(bound) != std::future_status::ready) {
        worker.detach();
        return std::nullopt;
    }
    worker.join();
    return result.get();
}

}  // namespace vestral::testing
