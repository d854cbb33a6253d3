#include "models/firered_aed/import/conformer_geometry.h"

#include <fmt/format.h>

#include "models/firered_aed/import/config.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::firered_aed {

std::uint64_t read_firered_conv_kernel(FireRedSourceShapes& s, std::uint64_t d, std::string_view label) {
    // d_model is a dimension of a mapped file, so 2·d_model fits 64 bits.
    const FireRedDims dw = s.shape("encoder.layer_stack.0.conv.depthwise_conv.weight");
    s.refuse_if(dw.size() != 3 || dw[0] != 2 * d || dw[1] != 1,
                [&] { return fmt::format("{} depthwise conv has unexpected shape {} (want [{}, 1, k])", label, ggml_runtime::format_dims(dw), 2 * d); });
    const std::uint64_t kernel = firered_dim(dw, 2);
    s.refuse_if(kernel % 2 == 0, [&] { return fmt::format("{} conv kernel {} must be odd (symmetric padding)", label, kernel); });
    return kernel;
}

std::uint64_t read_firered_subsample_channels(FireRedSourceShapes& s, std::string_view label) {
    const FireRedDims c1 = s.shape("encoder.input_preprocessor.conv.0.weight");
    s.refuse_if(c1.size() != 4 || c1[1] != 1 || c1[2] != 3 || c1[3] != 3,
                [&] { return fmt::format("{} subsampling conv1 has unexpected shape {} (want [C, 1, 3, 3])", label, ggml_runtime::format_dims(c1)); });
    return firered_dim(c1, 0);
}

std::uint64_t read_firered_subsample_out_dim(FireRedSourceShapes& s, std::uint64_t channels, std::uint64_t features, std::uint64_t d, std::string_view label) {
    // The import makes a mel filter of 257 values a feature: with no subsampling channels the
    // checkpoint holds nothing of the features, and only cmvn.txt's length would bound them.
    s.refuse_if(features > kFireRedMaxFeatures, [&] {
        return fmt::format("{} cmvn.txt gives {} features, more than the {} mel bands a front end may make", label, features, kFireRedMaxFeatures);
    });
    const std::uint64_t width = firered_subsampled_width(features);
    const FireRedDims out = s.shape("encoder.input_preprocessor.out.weight");
    s.refuse_if(out.size() != 2 || out[0] != d, [&] { return fmt::format("{} subsampling out projection has unexpected shape {}", label, ggml_runtime::format_dims(out)); });
    // No width is left of fewer than 7 features: the check then always fails, naming a product of 0.
    std::uint64_t flat = 0;
    const bool fits = !__builtin_mul_overflow(channels, width, &flat);
    s.refuse_if(width == 0 || !fits || firered_dim(out, 1) != flat, [&] {
        return fmt::format("{} subsampling out dim {} != {} channels x subsampled {}-mel width ({})", label, out[1], channels, features, fits ? flat : 0);
    });
    return flat;
}

std::uint64_t read_firered_rel_pos_len(FireRedSourceShapes& s, std::uint64_t d, std::string_view label) {
    const FireRedDims pe = s.shape("encoder.positional_encoding.pe");
    s.refuse_if(pe.size() != 3 || pe[0] != 1 || pe[2] != d,
                [&] { return fmt::format("{} encoder pe has unexpected shape {} (want [1, len, {}])", label, ggml_runtime::format_dims(pe), d); });
    const std::uint64_t length = firered_dim(pe, 1);
    s.refuse_if(length % 2 == 0, [&] { return fmt::format("{} encoder rel-pos table length {} must be odd (2*max-1)", label, length); });
    return length;
}

}  // namespace vestral::models::firered_aed
