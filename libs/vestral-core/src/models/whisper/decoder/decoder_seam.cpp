/*
 * Answers tensor lookups from three maps, one per storage form, and converts ids and positions to
 * the i32 values ggml takes as input. The f32 lookups fall back to widening f16 halves and report
 * a missing name as an error. The f16 and quantised lookups consult just their own map and return
 * an empty optional, which lets a caller probe for the form a tensor is held in. The integer
 * conversions stop at the first value out of range and return no partial list.
 */
#include "models/whisper/decoder/decoder_seam.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "common/half_float.h"

namespace vestral::models::whisper {

using GK = WhisperDecoderGraphError::Kind;

namespace {

// The inputs are unsigned, so one upper bound is enough. 2147483647 is accepted, while 2147483648
// would turn negative in the cast.
constexpr std::uint64_t kI32Max = 2147483647u;

WhisperDecoderGraphError absent(std::string_view name) {
    return {GK::MissingTensor, "tensor is absent from decoder materialization seam", std::string(name)};
}

// The maps use the default string hash, which takes no string_view, so a std::string is built for
// each lookup.
template <class Map>
auto find(const Map& map, std::string_view name) {
    return map.find(std::string(name));
}

std::vector<float> widen(std::span<const std::uint16_t> halves) {
    std::vector<float> out(halves.size());
    for (std::size_t i = 0; i < halves.size(); ++i) out[i] = ggml_runtime::half_to_float(halves[i]);
    return out;
}

WhisperDecoderGraphError position_error() { return {GK::InputInvalid, "decoder position id exceeds ggml i32 input range", {}}; }

}  // namespace

DecoderMaterializationSeam::DecoderMaterializationSeam(const WhisperDecoderPayloads& payloads)
    : f32_(payloads.f32), f16_(payloads.f16), quantized_(payloads.quantized) {}

std::expected<std::vector<float>, WhisperDecoderGraphError> DecoderMaterializationSeam::f32_values(std::string_view name) const {
    // An f32 payload wins over an f16 one of the same name. The quantised map is not consulted, so
    // a tensor held only there is reported as absent.
    if (auto it = find(f32_, name); it != f32_.end()) return *it->second;
    if (auto it = find(f16_, name); it != f16_.end()) return widen(it->second.values());
    return std::unexpected(absent(name));
}

std::expected<std::shared_ptr<const std::vector<float>>, WhisperDecoderGraphError> DecoderMaterializationSeam::shared_f32_values(
    std::string_view name) const {
    if (auto it = find(f32_, name); it != f32_.end()) return it->second;
    // The f32 case hands out the stored pointer, but this one widens into a new vector on every
    // call, so a caller that needs the values again should keep the result.
    if (auto it = find(f16_, name); it != f16_.end()) return std::make_shared<const std::vector<float>>(widen(it->second.values()));
    return std::unexpected(absent(name));
}

// An empty result means no f16 payload has this name; the tensor may still exist in another form.
std::optional<std::vector<std::uint16_t>> DecoderMaterializationSeam::f16_values(std::string_view name) const {
    if (auto it = find(f16_, name); it != f16_.end()) {
        const auto halves = it->second.values();
        return std::vector<std::uint16_t>(halves.begin(), halves.end());
    }
    return std::nullopt;
}

std::optional<std::span<const std::uint16_t>> DecoderMaterializationSeam::f16_span(std::string_view name) const {
    if (auto it = find(f16_, name); it != f16_.end()) return it->second.values();
    return std::nullopt;
}

// Copies the bytes into a vector the caller owns, together with their ggml type.
// shared_quantized_bytes returns the stored entry instead.
std::optional<QuantizedTensorBytes> DecoderMaterializationSeam::quantized_bytes(std::string_view name) const {
    if (auto it = find(quantized_, name); it != quantized_.end()) {
        return QuantizedTensorBytes{{it->second.bytes->begin(), it->second.bytes->end()}, it->second.ggml_type};
    }
    return std::nullopt;
}

// whisper_cross_store_type tests a projection for being quantised by whether this returns a value.
std::optional<SharedQuantizedPayload> DecoderMaterializationSeam::shared_quantized_bytes(std::string_view name) const {
    if (auto it = find(quantized_, name); it != quantized_.end()) return it->second;
    return std::nullopt;
}

std::expected<std::vector<std::int32_t>, WhisperDecoderGraphError> token_ids_to_i32(std::span<const std::uint32_t> ids) {
    std::vector<std::int32_t> out;
    out.reserve(ids.size());
    for (std::uint32_t id : ids) {
        if (id > kI32Max) return std::unexpected(WhisperDecoderGraphError{GK::InputInvalid, fmt::format("token id {} exceeds ggml i32 input range", id), {}});
        out.push_back(static_cast<std::int32_t>(id));
    }
    return out;
}

// The positions are offset + i for i from start up to but not including end: offset 10 with 0 to 3
// gives 10, 11, 12. A start at or past end gives an empty list.
std::expected<std::vector<std::int32_t>, WhisperDecoderGraphError> position_range_to_i32(std::uint64_t offset,
                                                                                        std::uint64_t start,
                                                                                        std::uint64_t end) {
    std::vector<std::int32_t> out;
    for (std::uint64_t i = start; i < end; ++i) {
        std::uint64_t value = 0;
        // The overflow test has to come with the range test, because a sum that wrapped past 64
        // bits could land on a small value and pass as valid.
        if (__builtin_add_overflow(offset, i, &value) || value > kI32Max) return std::unexpected(position_error());
        out.push_back(static_cast<std::int32_t>(value));
    }
    return out;
}

std::expected<std::vector<std::int32_t>, WhisperDecoderGraphError> positions_to_i32(std::span<const std::uint64_t> positions) {
    std::vector<std::int32_t> out;
    out.reserve(positions.size());
    for (std::uint64_t p : positions) {
        if (p > kI32Max) return std::unexpected(position_error());
        out.push_back(static_cast<std::int32_t>(p));
    }
    return out;
}

std::expected<DecoderIdInputs, WhisperDecoderGraphError> decoder_id_inputs(std::span<const std::uint32_t> tokens,
                                                                           std::span<const std::uint64_t> positions) {
    FirstFailure<WhisperDecoderGraphError> run;
    // Braced initialisation evaluates left to right, so the tokens are converted before the
    // positions.
    DecoderIdInputs ids{run.then([&] { return token_ids_to_i32(tokens); }), run.then([&] { return positions_to_i32(positions); })};
    return std::move(run).result(std::move(ids));
}

}  // namespace vestral::models::whisper
