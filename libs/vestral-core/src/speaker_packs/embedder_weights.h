#pragma once
// Speaker-embedder weights as a runtime takes them: each tensor's shape (outermost first, as the
// network's own code writes it) and its f32 values, read from a `.vstr` pack or from a raw F32
// safetensors file, and the checks a family's tensor table makes of them.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packs/runtime_source.h"
#include "speaker_packs/speaker_embedder_quote.h"

namespace vestral::speaker_packs {

struct EmbedderTensor {
    std::vector<std::uint64_t> shape;  // outermost first
    std::vector<float> values;
};

using EmbedderWeights = std::map<std::string, EmbedderTensor, std::less<>>;

// "[256, 5120]"
std::string tensor_shape_text(std::span<const std::uint64_t> shape);

EmbedderWeightsError truncated_weights(std::uint64_t len, std::uint64_t need);
EmbedderWeightsError weights_header_json(std::string_view error);
EmbedderWeightsError missing_tensor(std::string_view name);
EmbedderWeightsError unsupported_dtype(std::string_view name, std::string_view dtype);
EmbedderWeightsError data_range(std::string_view name);
EmbedderWeightsError float_count(std::string_view name, std::uint64_t floats, std::span<const std::uint64_t> shape, std::uint64_t needs);
EmbedderWeightsError shape_mismatch(std::string_view name, std::span<const std::uint64_t> shape, std::span<const std::uint64_t> expected);
EmbedderWeightsError unexpected_tensor(std::string_view name);
EmbedderWeightsError pack_read(std::string_view error);

// A safetensors image whose every tensor is F32 (the "__metadata__" entry is skipped).
std::expected<EmbedderWeights, EmbedderWeightsError> read_raw_safetensors_weights(std::span<const unsigned char> bytes);
// Every tensor of a pack, whatever its float storage, as f32.
std::expected<EmbedderWeights, EmbedderWeightsError> read_pack_weights(const ggml_runtime::RuntimeSource& pack);

// The tensor of that name, when its shape is the expected one.
std::expected<const EmbedderTensor*, EmbedderWeightsError> require_tensor(const EmbedderWeights& weights, std::string_view name,
                                                                           std::span<const std::uint64_t> expected);

// A family's table of tensors over a set of weights: each tensor it names is checked for its shape,
// and any tensor it did not name is unexpected. The checks run one after another without a return
// after each: the first refusal is kept, later checks add nothing, and `finish()` reports it.
class WeightTable {
public:
    explicit WeightTable(const EmbedderWeights& weights) : weights_(weights) {}

    void need(const std::string& name, std::span<const std::uint64_t> shape);
    void need(const std::string& name, std::initializer_list<std::uint64_t> shape) {
        need(name, std::span<const std::uint64_t>(shape.begin(), shape.size()));
    }
    bool has(std::string_view name) const { return weights_.find(name) != weights_.end(); }
    // The shape of a tensor that must have `rank` non-empty dimensions; `rank` zeros once refused.
    std::vector<std::uint64_t> shape_of(const std::string& name, std::size_t rank);
    // A refusal of the family's own, kept unless one came before.
    void refuse(EmbedderWeightsError error);
    bool ok() const { return !failure_.has_value(); }
    // The first refusal, else the first tensor the table did not name.
    std::expected<void, EmbedderWeightsError> finish() const;

private:
    const EmbedderWeights& weights_;
    std::set<std::string, std::less<>> named_;
    std::optional<EmbedderWeightsError> failure_;
};

}  // namespace vestral::speaker_packs
