/*
 * Splits a safetensors blob into its 8-byte header length, JSON header and raw data, and copies
 * the float tensors out into vectors the forward pass can use. The hparams tensor is compared with
 * the compiled-in constants first, and the weights are read only if it agrees. A tensor goes
 * through lookup, dtype, shape, byte range and byte length in that order, because the later steps
 * rely on the earlier ones. The first failure ends the parse and comes back as a
 * StreamVadWeightsError, which to_string puts into words. The result owns its memory and does not
 * point into the blob. A separate function adds up the host memory the vectors retain.
 */
#include "vad/weights.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <limits>
#include <string_view>

#include "host_memory/host_state_quote.h"
#include "json/record.h"
#include "vad/embedded_blob.h"

namespace vestral::vad {

namespace {

using E = StreamVadWeightsError;
// Stands in an error for a count or length that does not fit in 64 bits, as the true value cannot
// be stored.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

template <class T>
std::string bracketed(const std::vector<T>& values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

// One tensor's entry in the header. The two offsets count from the first byte after the header,
// not from the start of the blob.
struct TensorInfo {
    std::string dtype;
    std::vector<uint64_t> shape;
    std::vector<uint64_t> data_offsets;

    static constexpr auto json_record =
        json::record("TensorInfo", json::lenient, json::field("dtype", &TensorInfo::dtype),
                     json::field("shape", &TensorInfo::shape), json::field("data_offsets", &TensorInfo::data_offsets));
};

// Takes a single error alternative and wraps it in the variant; the std::unexpected converts to
// whichever std::expected the calling function returns.
template <class V>
std::unexpected<E> fail(V e) {
    return std::unexpected(E{std::move(e)});
}

// On success data_offsets holds exactly two numbers, so check_range and tensor_bytes may index
// them directly. Their order and bounds are not yet known to be good.
std::expected<TensorInfo, E> lookup_info(const StreamVadHeader& header, const std::string& name) {
    auto found = header.find(name);
    if (found == header.end()) return fail(E::MissingTensor{name});
    // An entry is decoded only when its tensor is asked for, so the format's optional __metadata__
    // entry, which has another form, does not fail the parse.
    auto info = json::from_value<TensorInfo>(found->second);
    if (!info) return fail(E::HeaderNotJson{info.error().to_string()});
    if (info->data_offsets.size() != 2) {
        return fail(E::HeaderNotJson{json::invalid_length(info->data_offsets.size(), "an array of 2 offsets").to_string()});
    }
    return std::move(*info);
}

// Must pass before tensor_bytes runs: there, end - begin would wrap if end were smaller, and
// subspan needs a range within data. An empty range such as [8, 8] passes here and is left to the
// length check.
std::expected<void, E> check_range(const std::string& name, const TensorInfo& info, std::span<const uint8_t> data) {
    const uint64_t begin = info.data_offsets[0], end = info.data_offsets[1];
    if (end < begin || end > data.size()) return fail(E::DataRange{name, begin, end});
    return {};
}

// The tensor's bytes of a checked range, which must be exactly the expected length.
std::expected<std::span<const uint8_t>, E> tensor_bytes(const std::string& name, const TensorInfo& info,
                                                        std::span<const uint8_t> data, uint64_t expected_bytes) {
    const uint64_t begin = info.data_offsets[0], end = info.data_offsets[1];
    if (end - begin != expected_bytes) return fail(E::DataBytes{name, end - begin, expected_bytes});
    return data.subspan(begin, end - begin);
}

// Reports a checkpoint of another architecture by its numbers before a tensor shape can fail. Some
// differences would show nowhere else: the reads that follow look up only the names they know, so
// extra lookahead tensors would go unnoticed.
std::expected<void, E> check_hparams(const StreamVadHeader& header, std::span<const uint8_t> data) {
    const std::string name = "hparams";
    auto info = lookup_info(header, name);
    if (!info) return std::unexpected(info.error());
    if (info->dtype != "I32") return fail(E::UnexpectedDtype{name, info->dtype});
    const std::vector<uint64_t> expected_shape{STREAM_VAD_HPARAMS.size()};
    if (info->shape != expected_shape) return fail(E::ShapeMismatch{name, info->shape, expected_shape});
    if (auto ok = check_range(name, *info, data); !ok) return ok;
    // Ten 32-bit values make 40 bytes. They are copied with memcpy because the blob promises no
    // int32 alignment; the copy takes the host's byte order, which must be little-endian as the
    // format is.
    auto bytes = tensor_bytes(name, *info, data, STREAM_VAD_HPARAMS.size() * 4);
    if (!bytes) return std::unexpected(bytes.error());
    std::vector<int32_t> found(STREAM_VAD_HPARAMS.size());
    std::memcpy(found.data(), bytes->data(), bytes->size());
    const std::vector<int32_t> expected(STREAM_VAD_HPARAMS.begin(), STREAM_VAD_HPARAMS.end());
    if (found != expected) return fail(E::HyperparametersMismatch{found, expected});
    return {};
}

// The vector must hold at least N values, as its size is not looked at here. The callers pass
// vectors whose shape has already been matched.
template <std::size_t N>
std::array<float, N> fixed(const std::vector<float>& values) {
    std::array<float, N> out{};
    std::memcpy(out.data(), values.data(), N * sizeof(float));
    return out;
}

}  // namespace

// Display needs one overload for each alternative of kind. A new error alternative without its
// text here stops std::visit from compiling.
std::string StreamVadWeightsError::to_string() const {
    struct Display {
        std::string operator()(const Truncated& e) const {
            return fmt::format("firered Stream-VAD weights blob is truncated (len {}, need at least {})", e.len, e.need);
        }
        std::string operator()(const HeaderNotJson& e) const {
            return "firered Stream-VAD weights header is not valid JSON: " + e.message;
        }
        std::string operator()(const MissingTensor& e) const {
            return fmt::format("firered Stream-VAD weights are missing tensor '{}'", e.name);
        }
        std::string operator()(const UnexpectedDtype& e) const {
            return fmt::format("firered Stream-VAD tensor '{}' has unexpected dtype '{}' (only F32/I32 supported)", e.name,
                               e.dtype);
        }
        std::string operator()(const ElementCount& e) const {
            return fmt::format("firered Stream-VAD tensor '{}' has {} elements, expected {}", e.name, e.got, e.expected);
        }
        std::string operator()(const ShapeMismatch& e) const {
            return fmt::format("firered Stream-VAD tensor '{}' has shape {}, expected {}", e.name, bracketed(e.got),
                               bracketed(e.expected));
        }
        std::string operator()(const DataBytes& e) const {
            return fmt::format("firered Stream-VAD tensor '{}' has {} data bytes, expected {}", e.name, e.got, e.expected);
        }
        std::string operator()(const DataRange& e) const {
            return fmt::format("firered Stream-VAD tensor '{}' data range [{}, {}] is out of bounds", e.name, e.begin,
                               e.end);
        }
        std::string operator()(const HyperparametersMismatch& e) const {
            return fmt::format(
                "firered Stream-VAD checkpoint hyperparameters {} do not match the hand-written forward pass's "
                "compiled-in constants {} (N2 must be 0 -- a non-zero lookahead means this is not actually the causal "
                "Stream-VAD checkpoint)",
                bracketed(e.found), bracketed(e.expected));
        }
    };
    return std::visit(Display{}, kind);
}

// Copies one F32 tensor out of data. For a 256 x 80 weight, n becomes 20480 and the range must
// span exactly 81920 bytes; a longer range is refused just as a shorter one is.
std::expected<std::vector<float>, StreamVadWeightsError> read_stream_vad_f32_tensor(
    const StreamVadHeader& header, std::span<const uint8_t> data, const std::string& name,
    std::span<const uint64_t> expected_shape) {
    auto info = lookup_info(header, name);
    if (!info) return std::unexpected(info.error());
    if (info->dtype != "F32") return fail(E::UnexpectedDtype{name, info->dtype});
    // The four-iterator form compares the lengths too, so {256} does not pass for {1, 256}
    // although both hold 256 values.
    if (!std::equal(info->shape.begin(), info->shape.end(), expected_shape.begin(), expected_shape.end())) {
        return fail(E::ShapeMismatch{name, info->shape, std::vector<uint64_t>(expected_shape.begin(), expected_shape.end())});
    }
    // Starting from 1 makes an empty shape count as a scalar with one element, and a zero
    // dimension brings the count to 0.
    uint64_t n = 1;
    for (uint64_t dim : info->shape) {
        if (__builtin_mul_overflow(n, dim, &n)) return fail(E::ElementCount{name, kMaxU64, kMaxU64});
    }
    // Comes before the byte count because the overflow error there subtracts the offsets, which is
    // meaningful only once end is known not to lie below begin.
    if (auto ok = check_range(name, *info, data); !ok) return std::unexpected(ok.error());
    uint64_t bytes;
    if (__builtin_mul_overflow(n, uint64_t{4}, &bytes)) {
        return fail(E::DataBytes{name, info->data_offsets[1] - info->data_offsets[0], kMaxU64});
    }
    auto range = tensor_bytes(name, *info, data, bytes);
    if (!range) return std::unexpected(range.error());
    // By now n floats are known to be present in the blob, so a large number in the header alone
    // cannot trigger a large allocation.
    std::vector<float> values(n);
    std::memcpy(values.data(), range->data(), range->size());
    return values;
}

std::expected<StreamVadWeights, StreamVadWeightsError> parse_stream_vad_weights() {
    return parse_stream_vad_weights_from(embedded_stream_vad_blob());
}

std::expected<StreamVadWeights, StreamVadWeightsError> parse_stream_vad_weights_from(std::span<const uint8_t> blob) {
    // A blob without its length word is reported as truncated before the header it would announce.
    if (blob.size() < 8) return fail(E::Truncated{blob.size(), 8});
    uint64_t header_len = 0;
    std::memcpy(&header_len, blob.data(), 8);
    // Written as a subtraction because 8 + header_len can wrap; the size check above keeps the
    // right side from going below 0. In a 100-byte blob the header may take at most 92 bytes. The
    // needed length in the error is capped for the same reason.
    if (header_len > blob.size() - 8) {
        return fail(E::Truncated{blob.size(), header_len > kMaxU64 - 8 ? kMaxU64 : 8 + header_len});
    }
    const std::string_view text(reinterpret_cast<const char*>(blob.data() + 8), header_len);
    auto header = json::from_text<StreamVadHeader>(text);
    if (!header) return fail(E::HeaderNotJson{header.error().to_string()});
    const std::span<const uint8_t> data = blob.subspan(8 + header_len);
    if (auto ok = check_hparams(*header, data); !ok) return std::unexpected(ok.error());

    const uint64_t in = kStreamVadInputWidth, hid = kStreamVadHiddenWidth, mem = kStreamVadMemoryWidth,
                   taps = kStreamVadTaps;
    StreamVadWeights w;
    // Starts out holding success, so `!failed` means that an error has been stored.
    std::expected<void, E> failed;
    // After the first error the remaining calls return at once, so the list of reads needs no
    // check between lines and the error reported belongs to the first bad tensor in reading order.
    auto read = [&](const std::string& name, std::initializer_list<uint64_t> shape, std::vector<float>& out) {
        if (!failed) return;
        auto values = read_stream_vad_f32_tensor(*header, data, name, std::span<const uint64_t>(shape.begin(), shape.size()));
        if (!values) {
            failed = std::unexpected(values.error());
            return;
        }
        out = std::move(*values);
    };
    // The blocks must exist before the loop because read fills their vectors in place. The names
    // run from dfsmn.block0. to dfsmn.block6., and a block has no fc2 bias, unlike the first
    // layer.
    w.blocks.resize(kStreamVadBlocks);
    for (uint64_t i = 0; i < kStreamVadBlocks; ++i) {
        const std::string prefix = fmt::format("dfsmn.block{}.", i);
        read(prefix + "fc1.weight", {hid, mem}, w.blocks[i].fc1_w);
        read(prefix + "fc1.bias", {hid}, w.blocks[i].fc1_b);
        read(prefix + "fc2.weight", {mem, hid}, w.blocks[i].fc2_w);
        read(prefix + "lookback", {mem, taps}, w.blocks[i].lookback);
    }
    // read fills vectors only, so the values kept as a scalar or a fixed array pass through these
    // first.
    std::vector<float> out_b, mean, inv_stddev;
    read("out.weight", {1, hid}, w.out_w);
    read("out.bias", {1}, out_b);
    read("frontend.cmvn.mean", {in}, mean);
    read("frontend.cmvn.inv_stddev", {in}, inv_stddev);
    read("dfsmn.fc1.weight", {hid, in}, w.fc1_w);
    read("dfsmn.fc1.bias", {hid}, w.fc1_b);
    read("dfsmn.fc2.weight", {mem, hid}, w.fc2_w);
    read("dfsmn.fc2.bias", {mem}, w.fc2_b);
    read("dfsmn.fsmn1.lookback", {mem, taps}, w.fsmn1_lookback);
    read("dfsmn.dnn.weight", {hid, mem}, w.dnn_w);
    read("dfsmn.dnn.bias", {hid}, w.dnn_b);
    // Has to stand before the lines below: after an error these three vectors may still be empty,
    // and out_b[0] and fixed would read past their ends.
    if (!failed) return std::unexpected(failed.error());
    w.out_b = out_b[0];
    // The 80 here must stay equal to kStreamVadInputWidth, which sets the shape these two were
    // checked against.
    w.cmvn_mean = fixed<80>(mean);
    w.cmvn_inv_stddev = fixed<80>(inv_stddev);
    return w;
}

// Covers the float vectors only. The cmvn arrays and out_b lie inside the struct itself and are
// not part of the sum.
std::expected<uint64_t, std::string> quote_stream_vad_weights(const StreamVadWeights& weights) {
    uint64_t sum = 0;
    std::expected<void, std::string> failed;
    // Stops adding at the first error, as the reads of the parse do; the partial sum is then
    // dropped and the error text returned.
    auto add = [&](const std::vector<float>& v, const std::string& field) {
        if (failed) failed = host_memory::add_retained_vec_bytes(sum, v, "firered-stream-vad." + field);
    };
    add(weights.fc1_w, "fc1_w");
    add(weights.fc1_b, "fc1_b");
    add(weights.fc2_w, "fc2_w");
    add(weights.fc2_b, "fc2_b");
    add(weights.fsmn1_lookback, "fsmn1_lookback");
    for (std::size_t i = 0; i < weights.blocks.size(); ++i) {
        const StreamVadBlockWeights& b = weights.blocks[i];
        add(b.fc1_w, fmt::format("block{}.fc1_w", i));
        add(b.fc1_b, fmt::format("block{}.fc1_b", i));
        add(b.fc2_w, fmt::format("block{}.fc2_w", i));
        add(b.lookback, fmt::format("block{}.lookback", i));
    }
    add(weights.dnn_w, "dnn_w");
    add(weights.dnn_b, "dnn_b");
    add(weights.out_w, "out_w");
    if (!failed) return std::unexpected(failed.error());
    return sum;
}

}  // namespace vestral::vad
