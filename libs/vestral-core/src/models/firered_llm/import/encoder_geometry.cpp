#include "models/firered_llm/import/encoder_geometry.h"

#include <fmt/format.h>

#include "models/firered_aed/import/config.h"
#include "models/firered_aed/import/source_shapes.h"

namespace vestral::models::firered_llm {

using firered_aed::firered_dim;
using firered_aed::firered_dims_text;
using firered_aed::FireRedDims;

std::expected<FireRedLlmEncoderGeometry, pack_import::LocalSourceImportError> read_firered_llm_encoder_geometry(
    std::span<const pack_import::SafetensorsTensorEntry> tensors, std::uint64_t features) {
    firered_aed::FireRedSourceShapes s(tensors, "firered-llm source");
    FireRedLlmEncoderGeometry g;
    g.feature_dim = features;
    g.n_layers = s.count_layers("encoder.layer_stack", "mhsa.w_qs.weight");
    s.refuse_if(g.n_layers == 0, [] { return "firered-llm source has no 'encoder.layer_stack.N.*' tensors"; });
    const FireRedDims bias_u = s.shape("encoder.layer_stack.0.mhsa.pos_bias_u");
    s.refuse_if(bias_u.size() != 2,
                [&] { return fmt::format("firered-llm 'encoder.layer_stack.0.mhsa.pos_bias_u' has shape {}, expected rank 2", firered_dims_text(bias_u)); });
    g.n_heads = firered_dim(bias_u, 0);
    g.head_dim = firered_dim(bias_u, 1);
    const FireRedDims wq = s.shape("encoder.layer_stack.0.mhsa.w_qs.weight");
    s.refuse_if(wq.size() != 2, [&] { return fmt::format("firered-llm encoder attention q projection must be rank 2, got {}", firered_dims_text(wq)); });
    g.d_model = firered_dim(wq, 1);
    const std::uint64_t d = g.d_model;
    std::uint64_t product = 0;
    s.refuse_if(g.n_heads == 0 || __builtin_mul_overflow(g.n_heads, g.head_dim, &product) || product != d,
                [&] { return fmt::format("firered-llm heads {} * head_dim {} != d_model {}", g.n_heads, g.head_dim, d); });
    const FireRedDims up = s.shape("encoder.layer_stack.0.ffn1.net.1.weight");
    s.refuse_if(up.size() != 2 || up[1] != d, [] { return "firered-llm encoder FFN up-projection must be rank 2 with d_model input"; });
    g.ffn_dim = firered_dim(up, 0);
    // d_model is a dimension of a mapped file, so 2·d_model fits 64 bits.
    const FireRedDims dw = s.shape("encoder.layer_stack.0.conv.depthwise_conv.weight");
    s.refuse_if(dw.size() != 3 || dw[0] != 2 * d || dw[1] != 1,
                [&] { return fmt::format("firered-llm depthwise conv has unexpected shape {} (want [{}, 1, k])", firered_dims_text(dw), 2 * d); });
    g.conv_kernel = firered_dim(dw, 2);
    s.refuse_if(g.conv_kernel % 2 == 0, [&] { return fmt::format("firered-llm conv kernel {} must be odd (symmetric padding)", g.conv_kernel); });
    const FireRedDims c1 = s.shape("encoder.input_preprocessor.conv.0.weight");
    s.refuse_if(c1.size() != 4 || c1[1] != 1 || c1[2] != 3 || c1[3] != 3,
                [&] { return fmt::format("firered-llm subsampling conv1 has unexpected shape {} (want [C, 1, 3, 3])", firered_dims_text(c1)); });
    g.channels = firered_dim(c1, 0);
    const std::uint64_t width = firered_aed::firered_subsampled_width(features);
    const FireRedDims out = s.shape("encoder.input_preprocessor.out.weight");
    s.refuse_if(out.size() != 2 || out[0] != d,
                [&] { return fmt::format("firered-llm subsampling out projection has unexpected shape {}", firered_dims_text(out)); });
    // Too few features leave no width: the check then fails, naming a product of 0.
    std::uint64_t flat = 0;
    const bool fits = !__builtin_mul_overflow(g.channels, width, &flat);
    s.refuse_if(width == 0 || !fits || firered_dim(out, 1) != flat, [&] {
        return fmt::format("firered-llm subsampling out dim {} != {} channels x subsampled {}-mel width ({})", out[1], g.channels, features, fits ? flat : 0);
    });
    g.subsample_out_dim = flat;
    const FireRedDims pe = s.shape("encoder.positional_encoding.pe");
    s.refuse_if(pe.size() != 3 || pe[0] != 1 || pe[2] != d,
                [&] { return fmt::format("firered-llm encoder pe has unexpected shape {} (want [1, len, {}])", firered_dims_text(pe), d); });
    g.pe_len = firered_dim(pe, 1);
    s.refuse_if(g.pe_len % 2 == 0, [&] { return fmt::format("firered-llm encoder rel-pos table length {} must be odd (2*max-1)", g.pe_len); });

    const FireRedDims linear1 = s.shape("encoder_projector.linear1.weight");
    const FireRedDims linear2 = s.shape("encoder_projector.linear2.weight");
    s.refuse_if(linear1.size() != 2 || linear2.size() != 2, [] { return "firered-llm adapter linear projections must be rank 2"; });
    g.llm_dim = firered_dim(linear1, 0);
    s.refuse_if(linear2 != FireRedDims{g.llm_dim, g.llm_dim}, [&] {
        return fmt::format("firered-llm adapter linear2 shape {} != expected [{}, {}]", firered_dims_text(linear2), g.llm_dim, g.llm_dim);
    });
    const std::uint64_t stacked = firered_dim(linear1, 1);
    s.refuse_if(d == 0 || stacked % d != 0,
                [&] { return fmt::format("firered-llm adapter linear1 input dim {} is not a multiple of the encoder d_model {}", stacked, d); });
    // A refusal before may leave d at 0: nothing is divided by it then.
    g.downsample_rate = d == 0 ? 0 : stacked / d;
    s.refuse_if(g.downsample_rate == 0, [] { return "firered-llm adapter downsample_rate resolved to 0"; });
    return std::move(s).result(g);
}

}  // namespace vestral::models::firered_llm
