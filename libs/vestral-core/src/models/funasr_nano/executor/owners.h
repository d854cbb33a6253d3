#pragma once
// The FunASR-Nano runtime owners, each on its own pinned actor in a pool of its kind: the
// encoder-adapter owner (SAN-M encoder and adaptor), the decoder owner (the Qwen3 decoder, built
// under host-memory admission of its quote) and the unified owner (all three on one direct GPU
// lane over one pack-wide weight binding). Encoder-adapter and unified owners weigh nothing in
// their pools; their device memory is admitted where it is allocated.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "actors/pinned_runtime_actor.h"
#include "decoding/mapped_token_embedding.h"
#include "host_memory/host_state_admission.h"
#include "models/funasr_nano/encoder/adapter_graph.h"
#include "models/funasr_nano/encoder/encoder_runtime.h"
#include "models/funasr_nano/import/executor_error.h"
#include "models/funasr_nano/import/runtime_contract.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/pack_handle.h"

namespace vestral::models::funasr_nano {

struct FunasrNanoEncoderAdapterRuntime {
    std::unique_ptr<FunasrNanoEncoderRuntime> encoder;
    std::unique_ptr<FunasrNanoAdapterRuntime> adapter;
};

struct FunasrNanoDecoderRuntime {
    host_memory::AdmittedHostReservation admission;  // declared first: released after what it admitted
    qwen_decoder::QwenDecoderRuntime decoder;
    decoding::MappedTokenEmbedding embedding;
};

// A decoder owner, which the pool weighs by the host bytes its admission settled.
struct FunasrNanoDecoderOwner {
    FunasrNanoDecoderRuntime runtime;
    std::uint64_t retained_host_bytes = 0;
};

struct FunasrNanoUnifiedRuntime {
    FunasrNanoEncoderAdapterRuntime stages;
    FunasrNanoDecoderRuntime decoder;
};

// What a new owner is built from; each checkout takes its own copy.
struct FunasrNanoOwnerInputs {
    registry::PackHandle pack;
    FunasrNanoEncoderMetadata encoder;
    FunasrNanoAdaptorMetadata adaptor;
    FunasrNanoLlmMetadata llm;
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu;
};

// The inputs, the decoder's host-state quote (decoder and unified kinds) and the bytes the pool books.
struct FunasrNanoOwnerQuote {
    FunasrNanoOwnerInputs inputs;
    std::optional<host_memory::HostStateQuote> host_state;
    std::uint64_t retained_bytes = 0;
};

// The decoder's retained and peak host bytes under "funasr-nano-decoder-runtime:" and the pack's
// content id; failures are the decoder's ownership failures.
std::expected<host_memory::HostStateQuote, FunasrNanoExecutorError> quote_funasr_nano_decoder(const ggml_runtime::RuntimeSource& source,
                                                                                              const FunasrNanoLlmMetadata& llm);

// Builds the decoder under host-memory admission of `quote`.
std::expected<FunasrNanoDecoderRuntime, FunasrNanoExecutorError> measure_funasr_nano_decoder_host_state(
    const ggml_runtime::RuntimeSource& source, const FunasrNanoLlmMetadata& llm, ggml_runtime::GraphBackendKind placement,
    const host_memory::HostStateQuote& quote, const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system());

// What the unified rule reads of one runner: its lane and the weight binding it retained.
struct FunasrNanoRunnerBinding {
    ggml_runtime::GraphBackendKind backend = ggml_runtime::GraphBackendKind::Cpu;
    bool scheduled = false;
    const void* backend_handle = nullptr;
    const void* weights = nullptr;  // the loaded-weight context; none when nothing was retained
};

// Direct GPU lanes for all three runners, a retained binding in encoder and decoder, and the one
// binding and backend shared by all three.
std::expected<void, FunasrNanoExecutorError> check_funasr_nano_unified_runtime(const FunasrNanoRunnerBinding& encoder,
                                                                               const FunasrNanoRunnerBinding& adapter,
                                                                               const FunasrNanoRunnerBinding& decoder);

template <class State, class Key>
using FunasrNanoOwnerPool = pools::OwnerPoolHandle<Key, actors::PinnedActorOwner<State>>;
template <class State, class Key>
using FunasrNanoOwnerCheckout = pools::ExclusiveOwnerCheckout<Key, actors::PinnedActorOwner<State>>;
using FunasrNanoRuntimeKey = pools::RuntimeOwnerKeyA;
using FunasrNanoDecoderRuntimeKey = pools::RuntimeOwnerKeyC;  // the backend placement byte after the head
using FunasrNanoUnifiedRuntimeKey = pools::RuntimeOwnerKey<pools::WithStageRunners<pools::OneFlag, 1>>;  // and the stages' options

std::expected<FunasrNanoOwnerCheckout<FunasrNanoEncoderAdapterRuntime, FunasrNanoRuntimeKey>, FunasrNanoExecutorError>
checkout_exclusive_owner_funasr_encoder_adapter(const FunasrNanoOwnerPool<FunasrNanoEncoderAdapterRuntime, FunasrNanoRuntimeKey>& pool,
                                                FunasrNanoRuntimeKey key, FunasrNanoOwnerInputs inputs);
std::expected<FunasrNanoOwnerCheckout<FunasrNanoDecoderOwner, FunasrNanoDecoderRuntimeKey>, FunasrNanoExecutorError>
checkout_exclusive_owner_funasr_decoder(const FunasrNanoOwnerPool<FunasrNanoDecoderOwner, FunasrNanoDecoderRuntimeKey>& pool,
                                        FunasrNanoDecoderRuntimeKey key, FunasrNanoOwnerInputs inputs);
// The unified owner's encoder and adapter build with `stage_options`, the ones its lane's check read.
std::expected<FunasrNanoOwnerCheckout<FunasrNanoUnifiedRuntime, FunasrNanoUnifiedRuntimeKey>, FunasrNanoExecutorError>
checkout_exclusive_owner_funasr_unified(const FunasrNanoOwnerPool<FunasrNanoUnifiedRuntime, FunasrNanoUnifiedRuntimeKey>& pool,
                                        FunasrNanoDecoderRuntimeKey key, FunasrNanoOwnerInputs inputs, const ggml_runtime::GraphRunnerOptions& stage_options);

}  // namespace vestral::models::funasr_nano
