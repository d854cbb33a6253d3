/*
 * Creates the three owner pools and derives the keys under which their owners are shared. A key
 * joins the pack, the device lane and the graph settings that matter to the owner. The lane is
 * read from the ambient request scope, so a key must be built while that scope is active;
 * otherwise it names the CPU.
 */
#include "models/whisper/executor/owners.h"

#include "execution/native_execution_scope.h"

namespace vestral::models::whisper {

namespace {

// The lane the request's scope resolved, else the CPU.
execution::ExecutionLaneKey request_device() {
    if (auto lane = execution::current_device_lane_scope()) return *lane;
    return {{{"cpu", std::nullopt, 0}, std::nullopt}, 0, 0};
}

// The placement's byte in an owner key: 0 CPU, 1 Metal, 2 GPU.
std::uint8_t placement_key_byte(ggml_runtime::GraphBackendKind placement) { return static_cast<std::uint8_t>(placement); }

}  // namespace

// Each pool receives the whole idle limit, not a share of it. Decoder and unified owners use the
// same key type but separate pools, so equal keys never mix them.
WhisperOwnerPools new_whisper_owner_pools(std::uint64_t idle_byte_limit) {
    return {pools::new_named_owner_pool<WhisperEncoderKey, WhisperOwner<WhisperEncoderOwnerState>>(kWhisperEncoderOwnerName, idle_byte_limit),
            pools::new_named_owner_pool<WhisperDecoderKey, WhisperOwner<WhisperDecoderOwnerState>>(kWhisperDecoderOwnerName, idle_byte_limit),
            pools::new_named_owner_pool<WhisperDecoderKey, WhisperOwner<WhisperUnifiedOwnerState>>(kWhisperUnifiedOwnerName, idle_byte_limit)};
}

void trim_whisper_owner_pools(const WhisperOwnerPools& pools) { pools::purge_owner_pools(pools.encoder, pools.decoder, pools.unified); }

WhisperEncoderKey whisper_encoder_owner_key(const ggml_runtime::RuntimeSource& pack, ggml_runtime::GraphBackendKind placement) {
    return pools::runtime_owner_key(pack, request_device(), pools::OneFlag{placement_key_byte(placement)});
}

WhisperDecoderKey whisper_decoder_owner_key(const ggml_runtime::RuntimeSource& pack, ggml_runtime::GraphBackendKind placement,
                                            const ggml_runtime::GraphRunnerOptions& config) {
    // Scheduler use takes the top bit of the placement byte: GPU placement is 2 without the
    // scheduler and 0x82 with it. Placement values must stay below 0x80 to remain distinct.
    return pools::runtime_owner_key(
        pack, request_device(), pools::TwoValuesOneChoice{config.context_bytes, config.node_capacity,
                                                          static_cast<std::uint8_t>(placement_key_byte(placement) | (config.use_scheduler ? 0x80 : 0))});
}

}  // namespace vestral::models::whisper
