#pragma once
// The Qwen serve batch's owner thread and lane: the owner gathers compatible jobs from its
// bounded queue and runs them as batches until the queue is disconnected and nothing is
// deferred (or a failure poisoned its decoder); the lane starts the owner under the caller's
// scope, queues a request and waits for its reply. Lanes live in the family's lane registry.
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "models/qwen_decoder/serve_batch/batch_types.h"
#include "registry/serve_batch_lane_worker.h"
#include "serve_batch/lane_entry.h"
#include "serve_batch/lease_handoff.h"

namespace vestral::models::qwen_decoder {

void run_qwen_serve_batch_owner(QwenServeBatchReceiver receiver, const QwenServeBatchOwnerConfig& config,
                                const std::shared_ptr<serve_batch::ServeBatchLeaseHandoff>& handle);

struct QwenServeBatchLane {
    QwenServeBatchLane(QwenServeBatchOwnerConfig config, std::shared_ptr<serve_batch::ServeBatchLeaseHandoff> owner_state,
                       std::shared_ptr<std::atomic<bool>> alive, ChannelSender<QwenServeBatchJob> sender, std::thread owner)
        : config(config), owner_state(std::move(owner_state)), alive(std::move(alive)), worker(std::move(sender), std::move(owner)) {}

    QwenServeBatchOwnerConfig config;
    std::shared_ptr<serve_batch::ServeBatchLeaseHandoff> owner_state;
    std::shared_ptr<std::atomic<bool>> alive;  // true until the owner loop has returned
    registry::ServeBatchLaneWorker<QwenServeBatchJob> worker;

    bool live() const { return alive->load(); }
    void stop() { worker.shut_down(); }
};

std::expected<std::shared_ptr<QwenServeBatchLane>, std::string> start_qwen_serve_batch_lane(const QwenServeBatchOwnerConfig& config,
                                                                                            std::string thread_name);

// Queues the job (a full queue retried every millisecond until `submit_wait`) and waits up to
// `reply_timeout` for its reply.
QwenServeBatchReply submit_qwen_serve_batch_job(QwenServeBatchLane& lane, QwenServeBatchRequest request);

// Keys and values of every layer over the request's resident span in f32.
std::uint64_t qwen_serve_batch_slot_bytes(const QwenServeBatchRequest& request);

// Refuses a width below 2 and the CPU class; caps the width by device memory.
std::expected<QwenServeBatchOwnerConfig, ServeBatchError> qwen_serve_batch_lane_config(const QwenServeBatchRequest& request,
                                                                                     std::uint64_t requested_max_batch, std::uint64_t queue_capacity);

template <class Key>
using QwenServeBatchLaneRegistry = serve_batch::LaneRegistry<Key, QwenServeBatchLane>;

// The lane of `key` (found, or started here) and the request's reply through it. A request that
// recorded a failure retires the lane, so the next one starts anew.
template <class Key>
QwenServeBatchReply serve_batch_lane_qwen(const QwenServeBatchLaneRegistry<Key>& registry, const QwenServeBatchOwnerConfig& config, const Key& key,
                                          QwenServeBatchRequest request) {
    const char* backend = serve_batch::serve_batch_backend_class(request.backend_class);
    auto lane = serve_batch::acquire_serve_batch_lane(registry, key, [&] {
        return start_qwen_serve_batch_lane(config, "vestral-qwen-serve-batch-" + std::string(backend) + "-" + std::to_string(config.width));
    });
    if (!lane) return std::unexpected(std::move(lane.error()));
    auto reply = submit_qwen_serve_batch_job(**lane, std::move(request));
    if (ggml_runtime::collect_first_failures(ggml_runtime::current_failure_list())) serve_batch::forget_serve_batch_lane(registry, key, *lane);
    return reply;
}

}  // namespace vestral::models::qwen_decoder
