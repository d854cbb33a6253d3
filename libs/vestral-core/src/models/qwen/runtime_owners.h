#pragma once
// The Qwen3-ASR runtime owners: what the actor of each kind holds, what its build takes, and the
// checkouts that quote a new owner, spawn its actor and wait for the build. The audio-encoder and
// decoder owners (the split layout) quote nothing; the unified owner quotes its resident
// layer-handle table and is built whole under one host-memory admission of that quote, whose
// claim it holds for its life.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "actors/pinned_runtime_actor.h"
#include "host_memory/host_state_admission.h"
#include "models/lora_adapter/adapter_resolution.h"
#include "models/qwen/decoder_state_plan.h"
#include "models/qwen/execution_error.h"
#include "models/qwen/prepared_runtime.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/pack_handle.h"

namespace vestral::models::qwen {

// How the owners build their device halves on their actors; the defaults load them from the pack.
struct Qwen3AsrOwnerBuilds {
    std::function<std::expected<QwenAudioEncoderRunner, std::string>(const ggml_runtime::RuntimeSource&, const ggml_runtime::GraphRunnerOptions&)> encoder;
    // The flag asks for the logits head on the decoder's runner; the targets are an adapter's.
    std::function<std::expected<qwen_decoder::QwenDecoderRuntime, qwen_decoder::QwenFamilyDecoderError>(const ggml_runtime::RuntimeSource&, const Qwen3AsrHostRuntime&,
                                                                               ggml_runtime::GraphBackendKind, bool,
                                                                               std::span<const qwen_decoder::QwenLoraTarget>)>
        decoder;
    // The planner's read of a pack whose host half is not cached yet.
    std::function<std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError>(const Qwen3AsrDecoderStatePlanRequest&,
                                                                                                  const ggml_runtime::GgufMetadata&)>
        topology_from_pack = prepare_qwen3_asr_topology_from_pack;
};
Qwen3AsrOwnerBuilds default_qwen3_asr_owner_builds();

// The split layout: the audio encoder and the decoder of a pack on owners of their own pools. All
// kinds share the pack's host half.
struct Qwen3AsrEncoderOwner {
    SharedQwen3AsrHost host;
    QwenAudioEncoderRunner encoder;
};
struct Qwen3AsrDecoderOwner {
    SharedQwen3AsrHost host;
    qwen_decoder::QwenDecoderRuntime decoder;
};
// The unified layout: encoder, decoder and logits head on one actor and one direct device lane.
struct Qwen3AsrUnifiedOwner {
    host_memory::AdmittedHostReservation admission;  // declared first: released after what it admitted
    SharedQwen3AsrHost host;
    QwenAudioEncoderRunner encoder;
    qwen_decoder::QwenDecoderRuntime decoder;
    std::uint64_t retained_host_bytes = 0;  // what the pool books for the owner
};

// What a new owner is built from.
struct Qwen3AsrOwnerInputs {
    registry::PackHandle pack;
    SharedQwen3AsrHost host;
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu;
    lora::ResolvedAdapter adapter;  // the decoder's; the other kinds carry none
    // The encoder's options as the unified layout's choice read them on the request's thread; none
    // takes the stage's options for the placement on the owner's actor.
    std::optional<ggml_runtime::GraphRunnerOptions> encoder_options;
};

// The inputs with the quote the pool books for the build; only the unified kind has a host-state quote.
struct Qwen3AsrOwnerQuote {
    Qwen3AsrOwnerInputs inputs;
    std::optional<host_memory::HostStateQuote> host_state;
    std::uint64_t retained_bytes = 0;
};

// The unified owner's quote: its resident layer-handle table, one entry per decoder layer, under
// "qwen-unified-gpu-runtime:" and the pack's content id.
std::expected<Qwen3AsrOwnerQuote, Qwen3AsrExecutionError> quote_qwen3_unified_owner(Qwen3AsrOwnerInputs inputs);
// Bytes of the resident layer-handle table of `layers` decoder layers; none on overflow.
std::optional<std::uint64_t> qwen_resident_layer_handle_bytes(std::uint64_t layers);

// The builds, run on the new owner's actor thread.
std::expected<Qwen3AsrDecoderOwner, Qwen3AsrExecutionError> build_qwen3_decoder_owner(const Qwen3AsrOwnerBuilds& builds, Qwen3AsrOwnerQuote quote);
// Reserves the quote, builds the encoder and the decoder with its logits head on the device,
// checks the unified lane rule, then reconciles the claim with the measured table.
std::expected<Qwen3AsrUnifiedOwner, Qwen3AsrExecutionError> build_qwen3_unified_owner(
    const Qwen3AsrOwnerBuilds& builds, Qwen3AsrOwnerQuote quote,
    const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system());

template <class State, class Key = pools::RuntimeOwnerKeyA>
using Qwen3AsrOwnerPool = pools::OwnerPoolHandle<Key, actors::PinnedActorOwner<State>>;
template <class State, class Key = pools::RuntimeOwnerKeyA>
using Qwen3AsrOwnerCheckout = pools::ExclusiveOwnerCheckout<Key, actors::PinnedActorOwner<State>>;
using Qwen3AsrDecoderKey = pools::RuntimeOwnerKeyH;  // decoder owners are keyed by their adapter too
using Qwen3AsrUnifiedKey = pools::RuntimeOwnerKey<pools::WithStageRunners<pools::NoExtras, 1>>;  // and unified ones by the encoder's options

// An idle owner of the key, or a new one built on its own actor.
std::expected<Qwen3AsrOwnerCheckout<Qwen3AsrEncoderOwner>, Qwen3AsrExecutionError> checkout_exclusive_owner_qwen3_audio_encoder(
    const Qwen3AsrOwnerPool<Qwen3AsrEncoderOwner>& pool, const pools::RuntimeOwnerKeyA& key, const Qwen3AsrOwnerBuilds& builds,
    Qwen3AsrOwnerInputs inputs);
std::expected<Qwen3AsrOwnerCheckout<Qwen3AsrDecoderOwner, Qwen3AsrDecoderKey>, Qwen3AsrExecutionError> checkout_exclusive_owner_qwen3_decoder(
    const Qwen3AsrOwnerPool<Qwen3AsrDecoderOwner, Qwen3AsrDecoderKey>& pool, const Qwen3AsrDecoderKey& key, const Qwen3AsrOwnerBuilds& builds,
    Qwen3AsrOwnerInputs inputs);
std::expected<Qwen3AsrOwnerCheckout<Qwen3AsrUnifiedOwner, Qwen3AsrUnifiedKey>, Qwen3AsrExecutionError> checkout_exclusive_owner_qwen3_unified(
    const Qwen3AsrOwnerPool<Qwen3AsrUnifiedOwner, Qwen3AsrUnifiedKey>& pool, const Qwen3AsrUnifiedKey& key, const Qwen3AsrOwnerBuilds& builds,
    Qwen3AsrOwnerInputs inputs);

}  // namespace vestral::models::qwen
