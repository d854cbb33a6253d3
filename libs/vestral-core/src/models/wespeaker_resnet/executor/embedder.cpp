#include "models/wespeaker_resnet/executor/embedder.h"

#include "models/wespeaker_resnet/encoder/embedding_graph.h"
#include "models/wespeaker_resnet/frontend/features.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_index.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/runtime_owner_key.h"

namespace vestral::models::wespeaker_resnet {
namespace {

using speaker_packs::SpeakerEmbeddingError;
using K = SpeakerEmbeddingError::Kind;
using Key = pools::RuntimeOwnerKeyA;

constexpr std::string_view kOwnerName = "vestral-wespeaker-owner";
constexpr std::uint32_t kSampleRate = 16000;

SpeakerEmbeddingError unavailable(std::string text) { return {K::ModelUnavailable, std::move(text)}; }

// What the pool's actor holds.
struct WespeakerOwnerRuntime {
    std::unique_ptr<WespeakerRuntime> runtime;
    std::uint64_t retained_host_bytes = 0;
};
using Owner = actors::PinnedActorOwner<WespeakerOwnerRuntime>;

struct Quote {
    std::uint64_t retained_bytes = 0;
};

// The pack's weights checked by the tensor table and folded into a runtime, on the actor's thread.
std::expected<WespeakerOwnerRuntime, SpeakerEmbeddingError> build(const ggml_runtime::RuntimeSource& pack, std::uint64_t quoted) {
    auto weights = speaker_packs::read_pack_weights(pack);
    if (!weights) return std::unexpected(unavailable(weights.error().message));
    auto geometry = check_wespeaker_tensors(*weights);
    if (!geometry) return std::unexpected(unavailable(geometry.error().message));
    auto runtime = build_wespeaker_runtime(*weights, *geometry);
    if (!runtime) return std::unexpected(SpeakerEmbeddingError{K::BackendFailed, std::move(runtime.error())});
    return WespeakerOwnerRuntime{std::move(*runtime), quoted};
}

class WespeakerEmbedder final : public registry::SpeakerEmbedder {
public:
    WespeakerEmbedder(ggml_runtime::RuntimeSource pack, std::uint64_t quote)
        : pack_(std::move(pack)),
          quote_(quote),
          pool_(pools::new_owner_pool<Key, Owner>(*pools::owner_pool_row(kOwnerName), pools::available_memory_budget())) {}

    std::expected<std::vector<float>, SpeakerEmbeddingError> embed(std::span<const float> samples, std::uint32_t sample_rate) override {
        if (sample_rate != kSampleRate) return std::unexpected(SpeakerEmbeddingError{K::UnsupportedAudio, {}, sample_rate});
        auto features = wespeaker_features(samples);
        if (!features) return std::unexpected(SpeakerEmbeddingError{K::AudioTooShort, {}});
        auto quote_step = [this]() -> std::expected<Quote, SpeakerEmbeddingError> { return Quote{quote_}; };
        auto build_step = [pack = pack_](Quote quote) { return build(pack, quote.retained_bytes); };
        auto wrap = [](execution::PinnedRuntimeActorError e) { return unavailable(e.to_string()); };
        auto checkout = pools::checkout_pinned_actor(pool_, pools::runtime_owner_key<pools::NoExtras>(pack_, execution::ExecutionLaneKey{}),
                                                     std::nullopt, quote_step, build_step, wrap);
        if (!checkout) return std::unexpected(std::move(checkout.error()));
        auto embedded = pools::run_on_checkout(
            *checkout,
            [normalised = std::move(features->normalised)](WespeakerOwnerRuntime& owner) -> std::expected<std::vector<float>, SpeakerEmbeddingError> {
                auto embedding = compute_wespeaker_embedding(*owner.runtime, normalised);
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
    std::uint64_t quote_;
    pools::OwnerPoolHandle<Key, Owner> pool_;
};

}  // namespace

std::expected<std::shared_ptr<registry::SpeakerEmbedder>, SpeakerEmbeddingError> open_wespeaker_embedder(const ggml_runtime::RuntimeSource& pack) {
    auto index = ggml_runtime::parse_gguf_tensor_index(pack, ggml_runtime::kRuntimePackParseLimits);
    if (!index) return std::unexpected(unavailable(speaker_packs::pack_read(index.error().message).message));
    auto quote = speaker_packs::quote_wespeaker_host_bytes(*index);
    if (!quote) return std::unexpected(quote.error());
    return std::make_shared<WespeakerEmbedder>(pack, *quote);
}

}  // namespace vestral::models::wespeaker_resnet
