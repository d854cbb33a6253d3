#include "models/qwen_decoder/serve_batch/owner.h"

#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>

#include "common/checked_math.h"
#include "common/panic_payload.h"
#include "common/thread_name.h"
#include "memory_admission/execution_scope_reads.h"
#include "models/qwen_decoder/serve_batch/run.h"
#include "models/qwen_decoder/serve_batch/slots.h"

namespace vestral::models::qwen_decoder {

void run_qwen_serve_batch_owner(QwenServeBatchReceiver receiver, const QwenServeBatchOwnerConfig& config,
                                const std::shared_ptr<serve_batch::ServeBatchLeaseHandoff>& handle) {
    QwenServeBatchDeferred deferred;
    QwenServeBatchState state;
    // The receipt of the scope the owner thread was started under.
    state.receipt = execution::current_lease_ledger_handle();
    while (!state.poisoned) {
        // The owner holds no lease of its own to settle a hand-off against.
        (void)handle->take();
        auto batch = gather_qwen_serve_batch(deferred, receiver, config.width, config.gather_window);
        if (!batch) break;
        if (config.trace) std::fprintf(stderr, "vestral qwen serve batch: drained %zu request(s)\n", batch->size());
        for (QwenServeBatchJob& job : run_qwen_serve_batch(state, std::move(*batch), receiver, config.width, config.trace, config.decode_cycle_observer)) {
            deferred.push_back(std::move(job));
        }
    }
    // A poisoned owner drops what still waits: its submitters read a gone owner and retry on a new lane.
    handle->close();
}

std::expected<std::shared_ptr<QwenServeBatchLane>, std::string> start_qwen_serve_batch_lane(const QwenServeBatchOwnerConfig& config,
                                                                                            std::string thread_name) {
    auto [sender, receiver] = make_bounded_channel<QwenServeBatchJob>(std::max<std::uint64_t>(config.queue_capacity, 1));
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto handle = std::make_shared<serve_batch::ServeBatchLeaseHandoff>();
    try {
        std::thread owner([name = std::move(thread_name), scope = execution::current_native_execution_scope(), receiver = std::move(receiver), config,
                           handle, alive]() mutable {
            set_current_thread_name(name);
            try {
                std::optional<execution::PreviousNativeExecutionScope> previous;
                if (scope) previous.emplace(execution::enter_native_execution_scope(std::move(*scope)));
                run_qwen_serve_batch_owner(std::move(receiver), config, handle);
            } catch (...) {
                const std::string text = panic_payload_message(std::current_exception());
                std::fprintf(stderr, "vestral qwen serve batch owner thread failed: %s\n", text.c_str());
            }
            alive->store(false);
        });
        return std::make_shared<QwenServeBatchLane>(config, std::move(handle), std::move(alive), std::move(sender), std::move(owner));
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

QwenServeBatchReply submit_qwen_serve_batch_job(QwenServeBatchLane& lane, QwenServeBatchRequest request) {
    using E = ServeBatchError;
    auto [reply, answer] = make_reply_channel<QwenServeBatchReply>();
    auto sender = lane.worker.sender();
    if (!sender) return std::unexpected(E{E::Disconnected{}});
    QwenServeBatchJob job{execution::current_native_execution_scope(), std::move(reply), std::move(request)};
    const auto submit_deadline = std::chrono::steady_clock::now() + lane.config.submit_wait;
    while (auto refused = sender->try_send(std::move(job))) {
        if (refused->first == SendRefusal::Disconnected) return std::unexpected(E{E::Disconnected{}});
        if (std::chrono::steady_clock::now() >= submit_deadline) return std::unexpected(E{E::QueueFull{}});
        job = std::move(refused->second);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sender.reset();
    const auto reply_deadline = std::chrono::steady_clock::now() + lane.config.reply_timeout;
    if (auto got = answer.receive_until(reply_deadline)) return std::move(*got);
    if (std::chrono::steady_clock::now() >= reply_deadline) return std::unexpected(E{E::ReplyTimedOut{}});
    return std::unexpected(E{E::Disconnected{}});
}

std::uint64_t qwen_serve_batch_slot_bytes(const QwenServeBatchRequest& request) {
    const auto& g = request.geometry;
    std::uint64_t bytes = 2 * 4;
    for (std::uint64_t f : {g.n_layers, request.stable_reserve, g.n_kv_heads, g.head_dim}) {
        bytes = checked_mul(bytes, f).value_or(std::numeric_limits<std::uint64_t>::max());
    }
    return bytes;
}

std::expected<QwenServeBatchOwnerConfig, ServeBatchError> qwen_serve_batch_lane_config(const QwenServeBatchRequest& request,
                                                                                     std::uint64_t requested_max_batch, std::uint64_t queue_capacity) {
    using E = ServeBatchError;
    if (requested_max_batch < 2) return std::unexpected(E{E::MaxBatchTooSmall{requested_max_batch}});
    const auto provider = serve_batch::serve_batch_lane_provider(request.backend_class);
    if (request.backend_class == BackendClass::Cpu) return std::unexpected(E{E::UnsupportedBackend{provider}});
    QwenServeBatchOwnerConfig config;
    config.requested_max_batch = requested_max_batch;
    config.width = serve_batch::cap_serve_batch_width_by_vram(std::min<std::uint64_t>(requested_max_batch, 8), provider,
                                                              serve_batch::current_serve_batch_device_record(), qwen_serve_batch_slot_bytes(request));
    config.queue_capacity = std::max<std::uint64_t>(queue_capacity, 1);
    config.trace = serve_batch::serve_batch_trace_enabled();
    return config;
}

}  // namespace vestral::models::qwen_decoder
