#pragma once
// The Whisper executor's three owner pools (encoder owners, decoder owners, unified GPU owners)
// and their checkouts. An owner is a pinned actor whose state starts empty but for the shared
// prepared runtime; the jobs that run on it build the encoder session or the decoder and keep
// them for the owner's later jobs. Owners of one pool are shared only between equal keys.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "actors/pinned_runtime_actor.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/whisper/encoder/encoder_prelude.h"
#include "models/whisper/encoder/encoder_session.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/decoder/persistent_decoder.h"
#include "models/whisper/runtime/prepared_runtime.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperEncoderOwnerName = "vestral-whisper-encoder-owner";
inline constexpr std::string_view kWhisperDecoderOwnerName = "vestral-whisper-decoder-owner";
inline constexpr std::string_view kWhisperUnifiedOwnerName = "vestral-whisper-unified-gpu-owner";

// Roles in ownership failures.
inline constexpr std::string_view kEncoderRole = "encoder";
inline constexpr std::string_view kDecoderRole = "decoder";
inline constexpr std::string_view kUnifiedRole = "unified-runtime";

// What a retained decoder was built for: a later job reuses it only when its own key is equal.
struct WhisperDecoderReuseKey {
    ggml_runtime::GraphRunnerOptions graph;
    bool use_loaded_f16 = false;
    std::optional<std::uint64_t> planned_self_kv_rows;
    std::uint64_t encoder_frames = 0;
    std::uint64_t context_length = 0;  // the pack's decoder positions
    WhisperDecoderDims dims;
    bool operator==(const WhisperDecoderReuseKey&) const = default;
};
struct RetainedWhisperDecoder {
    WhisperDecoderReuseKey key;
    WhisperPersistentDecoder decoder;
};

// What each owner keeps past its jobs, the weight the pool gives it among idle owners (the
// prepared runtime is the prepared cache's, counted there).
inline std::uint64_t retained_decoder_bytes(const std::optional<RetainedWhisperDecoder>& retained) {
    return retained ? retained->decoder.held_bytes() : 0;
}

struct WhisperEncoderOwnerState {
    SharedWhisperPrepared prepared;
    CachedPreludeRuntime prelude;
    WhisperEncoderSession session;
    std::uint64_t kept_bytes() const { return whisper_prelude_bytes(prelude) + whisper_encoder_session_bytes(session); }
};
struct WhisperDecoderOwnerState {
    SharedWhisperPrepared prepared;
    std::optional<RetainedWhisperDecoder> decoder;  // the retained decoder state
    std::uint64_t kept_bytes() const { return retained_decoder_bytes(decoder); }
};
struct WhisperUnifiedOwnerState {
    SharedWhisperPrepared prepared;
    CachedPreludeRuntime prelude;
    WhisperEncoderSession session;
    std::optional<RetainedWhisperDecoder> decoder;
    std::uint64_t kept_bytes() const {
        return whisper_prelude_bytes(prelude) + whisper_encoder_session_bytes(session) + retained_decoder_bytes(decoder);
    }
};

// Encoder keys carry the runner placement; decoder and unified keys the decoder graph
// configuration (context bytes, node capacity, scheduler use).
using WhisperEncoderKey = pools::RuntimeOwnerKeyC;
using WhisperDecoderKey = pools::RuntimeOwnerKeyF;

template <class State>
using WhisperOwner = actors::PinnedActorOwner<State>;
template <class Key, class State>
using WhisperOwnerPool = pools::OwnerPoolHandle<Key, WhisperOwner<State>>;
template <class Key, class State>
using WhisperOwnerCheckout = pools::ExclusiveOwnerCheckout<Key, WhisperOwner<State>>;

struct WhisperOwnerPools {
    WhisperOwnerPool<WhisperEncoderKey, WhisperEncoderOwnerState> encoder;
    WhisperOwnerPool<WhisperDecoderKey, WhisperDecoderOwnerState> decoder;
    WhisperOwnerPool<WhisperDecoderKey, WhisperUnifiedOwnerState> unified;
};

// Limits from the owner pool table; `idle_byte_limit` is the available memory at construction.
WhisperOwnerPools new_whisper_owner_pools(std::uint64_t idle_byte_limit);

// Trims each pool in turn: idle owners go, owners out now are dropped when they come back.
void trim_whisper_owner_pools(const WhisperOwnerPools& pools);

WhisperEncoderKey whisper_encoder_owner_key(const ggml_runtime::RuntimeSource& pack, ggml_runtime::GraphBackendKind placement);
WhisperDecoderKey whisper_decoder_owner_key(const ggml_runtime::RuntimeSource& pack, ggml_runtime::GraphBackendKind placement,
                                            const ggml_runtime::GraphRunnerOptions& config);

// What a new owner's actor starts with; it retains nothing until its first job builds what it keeps.
struct WhisperOwnerQuote {
    std::uint64_t retained_bytes = 0;
    SharedWhisperPrepared prepared;
};

// An idle owner of the key, else a new actor whose state holds only the prepared runtime.
// Failures are the runtime-ownership error of `role`.
template <class Key, class State>
std::expected<WhisperOwnerCheckout<Key, State>, WhisperExecutorError> checkout_whisper_owner(
    const WhisperOwnerPool<Key, State>& pool, Key key, SharedWhisperPrepared prepared, std::string_view role) {
    auto quote = [prepared = std::move(prepared)]() mutable -> std::expected<WhisperOwnerQuote, WhisperExecutorError> {
        return WhisperOwnerQuote{0, std::move(prepared)};
    };
    auto build = [](WhisperOwnerQuote quote) -> std::expected<State, WhisperExecutorError> { return State{std::move(quote.prepared)}; };
    auto wrap = [role](const execution::PinnedRuntimeActorError& error) { return wrap_pinned_actor_error(role, error); };
    return pools::checkout_pinned_actor(pool, std::move(key), std::nullopt, std::move(quote), std::move(build), std::move(wrap));
}

}  // namespace vestral::models::whisper
