#pragma once
// A speaker segmenter over one pack whose weights its family reads and checks once and keeps in the
// family owner's host cache (weighed by the pack's host quote); each call runs the family's network
// on the cached weights, reading them again after a release.
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pools/admitted_host_object_cache.h"
#include "pools/owner_pool_table.h"
#include "registry/speaker_segmenter.h"

namespace vestral::registry {

// What a family gives: its owner's cache row, its name in the cache's refusal, and how its weights
// are read from a pack and run on windows. `Weights::bytes()` weighs them in the cache.
template <class Weights>
struct SegmenterFamily {
    std::string_view owner;
    std::string_view name;
    std::expected<Weights, SpeakerSegmenterError> (*read)(const ggml_runtime::RuntimeSource& pack);
    std::expected<std::vector<float>, SpeakerSegmenterError> (*run)(const Weights& weights, std::span<const float> windows,
                                                                    const SegmenterGeometry& geometry);
};

// One cache per family (per weights type), made on first use.
template <class Weights>
pools::FamilyObjectCache<std::string, Weights, SpeakerSegmenterError>& segmenter_weight_cache(const SegmenterFamily<Weights>& family) {
    static pools::FamilyObjectCache<std::string, Weights, SpeakerSegmenterError> cache(
        pools::host_cache_row(family.owner)->max_entries, pools::available_memory_budget(),
        [name = std::string(family.name)] {
            return SpeakerSegmenterError{SpeakerSegmenterError::Kind::ModelUnavailable,
                                         "the " + name + " weight cache is unavailable (a build failed while holding it); retry"};
        },
        [](const Weights& w) { return w.bytes(); });
    return cache;
}

// The pack's weights from the cache, read and checked when it does not hold them.
template <class Weights>
std::expected<std::shared_ptr<const Weights>, SpeakerSegmenterError> cached_segmenter_weights(const SegmenterFamily<Weights>& family,
                                                                                              const ggml_runtime::RuntimeSource& pack,
                                                                                              const std::string& key, std::uint64_t quote) {
    struct Quote {
        std::uint64_t retained_bytes = 0;
    };
    return segmenter_weight_cache(family).get_or_build(
        key, [quote]() -> std::expected<Quote, SpeakerSegmenterError> { return Quote{quote}; },
        [&](Quote) { return family.read(pack); });
}

template <class Weights>
class CachedSpeakerSegmenter final : public SpeakerSegmenter {
public:
    CachedSpeakerSegmenter(const SegmenterFamily<Weights>& family, ggml_runtime::RuntimeSource pack, std::string key, std::uint64_t quote,
                           SegmenterGeometry geometry)
        : family_(family), pack_(std::move(pack)), key_(std::move(key)), quote_(quote), geometry_(geometry) {}

    const SegmenterGeometry& geometry() const override { return geometry_; }

    std::expected<std::vector<float>, SpeakerSegmenterError> segment(std::span<const float> windows) override {
        auto weights = cached_segmenter_weights(family_, pack_, key_, quote_);
        if (!weights) return std::unexpected(std::move(weights.error()));
        return family_.run(**weights, windows, geometry_);
    }

    void release() override { segmenter_weight_cache(family_).remove(key_); }
    std::uint64_t kept_runtimes() const override { return segmenter_weight_cache(family_).lookup(key_) ? 1 : 0; }

private:
    const SegmenterFamily<Weights>& family_;
    ggml_runtime::RuntimeSource pack_;
    std::string key_;
    std::uint64_t quote_;
    SegmenterGeometry geometry_;
};

// The segmenter of a pack whose host quote is `quote`: its weights read into the cache and its
// geometry taken from them.
template <class Weights>
std::expected<std::shared_ptr<SpeakerSegmenter>, SpeakerSegmenterError> open_cached_segmenter(
    const SegmenterFamily<Weights>& family, const ggml_runtime::RuntimeSource& pack, std::uint64_t quote,
    std::expected<SegmenterGeometry, SpeakerSegmenterError> (*geometry_of)(const Weights& weights)) {
    std::string key = ggml_runtime::runtime_source_content_id(pack);
    auto weights = cached_segmenter_weights(family, pack, key, quote);
    if (!weights) return std::unexpected(std::move(weights.error()));
    auto geometry = geometry_of(**weights);
    if (!geometry) return std::unexpected(std::move(geometry.error()));
    return std::make_shared<CachedSpeakerSegmenter<Weights>>(family, pack, std::move(key), quote, *geometry);
}

}  // namespace vestral::registry
