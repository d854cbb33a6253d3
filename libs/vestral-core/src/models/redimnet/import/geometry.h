#pragma once
// The shape of a ReDimNet2 network: mel bins, stem channels and, per stage, its strides, 2-D block
// count and width and its time-context block. Read from the checkpoint's model_config by the
// importer, written into the pack as "redimnet.*" metadata, and read back from there by the runtime.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "json/value.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_write.h"

namespace vestral::models::redimnet {

struct RedimnetStage {
    std::uint64_t freq_stride = 1;
    std::uint64_t time_stride = 1;  // this stage's own; the cumulative one is the product so far
    std::uint64_t blocks = 0;
    std::uint64_t block_width = 0;    // channels of the 2-D blocks
    std::uint64_t context_width = 0;  // channels inside the time-context block
    std::vector<std::uint64_t> context_kernels;
};

struct RedimnetGeometry {
    std::uint64_t mel_bins = 0;
    std::uint64_t channels = 0;  // the stem's; also the group count of every group norm
    std::uint64_t hop = 0;
    std::uint64_t head_channels = 0;
    std::uint64_t embedding = 0;
    std::uint64_t attention_heads = 0;
    std::vector<RedimnetStage> stages;

    // Channels x frequency: the width of every 1-D map.
    std::uint64_t width() const { return channels * mel_bins; }
    // The 2-D channels and frequency rows a stage reads (or, for stages.size(), the head reads).
    std::uint64_t stage_channels(std::size_t stage) const;
    std::uint64_t stage_frequencies(std::size_t stage) const;
    std::uint64_t cumulative_time_stride(std::size_t stage) const;
    // Frames are cropped to a multiple of this.
    std::uint64_t total_time_stride() const { return cumulative_time_stride(stages.size() - 1); }
    // Width of the pooled rows: head channels x final frequency rows.
    std::uint64_t pooled_rows() const { return head_channels * stage_frequencies(stages.size()); }
};

// The geometry a model_config describes; refused when it asks for a block kind this engine lacks.
std::expected<RedimnetGeometry, std::string> geometry_from_config(const json::Value& config);
std::expected<RedimnetGeometry, std::string> geometry_from_config_text(std::string_view text);
void put_geometry_metadata(ggml_runtime::PackMetadataMap& metadata, const RedimnetGeometry& geometry);
std::expected<RedimnetGeometry, std::string> geometry_from_metadata(const ggml_runtime::GgufMetadata& metadata);

}  // namespace vestral::models::redimnet
