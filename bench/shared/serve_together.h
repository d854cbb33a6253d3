#pragma once
// A family's serve-batch requests queued at once on an engine as wide as there are requests (at
// least two), run to the end on this thread; the outputs in request order.
#include <algorithm>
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

}  // namespace bench
