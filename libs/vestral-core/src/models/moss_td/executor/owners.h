#pragma once
// The two MOSS runtime owners, each on its own pinned actor: the audio encoder with its host
// adaptor, and the language model with its token embedding. Each is quoted in host memory before
// its actor builds it and admitted with what it reports once built.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "decoding/mapped_token_embedding.h"
#include "host_memory/host_state_admission.h"
#include "models/moss_td/encoder/audio_encoder.h"
#include "models/moss_td/executor/prepared_runtime.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "pools/runtime_owner_key.h"
#include "registry/admitted_runtime_owner.h"
#include "registry/pack_handle.h"

namespace vestral::models::moss_td {

inline constexpr std::string_view kMossTdEncoderOwnerName = "vestral-moss-td-encoder-owner";
inline constexpr std::string_view kMossTdDecoderOwnerName = "vestral-moss-td-decoder-owner";
inline constexpr std::string_view kMossTdUnifiedOwnerName = "vestral-moss-td-unified-owner";

// An owner serves only the runner options it was built with: the stage's, and the decoder's too
// for the unified kind.
struct MossTdStageOptions {
    ggml_runtime::GraphRunnerOptions stage;
    ggml_runtime::GraphRunnerOptions decoder;
    bool operator==(const MossTdStageOptions&) const = default;
};
void feed_extras(execution::KeyStream& stream, const MossTdStageOptions& options);
using MossTdOwnerKey = pools::RuntimeOwnerKey<MossTdStageOptions>;

using MossTdEncoderOwner = registry::AdmittedRuntimeOwner<MossTdEncoderRuntime>;

struct MossTdDecoderOwner {
    host_memory::AdmittedHostReservation admission;
    std::optional<qwen_decoder::QwenDecoderRuntime> decoder;
    decoding::MappedTokenEmbedding embedding;
    std::uint64_t retained_host_bytes = 0;
};

// Both stages on one accelerator, for the batch requests of a direct device lane.
struct MossTdUnifiedOwner {
    host_memory::AdmittedHostReservation admission;
    MossTdEncoderOwner encoder;
    MossTdDecoderOwner decoder;
    std::uint64_t retained_host_bytes = 0;
};

// What a build takes: the pack, its shared prepared runtime, the stage's runner options (made on
// the request's thread, whose lane they read) and its quote.
struct MossTdOwnerQuote {
    host_memory::HostStateQuote host_state;
    std::uint64_t retained_bytes = 0;
    registry::PackHandle pack;
    std::shared_ptr<const MossTdPreparedRuntime> prepared;
    ggml_runtime::GraphRunnerOptions options;
    ggml_runtime::GraphRunnerOptions decoder_options;  // the unified kind's second stage
};

// On the CPU the adaptor's six tensors as host f32 ("moss-td-cpu-adaptor:{content id}"); off it
// nothing, the adaptor being a graph over the loaded weights.
std::expected<MossTdOwnerQuote, std::string> quote_moss_td_encoder_owner(registry::PackHandle pack, std::shared_ptr<const MossTdPreparedRuntime> prepared,
                                                                        const ggml_runtime::GraphRunnerOptions& options);
// One layer-table entry per decoder layer ("moss-td-decoder-runtime:{content id}").
std::expected<MossTdOwnerQuote, std::string> quote_moss_td_decoder_owner(registry::PackHandle pack, std::shared_ptr<const MossTdPreparedRuntime> prepared,
                                                                        const ggml_runtime::GraphRunnerOptions& options);

// Both stages on the accelerator without the scheduler, or "MOSS unified runtime quote requires
// direct GPU stages"; as the decoder's ("moss-td-unified-runtime:{content id}").
std::expected<MossTdOwnerQuote, std::string> quote_moss_td_unified_owner(registry::PackHandle pack, std::shared_ptr<const MossTdPreparedRuntime> prepared,
                                                                        const ggml_runtime::GraphRunnerOptions& encoder,
                                                                        const ggml_runtime::GraphRunnerOptions& decoder);

// Built on the owner's actor; the failure text is the family's request text.
std::expected<MossTdEncoderOwner, std::string> build_moss_td_encoder_owner(MossTdOwnerQuote quote);
std::expected<MossTdDecoderOwner, std::string> build_moss_td_decoder_owner(MossTdOwnerQuote quote);
std::expected<MossTdUnifiedOwner, std::string> build_moss_td_unified_owner(MossTdOwnerQuote quote);

}  // namespace vestral::models::moss_td
