#pragma once
// A family's serve-batch requests queued at once on an engine as wide as there are requests (at
// least two), run to the end on this thread; the outputs in request order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/mpsc_channel.h"
#include "ggml_runtime/job_cancel.h"
#include "serve_batch/engine.h"
#include "shared/random_values.h"

namespace bench {

template <class Family>
std::vector<typename Family::Output> serve_together(const std::vector<typename Family::Request>& requests) {
    namespace sb = vestral::serve_batch;
    using Request = sb::ServeBatchRequest<Family>;
    auto [sender, receiver] = vestral::make_channel<Request>();
    std::vector<vestral::ChannelReceiver<sb::ServeBatchReply<Family>>> replies;
    for (const auto& request : requests) {
        auto [reply, answer] = vestral::make_reply_channel<sb::ServeBatchReply<Family>>();
        replies.push_back(std::move(answer));
        if (sender.send(Request{std::nullopt, std::move(reply), request, vestral::ggml_runtime::new_job_cancel_token()})) {
            fail("serve-batch queue refused a request");
        }
    }
    sender.close();
    sb::ServeBatchConfig config;
    config.max_batch = std::max<std::size_t>(requests.size(), 2);
    sb::run_serve_batch_engine<Family>(std::move(receiver), config, std::make_shared<sb::ServeBatchLeaseHandoff>(),
                                       sb::ServeBatchResidentRuntime<Family>{});
    std::vector<typename Family::Output> outputs;
    for (auto& answer : replies) {
        auto got = answer.try_receive();
        if (!got || !*got) fail("a serve-batch request failed");
        outputs.push_back(std::move(**got));
    }
    return outputs;
}

// The best rate over the benchmark's iterations at which the requests served together generate
// tokens; `tokens` counts an output's.
template <class Family, class Tokens>
double best_serve_together_rate(benchmark::State& state, const std::vector<typename Family::Request>& requests, Tokens tokens) {
    using Clock = std::chrono::steady_clock;
    double best = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::uint64_t generated = 0;
        for (const auto& output : serve_together<Family>(requests)) generated += tokens(output);
        best = std::max(best, double(generated) / std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace bench
