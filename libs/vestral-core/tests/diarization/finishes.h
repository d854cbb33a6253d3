#pragma once
// A call that must end: run on a thread of its own and waited for generously, so that one that never
// returns fails its test instead of hanging the run.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace vestral::diarization::test {

template <class T>
std::optional<T> finishes(std::function<T()> call, std::chrono::seconds bound = std::chrono::seconds(120)) {
    auto done = std::make_shared<std::promise<T>>();
    std::future<T> result = done->get_future();
    std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
    if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;  // the thread is left behind
    return result.get();
}

}  // namespace vestral::diarization::test
