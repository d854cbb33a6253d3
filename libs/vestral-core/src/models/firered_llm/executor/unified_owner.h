#pragma once
// The FireRed LLM unified owner: encoder, adapter and decoder of one pack on one actor, each on a
// direct GPU lane and all bound to one pack-wide loaded-weight context, so a batch request on the
// device hands no rows across lanes and the weights are resident once.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "execution/runner_weight_lane.h"
#include "models/firered_aed/encoder/encoder_runtime.h"
#include "models/firered_llm/encoder/adapter_graph.h"
#include "models/firered_llm/executor/decoder_owner.h"

namespace vestral::models::firered_llm {

struct FireRedLlmUnifiedOwner {
    host_memory::AdmittedHostReservation admission;  // declared first: released after what it admitted
    std::unique_ptr<firered_aed::FireRedConformerEncoderRuntime> encoder;
    std::unique_ptr<FireRedLlmAdapterRuntime> adapter;
    std::unique_ptr<FireRedLlmDecoderRuntime> decoder;
    std::uint64_t retained_host_bytes = 0;
};

using FireRedLlmComponentLane = ggml_runtime::RunnerWeightLane;

struct FireRedLlmUnifiedLanes {
    FireRedLlmComponentLane encoder, adapter, decoder;
};

// Lanes first, then the decoder's retained context, then encoder against adapter, then encoder
// against decoder.
std::expected<void, FireRedLlmExecutorError> check_firered_llm_unified_runtime(const FireRedLlmUnifiedLanes& lanes);

// Retained: the decoder's weights quote and the encoder's layer handles; peak likewise.
std::expected<host_memory::HostStateQuote, std::string> quote_firered_llm_unified_runtime(std::string_view path, std::uint64_t encoder_layers,
                                                                                         std::uint64_t decoder_bytes);

// The runner options of the stages the scheduler switch reaches, taken once on the request's
// thread, whose scope they read, and carried to the builds on the owner's actor. The decoder is
// never scheduled.
struct FireRedLlmStageRunners {
    ggml_runtime::GraphRunnerOptions encoder;
    ggml_runtime::GraphRunnerOptions adapter;
};
FireRedLlmStageRunners firered_llm_stage_runners(ggml_runtime::GraphBackendKind placement);

struct FireRedLlmUnifiedQuote {
    host_memory::HostStateQuote host_state;
    std::uint64_t retained_bytes = 0;  // what the pool frees room for among idle owners
    registry::PackHandle pack;
    firered_aed::FireRedConfig encoder;
    FireRedLlmDecoderConfig decoder;
    FireRedLlmStageRunners runners;  // the options the lane's check read
};

// Runs on the owner's actor thread: the three components on the device under one admission.
std::expected<FireRedLlmUnifiedOwner, FireRedLlmExecutorError> build_firered_llm_unified_owner(
    FireRedLlmUnifiedQuote quote, const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system());

// The checkout's key with the runner options of the owner's encoder and adapter.
using FireRedLlmUnifiedKey = pools::RuntimeOwnerKey<pools::WithStageRunners<pools::NoExtras, 2>>;
using FireRedLlmUnifiedPool = pools::OwnerPoolHandle<FireRedLlmUnifiedKey, actors::PinnedActorOwner<FireRedLlmUnifiedOwner>>;
using FireRedLlmUnifiedCheckout = pools::ExclusiveOwnerCheckout<FireRedLlmUnifiedKey, actors::PinnedActorOwner<FireRedLlmUnifiedOwner>>;

std::expected<FireRedLlmUnifiedCheckout, FireRedLlmExecutorError> checkout_firered_llm_unified_runtime(const FireRedLlmUnifiedPool& pool,
                                                                                                     pools::RuntimeOwnerKeyA key, const registry::PackHandle& pack,
                                                                                                     const firered_aed::FireRedConfig& encoder,
                                                                                                     const FireRedLlmDecoderConfig& decoder,
                                                                                                     const FireRedLlmStageRunners& runners);

}  // namespace vestral::models::firered_llm
