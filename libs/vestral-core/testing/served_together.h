#pragma once
// A family's serve-batch requests queued at once on an engine of width 4, run to the end on this
// thread, as the family serve-batch tests compare them with each request served alone.
#include <memory>
#include <optional>
#include <vector>

#include "common/mpsc_channel.h"
#include "ggml_runtime/job_cancel.h"
#include "serve_batch/engine.h"

namespace vestral::testing {

// The reply of each request in request order; none when the queue refused one or a reply never came.
template <class Family>
std::optional<std::vector<serve_batch::ServeBatchReply<Family>>> served_together(const std::vector<typename Family::Request>& requests) {
    using Request = serve_batch::ServeBatchRequest<Family>;
    auto [sender, receiver] = make_channel<Request>();
    std::vector<ChannelReceiver<serve_batch::ServeBatchReply<Family>>> replies;
    for (const auto& request : requests) {
        auto [reply, answer] = make_reply_channel<serve_batch::ServeBatchReply<Family>>();
        replies.push_back(std::move(answer));
        if (sender.send(Request{std::nullopt, std::move(reply), request, ggml_runtime::new_job_cancel_token()})) return std::nullopt;
    }
    sender.close();
    serve_batch::ServeBatchConfig config;
    config.max_batch = 4;
    serve_batch::run_serve_batch_engine<Family>(std::move(receiver), config, std::make_shared<serve_batch::ServeBatchLeaseHandoff>(),
                                                serve_batch::ServeBatchResidentRuntime<Family>{});
    std::vector<serve_batch::ServeBatchReply<Family>> out;
    for (auto& answer : replies) {
        auto got = answer.try_receive();
        if (!got) return std::nullopt;
        out.push_back(std::move(*got));
    }
    return out;
}

}  // namespace vestral::testing
