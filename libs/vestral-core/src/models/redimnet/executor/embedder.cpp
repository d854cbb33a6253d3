#include "models/redimnet/executor/embedder.h"

#include "models/redimnet/encoder/embedding_graph.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/runtime_owner_key.h"

namespace vestral::models::redimnet {
namespace {

using speaker_packs::SpeakerEmbeddingError;
using K = SpeakerEmbeddingError::Kind;
using Key = pools::RuntimeOwnerKeyA;

constexpr std::string_view kOwnerName = "vestral-redimnet-owner";
constexpr std::uint32_t kSampleRate = 16000;

SpeakerEmbeddingError unavailable(std::string text) { return {K::ModelUnavailable, std::move(text)}; }

struct RedimnetOwnerRuntime {
    std::unique_ptr<RedimnetRuntime> runtime;
    std::uint64_t retained_host_bytes = 0;
};
using Owner = actors::PinnedActorOwner<RedimnetOwnerRuntime>;

struct Quote {
    std::uint64_t retained_bytes = 0;
};

// The pack's weights checked against its metadata's geometry and folded into a runtime, on the
// actor's thread.
std::expected<RedimnetOwnerRuntime, SpeakerEmbeddingError> build(const ggml_runtime::RuntimeSource& pack, const RedimnetGeometry& geometry,
                                                                 std::uint64_t quoted) {
    auto weights = speaker_packs::read_pack_weights(pack);
    if (!weights) return std::unexpected(unavailable(weights.error().message));
    auto shapes = check_redimnet_tensors(*weights, geometry);
    if (!shapes) return std::unexpected(unavailable(shapes.error().message));
    auto runtime = build_redimnet_runtime(*weights, geometry, *shapes);
    if (!runtime) return std::unexpected(SpeakerEmbeddingError{K::BackendFailed, std::move(runtime.error())});
    return RedimnetOwnerRuntime{std::move(*runtime), quoted};
}

class RedimnetEmbedder final : public registry::SpeakerEmbedder {
public:
    RedimnetEmbedder(ggml_runtime::RuntimeSource pack, RedimnetGeometry geometry, std::uint64_t quote)
        : pack_(std::move(pack)),
          geometry_(std::move(geometry)),
          quote_(quote),
          pool_(pools::new_owner_pool<Key, Owner>(*pools::owner_pool_row(kOwnerName), pools::available_memory_budget())) {}

    std::expected<std::vector<float>, SpeakerEmbeddingError> embed(std::span<const float> samples, std::uint32_t sample_rate) override {
        if (sample_rate != kSampleRate) return std::unexpected(SpeakerEmbeddingError{K::UnsupportedAudio, {}, sample_rate});
        auto quote_step = [this]() -> std::expected<Quote, SpeakerEmbeddingError> { return Quote{quote_}; };
        auto build_step = [this](Quote quote) { return build(pack_, geometry_, quote.retained_bytes); };
        auto wrap = [](execution::PinnedRuntimeActorError e) { return unavailable(e.to_string()); };
        auto checkout = pools::checkout_pinned_actor(pool_, pools::runtime_owner_key<pools::NoExtras>(pack_, execution::ExecutionLaneKey{}),
                                                     std::nullopt, quote_step, build_step, wrap);
        if (!checkout) return std::unexpected(std::move(checkout.error()));
        auto embedded = pools::run_on_checkout(
            *checkout,
            [samples](RedimnetOwnerRuntime& owner) -> std::expected<std::vector<float>, SpeakerEmbeddingError> {
                RedimnetRuntime& rt = *owner.runtime;
                auto features = audio_frontend::compute_conv_stft_log_mel(rt.frontend, samples);
                // The network needs one whole time stride of frames.
                if (!features || features->frames < rt.geometry.total_time_stride()) return std::unexpected(SpeakerEmbeddingError{K::AudioTooShort, {}});
                auto embedding = compute_redimnet_embedding(rt, *features);
                if (!embedding) return std::unexpected(SpeakerEmbeddingError{K::BackendFailed, std::move(embedding.error())});
                return std::move(*embedding);
            },
            [](execution::PinnedRuntimeActorError e) { return SpeakerEmbeddingError{K::BackendFailed, e.to_string()}; });
        if (!embedded) return std::unexpected(std::move(embedded.error()));
        return std::move(*embedded);
    }

    void release() override { pools::clear_exclusive_owner_pool(pool_.pool); }
    std::uint64_t kept_runtimes() const override { return pool_.pool->idle_owner_count().value_or(0); }

private:
    ggml_runtime::RuntimeSource pack_;
    RedimnetGeometry geometry_;
    std::uint64_t quote_;
    pools::OwnerPoolHandle<Key, Owner> pool_;
};

}  // namespace

std::expected<std::shared_ptr<registry::SpeakerEmbedder>, SpeakerEmbeddingError> open_redimnet_embedder(const ggml_runtime::RuntimeSource& pack) {
    auto index = ggml_runtime::parse_gguf_tensor_index(pack, ggml_runtime::kRuntimePackParseLimits);
    if (!index) return std::unexpected(unavailable(speaker_packs::pack_read(index.error().message).message));
    auto quote = speaker_packs::quote_redimnet_host_bytes(*index);
    if (!quote) return std::unexpected(quote.error());
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(unavailable(speaker_packs::pack_read(metadata.error().message).message));
    auto geometry = geometry_from_metadata(*metadata);
    if (!geometry) return std::unexpected(unavailable(std::move(geometry.error())));
    return std::make_shared<RedimnetEmbedder>(pack, std::move(*geometry), *quote);
}

}  // namespace vestral::models::redimnet
