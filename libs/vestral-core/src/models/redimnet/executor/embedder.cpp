/*
 * Opens a pack as a speaker embedder and supplies the two functions it works with. Opening reads
 * only the tensor index and the metadata, so a bad geometry is reported at once, while the weights
 * are read in build, which is handed over as a callback. embed then takes samples through the mel
 * frontend and the network graph.
 */
#include "models/redimnet/executor/embedder.h"

#include "common/first_failure.h"
#include "models/redimnet/encoder/embedding_graph.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "registry/pooled_speaker_embedder.h"

namespace vestral::models::redimnet {
namespace {

using speaker_packs::SpeakerEmbeddingError;
using K = SpeakerEmbeddingError::Kind;

SpeakerEmbeddingError unavailable(std::string text) { return {K::ModelUnavailable, std::move(text)}; }

// The pack's weights checked against its metadata's geometry and folded into a runtime.
std::expected<std::unique_ptr<RedimnetRuntime>, SpeakerEmbeddingError> build(const ggml_runtime::RuntimeSource& pack, const RedimnetGeometry& geometry) {
    // Each step uses the values of the steps before it without testing them; the first error is
    // kept in f and comes out in the result.
    FirstFailure<SpeakerEmbeddingError> f;
    auto unreadable = [](const speaker_packs::EmbedderWeightsError& e) { return unavailable(e.message); };
    const speaker_packs::EmbedderWeights weights = f.then([&] { return speaker_packs::read_pack_weights(pack); }, unreadable);
    const RedimnetShapes shapes = f.then([&] { return check_redimnet_tensors(weights, geometry); }, unreadable);
    auto runtime = f.then([&] { return build_redimnet_runtime(weights, geometry, shapes); },
                          [](std::string e) { return SpeakerEmbeddingError{K::BackendFailed, std::move(e)}; });
    return f.result(std::move(runtime));
}

std::expected<std::vector<float>, SpeakerEmbeddingError> embed(RedimnetRuntime& rt, std::span<const float> samples) {
    // A frontend failure and too few frames are both reported as audio that is too short: with a
    // total stride of 4, three frames are refused. Testing here keeps that case from surfacing as
    // a backend failure of the graph.
    auto features = audio_frontend::compute_conv_stft_log_mel(rt.frontend, samples);
    // The network needs one whole time stride of frames.
    if (!features || features->frames < rt.geometry.total_time_stride()) return std::unexpected(SpeakerEmbeddingError{K::AudioTooShort, {}});
    auto embedding = compute_redimnet_embedding(rt, *features);
    if (!embedding) return std::unexpected(SpeakerEmbeddingError{K::BackendFailed, std::move(embedding.error())});
    return std::move(*embedding);
}

}  // namespace

std::expected<std::shared_ptr<registry::SpeakerEmbedder>, SpeakerEmbeddingError> open_redimnet_embedder(const ggml_runtime::RuntimeSource& pack) {
    FirstFailure<SpeakerEmbeddingError> f;
    auto unreadable = [](const auto& e) { return unavailable(speaker_packs::pack_read(e.message).message); };
    const auto index = f.then([&] { return ggml_runtime::parse_gguf_tensor_index(pack, ggml_runtime::kRuntimePackParseLimits); }, unreadable);
    const std::uint64_t quote = f.then([&] { return speaker_packs::quote_redimnet_host_bytes(index); });
    const auto metadata =
        f.then([&] { return ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits); }, unreadable);
    RedimnetGeometry geometry = f.then([&] { return geometry_from_metadata(metadata); }, [](std::string e) { return unavailable(std::move(e)); });
    if (!f.ok()) return f.failure();
    // The geometry moves into the callback, which therefore does not depend on this function's
    // locals when it runs later.
    return std::make_shared<registry::PooledSpeakerEmbedder<RedimnetRuntime>>(
        "vestral-redimnet-owner", pack, quote, [geometry = std::move(geometry)](const auto& source) { return build(source, geometry); }, embed);
}

}  // namespace vestral::models::redimnet
