/*
 * Opens a pack as a speaker embedder and supplies the two callbacks that do its work. Opening
 * parses only the tensor index and computes the host byte quote, so a bad index is reported before
 * the embedder exists. The build callback turns the pack into a runtime, and the embed callback
 * takes samples through the features to the embedding. Both translate lower-level errors into the
 * embedder's own kinds.
 */
#include "common/first_failure.h"
#include "models/wespeaker_resnet/executor/embedder.h"

#include "models/wespeaker_resnet/encoder/embedding_graph.h"
#include "models/wespeaker_resnet/frontend/features.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_index.h"
#include "registry/pooled_speaker_embedder.h"

namespace vestral::models::wespeaker_resnet {
namespace {

using speaker_packs::SpeakerEmbeddingError;
using K = SpeakerEmbeddingError::Kind;

SpeakerEmbeddingError unavailable(std::string text) { return {K::ModelUnavailable, std::move(text)}; }

// The pack's weights checked by the tensor table and folded into a runtime.
std::expected<std::unique_ptr<WespeakerRuntime>, SpeakerEmbeddingError> build(const ggml_runtime::RuntimeSource& pack) {
    // Each step uses the result of the one before: weights, then geometry, then runtime. Failures
    // to read or check the weights become ModelUnavailable, while a failure to build the runtime
    // becomes BackendFailed.
    FirstFailure<SpeakerEmbeddingError> f;
    auto unreadable = [](const speaker_packs::EmbedderWeightsError& e) { return unavailable(e.message); };
    const speaker_packs::EmbedderWeights weights = f.then([&] { return speaker_packs::read_pack_weights(pack); }, unreadable);
    const WespeakerGeometry geometry = f.then([&] { return check_wespeaker_tensors(weights); }, unreadable);
    auto runtime = f.then([&] { return build_wespeaker_runtime(weights, geometry); },
                          [](std::string e) { return SpeakerEmbeddingError{K::BackendFailed, std::move(e)}; });
    return f.result(std::move(runtime));
}

std::expected<std::vector<float>, SpeakerEmbeddingError> embed(WespeakerRuntime& rt, std::span<const float> samples) {
    auto features = wespeaker_features(samples);
    // Any feature error is reported as AudioTooShort, and its details are dropped.
    if (!features) return std::unexpected(SpeakerEmbeddingError{K::AudioTooShort, {}});
    // The network gets the mean-normalised features; the plain filterbank is not used here.
    auto embedding = compute_wespeaker_embedding(rt, features->normalised);
    if (!embedding) return std::unexpected(SpeakerEmbeddingError{K::BackendFailed, std::move(embedding.error())});
    return std::move(*embedding);
}

}  // namespace

std::expected<std::shared_ptr<registry::SpeakerEmbedder>, SpeakerEmbeddingError> open_wespeaker_embedder(const ggml_runtime::RuntimeSource& pack) {
    auto index = ggml_runtime::parse_gguf_tensor_index(pack, ggml_runtime::kRuntimePackParseLimits);
    // The index must have parsed before it can be quoted, and both failures return before any
    // embedder is made.
    if (!index) return std::unexpected(unavailable(speaker_packs::pack_read(index.error().message).message));
    auto quote = speaker_packs::quote_wespeaker_host_bytes(*index);
    if (!quote) return std::unexpected(quote.error());
    return std::make_shared<registry::PooledSpeakerEmbedder<WespeakerRuntime>>("vestral-wespeaker-owner", pack, *quote, build, embed);
}

}  // namespace vestral::models::wespeaker_resnet
