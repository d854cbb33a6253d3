#include "models/qwen_decoder/serve_batch/owner.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <ranges>

#include "common/checked_math.h"
#include "memory_admission/execution_scope_reads.h"
#include "models/qwen_decoder/serve_batch/run.h"

namespace vestral::models::qwen_decoder {

namespace {

// Path components with either separator; repeated separators make no empty component.
std::vector<std::string> lane_path_components(const std::filesystem::path& path) {
    std::string text = path.generic_string();
    std::ranges::replace(text, '\\', '/');
    std::vector<std::string> parts;
    for (auto part : std::views::split(text, '/')) {
        if (!part.empty()) parts.emplace_back(part.begin(), part.end());
    }
    if (!text.empty() && text.front() == '/') parts.insert(parts.begin(), "/");
    return parts;
}

// Keys and values of every layer over the request's resident span in f32.
std::uint64_t qwen_serve_batch_slot_bytes(const QwenServeBatchRequest& request) {
    const auto& g = request.geometry;
    std::uint64_t bytes = 2 * 4;
    for (std::uint64_t f : {g.n_layers, request.stable_reserve, g.n_kv_heads, g.head_dim}) {
        bytes = checked_mul(bytes, f).value_or(std::numeric_limits<std::uint64_t>::max());
    }
    return bytes;
}

}  // namespace

void feed_key(execution::KeyStream& stream, const QwenServeBatchLaneKey& key) {
    stream.text(key.runtime_identity);
    execution::hash_resource_key(key.lane, stream);
    stream.u64(key.resident_positions);
    stream.u64(key.max_batch);
    stream.byte(key.native_gqa ? 1 : 0);
}

bool QwenServeBatchFamily::is_batch_compatible(const Request& a, const Request& b) {
    return a.runtime_key == b.runtime_key && lane_path_components(a.pack_path) == lane_path_components(b.pack_path);
}

serve_batch::ServeBatchLaneRequest QwenServeBatchFamily::lane_request(const Request& request) {
    return {request.backend_class != BackendClass::Cpu, false, serve_batch::serve_batch_lane_provider(request.backend_class),
            serve_batch::serve_batch_backend_class(request.backend_class), qwen_serve_batch_slot_bytes(request)};
}

QwenServeBatchLaneKey QwenServeBatchFamily::lane_key(const Request& request, std::size_t width) {
    return {request.runtime_key.pack, execution::current_device_lane_scope().value_or(execution::ExecutionLaneKey{}), request.stable_reserve, width,
            qwen_llm_native_gqa_enabled(false)};
}

void QwenServeBatchFamily::run_owner(QwenServeBatchReceiver receiver, const serve_batch::ServeBatchConfig& config,
                                     const std::shared_ptr<serve_batch::ServeBatchLeaseHandoff>& handoff) {
    run_qwen_serve_batch_owner(std::move(receiver), QwenServeBatchOwnerConfig{config}, handoff);
}

void run_qwen_serve_batch_owner(QwenServeBatchReceiver receiver, const QwenServeBatchOwnerConfig& config,
                                const std::shared_ptr<serve_batch::ServeBatchLeaseHandoff>& handle) {
    QwenServeBatchDeferred deferred;
    QwenServeBatchState state;
    // The receipt of the scope the owner thread was started under.
    state.receipt = execution::current_lease_ledger_handle();
    while (!state.poisoned) {
        // The owner holds no lease of its own to settle a hand-off against.
        (void)handle->take();
        auto batch = serve_batch::serve_batch_take_requests<QwenServeBatchFamily>(deferred, receiver, config.max_batch, config.admission_window);
        if (!batch) break;
        if (config.trace) std::fprintf(stderr, "vestral qwen serve batch: drained %zu request(s)\n", batch->size());
        for (QwenServeBatchJob& job : run_qwen_serve_batch(state, std::move(*batch), receiver, config.max_batch, config.trace, config.decode_cycle_observer)) {
            deferred.push_back(std::move(job));
        }
    }
    // A poisoned owner drops what still waits: its submitters read a gone owner and retry on a new lane.
    handle->close();
}

}  // namespace vestral::models::qwen_decoder
