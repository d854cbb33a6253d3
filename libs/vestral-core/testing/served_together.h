#pragma once
// A family's serve-batch requests as the family serve-batch tests run them: queued at once on an
// engine of width 4 and run to the end on this thread, to compare with each request served alone;
// or one request alone on a device that loses every compute.
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "common/mpsc_channel.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/job_cancel.h"
#include "serve_batch/engine.h"
#include "simulated_gpu.h"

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

// `request` served alone while `device` reports its computes lost, on a thread of its own under
// this thread's scope: the backend it opens and loses stays with that thread.
template <class Family>
auto served_on_lost_device(ggml_test_device* device, const typename Family::Request& request) {
    return std::async(std::launch::async, [&, scope = *execution::current_native_execution_scope()] {
               const auto previous = execution::enter_native_execution_scope(scope);
               ggml_test_faults faults{};
               faults.compute_status = GGML_STATUS_DEVICE_LOST;
               ggml_test_device_set_faults(device, &faults);
               typename Family::Resident resident;
               auto result = Family::run_serial(resident, request);
               ggml_test_faults clear{};
               ggml_test_device_set_faults(device, &clear);
               return result;
           }).get();
}

}  // namespace vestral::testing
