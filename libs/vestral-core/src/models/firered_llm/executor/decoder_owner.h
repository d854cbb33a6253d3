#pragma once
// The FireRed LLM decoder owner: what a pooled actor holds (the pack's Qwen2 decoder with its
// token embedding) and the checkout that quotes a new owner, spawns its actor and builds it there
// under one host-memory admission whose claim the owner holds for its life.
#include <cstdint>
#include <expected>
#include <memory>

#include "actors/pinned_runtime_actor.h"
#include "host_memory/host_state_admission.h"
#include "models/firered_llm/decoder/greedy_decode.h"
#include "models/firered_llm/import/executor_error.h"
#include "packs/gguf_tensor_index.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/admitted_runtime_owner.h"
#include "registry/pack_handle.h"

namespace vestral::models::firered_llm {

using FireRedLlmDecoderOwner = registry::AdmittedRuntimeOwner<FireRedLlmDecoderRuntime>;

struct FireRedLlmOwnerQuote {
    host_memory::HostStateQuote host_state;
    std::uint64_t retained_bytes = 0;
    registry::PackHandle pack;
    FireRedLlmDecoderConfig config;
};

// The request's KV cache lives with the decode, not the owner: the key is the pack and lane alone.
using FireRedLlmDecoderKey = pools::RuntimeOwnerKeyA;
using FireRedLlmDecoderPool = pools::OwnerPoolHandle<FireRedLlmDecoderKey, actors::PinnedActorOwner<FireRedLlmDecoderOwner>>;
using FireRedLlmDecoderCheckout = pools::ExclusiveOwnerCheckout<FireRedLlmDecoderKey, actors::PinnedActorOwner<FireRedLlmDecoderOwner>>;

// Host bytes a built decoder keeps, priced from the pack: its layer handles and the stored bytes of
// every language-model tensor its arena copies (all but the token embedding, which stays mapped).
std::expected<std::uint64_t, std::string> quote_firered_llm_decoder_weights(const ggml_runtime::GgufTensorIndex& index, const FireRedLlmDecoderConfig& config);

std::expected<FireRedLlmDecoderCheckout, FireRedLlmExecutorError> checkout_firered_llm_split_decoder(const FireRedLlmDecoderPool& pool,
                                                                                                   FireRedLlmDecoderKey key, const registry::PackHandle& pack,
                                                                                                   const FireRedLlmDecoderConfig& config);

}  // namespace vestral::models::firered_llm
