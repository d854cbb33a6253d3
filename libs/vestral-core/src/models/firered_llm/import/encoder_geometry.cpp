/*
 * Derives the encoder and adapter sizes from tensor shapes alone, since this half of the source is
 * imported without a config file. The shape reader collects the first refusal while the code runs
 * on to the end, so later steps must tolerate sizes left at 0 by an earlier problem. The final
 * result is either the full geometry or that refusal.
 */
#include "models/firered_llm/import/encoder_geometry.h"

#include <fmt/format.h>

#include "models/firered_aed/import/conformer_geometry.h"
#include "models/firered_aed/import/source_shapes.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::firered_llm {

using firered_aed::firered_dim;
using ggml_runtime::format_dims;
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
                [&] { return fmt::format("firered-llm 'encoder.layer_stack.0.mhsa.pos_bias_u' has shape {}, expected rank 2", format_dims(bias_u)); });
    // Read through firered_dim instead of by index, because a refusal does not leave the function
    // and the shape may have fewer than two entries.
    g.n_heads = firered_dim(bias_u, 0);
    g.head_dim = firered_dim(bias_u, 1);
    const FireRedDims wq = s.shape("encoder.layer_stack.0.mhsa.w_qs.weight");
    s.refuse_if(wq.size() != 2, [&] { return fmt::format("firered-llm encoder attention q projection must be rank 2, got {}", format_dims(wq)); });
    // Linear weights are stored as [output, input], so the model width is the second entry and,
    // further down, the FFN width is the first.
    g.d_model = firered_dim(wq, 1);
    const std::uint64_t d = g.d_model;
    std::uint64_t product = 0;
    // The tests run left to right: no heads, a product that overflows, then a mismatch. Bias shape
    // [20, 64] requires a d_model of 1280.
    s.refuse_if(g.n_heads == 0 || __builtin_mul_overflow(g.n_heads, g.head_dim, &product) || product != d,
                [&] { return fmt::format("firered-llm heads {} * head_dim {} != d_model {}", g.n_heads, g.head_dim, d); });
    const FireRedDims up = s.shape("encoder.layer_stack.0.ffn1.net.1.weight");
    // The rank test comes first so that up[1] is read only when it exists.
    s.refuse_if(up.size() != 2 || up[1] != d, [] { return "firered-llm encoder FFN up-projection must be rank 2 with d_model input"; });
    g.ffn_dim = firered_dim(up, 0);
    g.conv_kernel = firered_aed::read_firered_conv_kernel(s, d, "firered-llm");
    g.channels = firered_aed::read_firered_subsample_channels(s, "firered-llm");
    g.subsample_out_dim = firered_aed::read_firered_subsample_out_dim(s, g.channels, features, d, "firered-llm");
    g.pe_len = firered_aed::read_firered_rel_pos_len(s, d, "firered-llm");

    const FireRedDims linear1 = s.shape("encoder_projector.linear1.weight");
    const FireRedDims linear2 = s.shape("encoder_projector.linear2.weight");
    s.refuse_if(linear1.size() != 2 || linear2.size() != 2, [] { return "firered-llm adapter linear projections must be rank 2"; });
    g.llm_dim = firered_dim(linear1, 0);
    s.refuse_if(linear2 != FireRedDims{g.llm_dim, g.llm_dim}, [&] {
        return fmt::format("firered-llm adapter linear2 shape {} != expected [{}, {}]", format_dims(linear2), g.llm_dim, g.llm_dim);
    });
    // The adapter joins consecutive encoder frames before projecting them, so its input width is a
    // multiple of d_model. An input of 2560 with a d_model of 1280 gives a downsample_rate of 2.
    const std::uint64_t stacked = firered_dim(linear1, 1);
    s.refuse_if(d == 0 || stacked % d != 0,
                [&] { return fmt::format("firered-llm adapter linear1 input dim {} is not a multiple of the encoder d_model {}", stacked, d); });
    // A refusal before may leave d at 0: nothing is divided by it then.
    g.downsample_rate = d == 0 ? 0 : stacked / d;
    // An input width of 0 passes the multiple test, as 0 % d is 0, so it needs a refusal of its
    // own.
    s.refuse_if(g.downsample_rate == 0, [] { return "firered-llm adapter downsample_rate resolved to 0"; });
    return std::move(s).result(g);
}

}  // namespace vestral::models::firered_llm
