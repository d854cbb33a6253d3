#include "models/pyannote_segmentation/executor/segmenter.h"

#include "models/pyannote_segmentation/encoder/segmentation_graph.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_index.h"
#include "pools/admitted_host_object_cache.h"
#include "pools/owner_pool_table.h"
#include "speaker_packs/speaker_embedder_quote.h"

namespace vestral::models::pyannote_segmentation {
namespace {

using registry::SpeakerSegmenterError;
using K = SpeakerSegmenterError::Kind;

constexpr std::string_view kOwnerName = "vestral-pyannote-owner";
// Windows one graph runs together: the filterbank's columns of one window take 16 MB.
constexpr std::uint64_t kBatchWindows = 4;

SpeakerSegmenterError unavailable(std::string text) { return {K::ModelUnavailable, std::move(text)}; }

using WeightCache = pools::FamilyObjectCache<std::string, PyannoteWeights, SpeakerSegmenterError>;

WeightCache& weight_cache() {
    static WeightCache cache(
        pools::host_cache_row(kOwnerName)->max_entries, pools::available_memory_budget(),
        [] { return unavailable("the pyannote weight cache is unavailable (a build failed while holding it); retry"); },
        [](const PyannoteWeights& w) { return w.bytes(); });
    return cache;
}

struct Quote {
    std::uint64_t retained_bytes = 0;
};

// The pack's weights from the cache, read and checked when it does not hold them.
std::expected<std::shared_ptr<const PyannoteWeights>, SpeakerSegmenterError> cached_weights(const ggml_runtime::RuntimeSource& pack,
                                                                                            const std::string& key, std::uint64_t quote) {
    return weight_cache().get_or_build(
        key, [quote]() -> std::expected<Quote, SpeakerSegmenterError> { return Quote{quote}; },
        [&pack](Quote) -> std::expected<PyannoteWeights, SpeakerSegmenterError> {
            auto read = read_pyannote_weights(pack);
            if (!read) return std::unexpected(unavailable(std::move(read.error())));
            return std::move(*read);
        });
}

class PyannoteSegmenter final : public registry::SpeakerSegmenter {
public:
    PyannoteSegmenter(ggml_runtime::RuntimeSource pack, std::string key, std::uint64_t quote, registry::SegmenterGeometry geometry)
        : pack_(std::move(pack)), key_(std::move(key)), quote_(quote), geometry_(geometry) {}

    const registry::SegmenterGeometry& geometry() const override { return geometry_; }

    std::expected<std::vector<float>, SpeakerSegmenterError> segment(std::span<const float> windows) override {
        auto weights = cached_weights(pack_, key_, quote_);
        if (!weights) return std::unexpected(std::move(weights.error()));
        auto runtime = build_pyannote_runtime(**weights);
        if (!runtime) return std::unexpected(SpeakerSegmenterError{K::BackendFailed, std::move(runtime.error())});
        auto out = compute_pyannote_log_probabilities(**runtime, windows);
        if (!out) return std::unexpected(SpeakerSegmenterError{K::BackendFailed, std::move(out.error())});
        return std::move(*out);
    }

    void release() override { weight_cache().remove(key_); }
    std::uint64_t kept_runtimes() const override { return weight_cache().lookup(key_) ? 1 : 0; }

private:
    ggml_runtime::RuntimeSource pack_;
    std::string key_;
    std::uint64_t quote_;
    registry::SegmenterGeometry geometry_;
};

}  // namespace

std::expected<std::shared_ptr<registry::SpeakerSegmenter>, SpeakerSegmenterError> open_pyannote_segmenter(const ggml_runtime::RuntimeSource& pack) {
    auto index = ggml_runtime::parse_gguf_tensor_index(pack, ggml_runtime::kRuntimePackParseLimits);
    if (!index) return std::unexpected(unavailable(speaker_packs::pack_read(index.error().message).message));
    auto quote = speaker_packs::quote_speaker_embedder_weights(*index);
    if (!quote) return std::unexpected(unavailable(quote.error().message));
    std::string key = ggml_runtime::runtime_source_content_id(pack);
    auto weights = cached_weights(pack, key, *quote);
    if (!weights) return std::unexpected(std::move(weights.error()));
    const PyannoteWeights& w = **weights;
    registry::SegmenterGeometry g;
    g.sample_rate = kSampleRate;
    g.window_samples = w.window_samples;
    g.step_samples = w.window_samples / 10;  // every frame is seen by ten windows
    g.frames = w.frames();
    g.frame_step = w.geometry.frame_step();
    g.receptive_field = w.geometry.receptive_field();
    g.speakers = w.speakers;
    g.speakers_per_frame = w.speakers_per_frame;
    g.batch_windows = kBatchWindows;
    return std::make_shared<PyannoteSegmenter>(pack, std::move(key), *quote, g);
}

}  // namespace vestral::models::pyannote_segmentation
