#pragma once
// A speaker embedder whose network is one pack's runtime, built on first use on a pinned actor of
// a named owner pool and weighed there by the pack's host quote; each call's samples are embedded
// on that actor. The families supply the build and the embedding.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pools/checkout_pinned_actor.h"
#include "pools/runtime_owner_key.h"
#include "registry/speaker_embedder.h"

namespace vestral::registry {

template <class Runtime>
class PooledSpeakerEmbedder final : public SpeakerEmbedder {
public:
    using Error = speaker_packs::SpeakerEmbeddingError;
    // Both run on the actor: the pack's runtime, and the embedding of 16 kHz samples with it.
    using Build = std::function<std::expected<std::unique_ptr<Runtime>, Error>(const ggml_runtime::RuntimeSource&)>;
    using Embed = std::function<std::expected<std::vector<float>, Error>(Runtime&, std::span<const float>)>;

    PooledSpeakerEmbedder(std::string_view owner_pool, ggml_runtime::RuntimeSource pack, std::uint64_t quote, Build build, Embed embed)
        : pack_(std::move(pack)),
          quote_(quote),
          build_(std::move(build)),
          embed_(std::move(embed)),
          pool_(pools::new_named_owner_pool<Key, Owner>(owner_pool)) {}

    std::expected<std::vector<float>, Error> embed(std::span<const float> samples, std::uint32_t sample_rate) override {
        using K = Error::Kind;
        if (sample_rate != kSampleRate) return std::unexpected(Error{K::UnsupportedAudio, {}, sample_rate});
        auto quote_step = [this]() -> std::expected<Quote, Error> { return Quote{quote_}; };
        auto build_step = [this](Quote quote) -> std::expected<Owned, Error> {
            auto runtime = build_(pack_);
            if (!runtime) return std::unexpected(std::move(runtime.error()));
            return Owned{std::move(*runtime), quote.retained_bytes};
        };
        auto wrap = [](execution::PinnedRuntimeActorError e) { return Error{K::ModelUnavailable, e.to_string()}; };
        auto checkout = pools::checkout_pinned_actor(pool_, pools::runtime_owner_key<pools::NoExtras>(pack_, execution::ExecutionLaneKey{}),
                                                     std::nullopt, quote_step, build_step, wrap);
        if (!checkout) return std::unexpected(std::move(checkout.error()));
        auto embedded = pools::run_on_checkout(
            *checkout, [this, samples](Owned& owner) { return embed_(*owner.runtime, samples); },
            [](execution::PinnedRuntimeActorError e) { return Error{K::BackendFailed, e.to_string()}; });
        if (!embedded) return std::unexpected(std::move(embedded.error()));
        return std::move(*embedded);
    }

    void release() override { pools::clear_exclusive_owner_pool(pool_.pool); }
    std::uint64_t kept_runtimes() const override { return pool_.pool->idle_owner_count().value_or(0); }

private:
    static constexpr std::uint32_t kSampleRate = 16000;
    // What the pool's actor holds.
    struct Owned {
        std::unique_ptr<Runtime> runtime;
        std::uint64_t retained_host_bytes = 0;
    };
    using Owner = actors::PinnedActorOwner<Owned>;
    using Key = pools::RuntimeOwnerKeyA;
    struct Quote {
        std::uint64_t retained_bytes = 0;
    };

    ggml_runtime::RuntimeSource pack_;
    std::uint64_t quote_;
    Build build_;
    Embed embed_;
    pools::OwnerPoolHandle<Key, Owner> pool_;
};

}  // namespace vestral::registry
