/*
 * Loads embedder weights into a map of named float tensors, from a raw safetensors buffer or from
 * a GGUF pack, and checks them against what a model expects. Both readers deliver shapes outermost
 * first, so later code need not know the source. A WeightTable then takes the model's demands:
 * need() and shape_of() keep the first failure and carry on, and finish() reports it, or else a
 * tensor that was never named. finish() therefore has to come after the last need().
 */
#include "speaker_packs/embedder_weights.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "json/reader.h"
#include "pack_import/safetensors.h"
#include "packs/tensor_reader_open.h"

namespace vestral::speaker_packs {
namespace {

using WeightsKind = EmbedderWeightsError::Kind;

// Puts the number together from the highest byte down, so the result does not depend on the host's
// byte order: 02 01 followed by six zero bytes gives 258. The caller must provide 8 readable
// bytes.
std::uint64_t le_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::optional<std::uint64_t> whole_number(const json::Value* value) {
    const json::Number* n = value ? value->as_number() : nullptr;
    // A null pointer, a value that is no number and a number not held as U64 all give none, so
    // callers need one test.
    if (!n || n->kind() != json::Number::Kind::U64) return std::nullopt;
    return n->u64();
}

// A header entry's shape and data range, or why it is not one.
struct RawEntry {
    std::string dtype;
    std::vector<std::uint64_t> shape;
    // Byte offsets counted from the end of the header, with end exclusive.
    std::uint64_t begin = 0, end = 0;
};

// Checks the form of an entry only. Whether the dtype is supported and the range lies inside the
// data is left to read_raw_safetensors_weights, which knows the buffer.
std::expected<RawEntry, EmbedderWeightsError> raw_entry(const std::string& name, const json::Value& value) {
    const json::Value* dtype = value.find("dtype");
    const json::Value* shape = value.find("shape");
    const json::Value* offsets = value.find("data_offsets");
    const json::Value::Array* dims = shape ? shape->as_array() : nullptr;
    const json::Value::Array* range = offsets ? offsets->as_array() : nullptr;
    // The size test has to come before the two offsets are indexed further down.
    if (!dtype || !dtype->as_string() || !dims || !range || range->size() != 2) {
        return std::unexpected(weights_header_json(fmt::format("tensor '{}' needs dtype, shape and two data_offsets", name)));
    }
    RawEntry entry{*dtype->as_string(), {}, 0, 0};
    for (const json::Value& d : *dims) {
        auto v = whole_number(&d);
        if (!v) return std::unexpected(weights_header_json(fmt::format("tensor '{}' has a shape that is not whole numbers", name)));
        entry.shape.push_back(*v);
    }
    auto begin = whole_number(&(*range)[0]), end = whole_number(&(*range)[1]);
    if (!begin || !end) return std::unexpected(weights_header_json(fmt::format("tensor '{}' has data_offsets that are not whole numbers", name)));
    entry.begin = *begin;
    entry.end = *end;
    return entry;
}

}  // namespace

std::string tensor_shape_text(std::span<const std::uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Both numbers are lengths of the whole file, so need includes the 8-byte prefix.
EmbedderWeightsError truncated_weights(std::uint64_t len, std::uint64_t need) {
    return {WeightsKind::Truncated, fmt::format("weights file is truncated (len {}, need {})", len, need)};
}
EmbedderWeightsError weights_header_json(std::string_view error) { return {WeightsKind::HeaderJson, fmt::format("weights header is not valid JSON: {}", error)}; }
EmbedderWeightsError missing_tensor(std::string_view name) { return {WeightsKind::MissingTensor, fmt::format("weights are missing tensor '{}'", name)}; }
EmbedderWeightsError unsupported_dtype(std::string_view name, std::string_view dtype) {
    return {WeightsKind::UnsupportedDtype, fmt::format("tensor '{}' has dtype '{}', only F32 is supported in raw safetensors", name, dtype)};
}
EmbedderWeightsError data_range(std::string_view name) { return {WeightsKind::DataRange, fmt::format("tensor '{}' data range is out of bounds", name)}; }
// floats is what the data range holds, needs the product of the shape.
EmbedderWeightsError float_count(std::string_view name, std::uint64_t floats, std::span<const std::uint64_t> shape, std::uint64_t needs) {
    return {WeightsKind::FloatCount, fmt::format("tensor '{}' has {} floats but shape {} needs {}", name, floats, tensor_shape_text(shape), needs)};
}
EmbedderWeightsError shape_mismatch(std::string_view name, std::span<const std::uint64_t> shape, std::span<const std::uint64_t> expected) {
    return {WeightsKind::ShapeMismatch, fmt::format("tensor '{}' has shape {}, expected {}", name, tensor_shape_text(shape), tensor_shape_text(expected))};
}
EmbedderWeightsError unexpected_tensor(std::string_view name) { return {WeightsKind::UnexpectedTensor, fmt::format("weights contain unexpected tensor '{}'", name)}; }
EmbedderWeightsError pack_read(std::string_view error) { return {WeightsKind::PackRead, fmt::format("gguf `.vstr` pack read failed: {}", error)}; }

// The layout is an 8-byte header length, the JSON header and then the tensor data. Each length is
// tested before it is used to read or slice, and the first bad entry discards the whole result.
std::expected<EmbedderWeights, EmbedderWeightsError> read_raw_safetensors_weights(std::span<const unsigned char> bytes) {
    if (bytes.size() < 8) return std::unexpected(truncated_weights(bytes.size(), 8));
    const std::uint64_t header = le_u64(bytes.data());
    // Subtracting 8 from a size known to be at least 8 cannot wrap, whereas adding 8 to a huge
    // header value could. A 1000-byte file admits a header of up to 992 bytes. The reported need
    // stops at UINT64_MAX for the same reason.
    if (header > bytes.size() - 8) return std::unexpected(truncated_weights(bytes.size(), header > UINT64_MAX - 8 ? UINT64_MAX : header + 8));
    // Parsed whole: a header of a large file's length would cost many times its bytes as a tree.
    if (header > pack_import::kMaxHeaderLength) {
        return std::unexpected(EmbedderWeightsError{WeightsKind::Other, fmt::format("safetensors header length {} exceeds max allowed {} bytes",
                                                                                    header, pack_import::kMaxHeaderLength)});
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data() + 8), header);
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(weights_header_json(parsed.error().to_string()));
    // A parsed object keeps the later of repeated keys: a tensor or field given twice is refused.
    if (auto unique = json::check_unique_keys(text); !unique) return std::unexpected(weights_header_json(unique.error().to_string()));
    const json::Value::Object* table = parsed->as_object();
    if (!table) return std::unexpected(weights_header_json("the header is not an object"));
    // Offsets in the header count from here, not from the start of the file.
    const std::span<const unsigned char> data = bytes.subspan(8 + header);
    EmbedderWeights out;
    for (const auto& [name, value] : *table) {
        // The safetensors format reserves this key for free text about the file; it describes no
        // tensor.
        if (name == "__metadata__") continue;
        auto entry = raw_entry(name, value);
        if (!entry) return std::unexpected(entry.error());
        if (entry->dtype != "F32") return std::unexpected(unsupported_dtype(name, entry->dtype));
        // Testing the order of the two ends first keeps the subtraction below from wrapping.
        if (entry->begin > entry->end || entry->end > data.size()) return std::unexpected(data_range(name));
        // Starting at 1 gives a scalar with an empty shape one float; a zero dimension gives none.
        std::uint64_t needs = 1;
        for (std::uint64_t d : entry->shape) {
            // A wrapped product could happen to match a short range, so overflow is refused.
            if (__builtin_mul_overflow(needs, d, &needs)) return std::unexpected(data_range(name));
        }
        const std::uint64_t bytes_held = entry->end - entry->begin;
        // Shape [2, 3] needs 6 floats or 24 bytes. The remainder test catches 26 bytes, which the
        // division alone would also turn into 6.
        if (bytes_held % 4 != 0 || bytes_held / 4 != needs) return std::unexpected(float_count(name, bytes_held / 4, entry->shape, needs));
        // Allocated only now that the size is known to match bytes present in the buffer, so a
        // header cannot ask for more memory than its data backs.
        EmbedderTensor tensor{std::move(entry->shape), std::vector<float>(needs)};
        // An empty tensor's values may be null, which memcpy may not be given even for no bytes.
        if (needs > 0) std::memcpy(tensor.values.data(), data.data() + entry->begin, bytes_held);
        out.emplace(name, std::move(tensor));
    }
    return out;
}

std::expected<EmbedderWeights, EmbedderWeightsError> read_pack_weights(const ggml_runtime::RuntimeSource& pack) {
    auto reader = ggml_runtime::open_gguf_tensor_reader(pack);
    if (!reader) return std::unexpected(pack_read(reader.error().to_string()));
    EmbedderWeights out;
    for (const auto& entry : reader->index->tensors()) {
        auto values = ggml_runtime::read_gguf_tensor_values(*reader, entry.name, entry.dims);
        if (!values) return std::unexpected(pack_read(values.error().to_string()));
        // GGUF lists dimensions innermost first, so they are reversed to the safetensors order:
        // {256, 16} becomes [16, 256]. The values keep their order, as both describe the same
        // memory layout.
        std::vector<std::uint64_t> shape(entry.dims.rbegin(), entry.dims.rend());
        out.emplace(entry.name, EmbedderTensor{std::move(shape), std::move(*values)});
    }
    return out;
}

// The pointer refers into the given map and is valid only as long as that entry exists.
std::expected<const EmbedderTensor*, EmbedderWeightsError> require_tensor(const EmbedderWeights& weights, std::string_view name,
                                                                           std::span<const std::uint64_t> expected) {
    auto it = weights.find(name);
    if (it == weights.end()) return std::unexpected(missing_tensor(name));
    // Rank and every dimension must be equal; [1, 256] does not stand in for [256].
    if (!std::ranges::equal(it->second.shape, expected)) return std::unexpected(shape_mismatch(name, it->second.shape, expected));
    return &it->second;
}

void WeightTable::need(const std::string& name, std::span<const std::uint64_t> shape) {
    // The name counts as expected even if the tensor turns out missing or misshapen.
    named_.insert(name);
    if (auto found = require_tensor(weights_, name, shape); !found) refuse(std::move(found.error()));
}

// For sizes that are read from the weights themselves. It does not mark the name as expected, so
// need() still has to be called for it before finish().
std::vector<std::uint64_t> WeightTable::shape_of(const std::string& name, std::size_t rank) {
    auto it = weights_.find(name);
    if (it == weights_.end()) {
        refuse(missing_tensor(name));
    } else if (it->second.shape.size() != rank || std::ranges::find(it->second.shape, 0u) != it->second.shape.end()) {
        refuse(EmbedderWeightsError::other(
            fmt::format("tensor '{}' has shape {}, expected {} non-empty dimensions", name, tensor_shape_text(it->second.shape), rank)));
    }
    // After any failure, even an earlier one on another tensor, the result is rank zeros, so the
    // caller can index it without a test and go on.
    return ok() ? it->second.shape : std::vector<std::uint64_t>(rank, 0);
}

void WeightTable::refuse(EmbedderWeightsError error) {
    // Later failures may only follow from the first, for example through the zero sizes shape_of()
    // returns, so they are dropped.
    if (ok()) failure_.emplace(std::move(error));
}

std::expected<void, EmbedderWeightsError> WeightTable::finish() const {
    // A recorded failure goes before the search for surplus tensors, since it names the earlier
    // problem.
    if (failure_) return std::unexpected(*failure_);
    for (const auto& [name, tensor] : weights_) {
        if (!named_.contains(name)) return std::unexpected(unexpected_tensor(name));
    }
    return {};
}

}  // namespace vestral::speaker_packs
