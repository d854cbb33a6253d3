/*
 * Decides whether a pack can run as Granite Speech, giving the text of the first problem or
 * nothing when the pack fits. Metadata is read into a geometry, the geometry is expanded into a
 * flat list of tensor names with required shapes, that list is compared with the tensor index, and
 * the token table is looked at last. Geometry and width errors stay typed until the outer check
 * turns them into text. No state outlives a call, so the order of the steps alone settles which of
 * several problems is reported.
 */
#include "models/granite_speech/import/pack_contract.h"

#include <fmt/format.h>

#include "common/checked_math.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/overloaded.h"
#include "packs/pack_contract_check.h"
#include "packs/pack_metadata.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::granite_speech {

namespace {

using ggml_runtime::GgufMetadata;
using registry::ExactDims;
using registry::TensorShapeContract;
using registry::VectorLen;
using E = GraniteSpeechPackError;

// Serves both as the exact value general.architecture must hold and as the label on geometry
// failures.
constexpr std::string_view kArchitecture = "granite-speech";

// The Q-Former entries build their message with fmt::format, so the view can point at a temporary
// that dies after the call. The record therefore takes its own copy.
void add(std::vector<TensorShapeContract>& out, std::string name, registry::TensorShapeRule rule, std::string_view message) {
    out.push_back({std::move(name), std::move(rule), std::string(message)});
}

std::string metadata_failure(std::string_view label, const E& error) {
    return registry::runtime_contract_error(label, fmt_granite_pack_error(error));
}

std::expected<GraniteSpeechContractGeometry, E> read_geometry(const GgufMetadata& metadata) {
    // Each part in order, each check as soon as its parts are read; the first failure decides.
    FirstFailure<E> read;
    // The read comes before the comparison, so an absent key is reported as missing and not as a
    // mismatch.
    const std::string architecture =
        read.take([&] { return transform_error(ggml_runtime::require_metadata_string(metadata, "general.architecture"), granite_pack_error); });
    read.require(architecture == kArchitecture, E{E::ArchitectureMismatch{architecture, std::string(kArchitecture)}});
    const auto encoder = read.take([&] { return read_granite_encoder_metadata(metadata); });
    const auto projector = read.take([&] { return read_granite_speech_metadata(metadata); });
    // The tensor list sizes the Q-Former with encoder.hidden_dim and never looks at
    // projector.encoder_hidden_size, so the two must agree before any shape is derived.
    read.require(projector.encoder_hidden_size == encoder.hidden_dim,
                 granite_invalid("granite_speech.projector.encoder_hidden_size",
                                 fmt::format("granite_speech.projector.encoder_hidden_size={} must equal granite_speech.encoder.hidden_dim={}",
                                             projector.encoder_hidden_size, encoder.hidden_dim)));
    const auto decoder = read.take([&] { return read_granite_decoder_metadata(metadata); });
    const std::uint32_t audio = read.take([&] { return read_granite_audio_token_index(metadata); });
    // Range comes before identity, so an index past the vocabulary gets the range message although
    // it may fail the next test too. Together the two tests mean a passing pack has a vocab_size
    // of at least 100353.
    read.require(audio < decoder.vocab_size,
                 granite_invalid("granite_speech.audio_token_index", fmt::format("audio_token_index {} out of range for vocab_size {}", audio, decoder.vocab_size)));
    // The runtime splices audio rows at this id only: a pack with another index would verify and fail every request.
    read.require(audio == kGraniteAudioTokenId, granite_invalid("granite_speech.audio_token_index",
                                                                fmt::format("granite-speech audio_token_index {} must be {}", audio, kGraniteAudioTokenId)));
    return read.result(GraniteSpeechContractGeometry{encoder, projector, decoder});
}

// Looks at the packed token strings themselves, where read_geometry saw only the declared
// vocab_size.
std::optional<std::string> check_token_table(const GgufMetadata& metadata) {
    const std::string key = "tokenizer.ggml.tokens";
    const auto* tokens = ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, key);
    if (tokens == nullptr) return metadata_failure("granite-speech tokenizer", granite_invalid(key, "missing tokenizer.ggml.tokens string array"));
    // Ids count from 0, so 100257 tokens end at id 100256 and are refused; 100258 is the smallest
    // count that gets past this test.
    if (tokens->size() <= kGraniteStopTokenId) {
        return metadata_failure("granite-speech tokenizer",
                                granite_invalid(key, fmt::format("packed tokenizer carries {} tokens, too few to represent the decode stop token id {}",
                                                                 tokens->size(), kGraniteStopTokenId)));
    }
    const std::uint64_t audio = kGraniteAudioTokenId;
    const std::string audio_key = "granite_speech.audio_token_index";
    // This bound must hold before the lookup below, because operator[] on a vector does not check
    // its index. A table of 100300 tokens reaches the stop token but ends here, as id 100352 needs
    // 100353 entries.
    if (audio >= tokens->size()) {
        return metadata_failure("granite-speech tokenizer",
                                granite_invalid(audio_key, fmt::format("audio_token_index {} is out of range for the {}-token packed table", audio,
                                                                       tokens->size())));
    }
    // A matching id says nothing about the text behind it: another tokenizer could hold an
    // ordinary word in this slot, and splicing by id would then hit that word.
    if ((*tokens)[audio] != "<|audio|>") {
        return metadata_failure("granite-speech tokenizer",
                                granite_invalid(audio_key, fmt::format("packed token at audio_token_index {} is '{}', expected '{}'", audio,
                                                                       (*tokens)[audio], "<|audio|>")));
    }
    return std::nullopt;
}

}  // namespace

// Works in two phases: widths are derived and checked for overflow, then entries are added in a
// fixed order. The geometry should come from the readers, since downsample_rate is a divisor and
// must not be zero, and the layer counts drive the loops and the reserve.
std::expected<std::vector<TensorShapeContract>, E> granite_speech_tensor_obligations(const GraniteSpeechContractGeometry& g) {
    const auto& e = g.encoder;
    const auto& p = g.projector;
    const auto& d = g.decoder;
    // Every derived width in order; the first that overflows decides.
    FirstFailure<E> widths;
    // An overflow is recorded under the given key and yields 0, so later products can still be
    // computed from it. The status test further down returns before such a 0 can reach a shape.
    const auto product = [&](std::uint64_t x, std::uint64_t y, const char* key, const std::string& text) {
        const auto v = checked_mul(x, y);
        widths.require(v.has_value(), granite_invalid(key, text));
        return v.value_or(0);
    };
    const std::string inner_text = fmt::format("num_heads {} * dim_head {} overflows while deriving the inner attention width", e.num_heads, e.dim_head);
    const std::string conv_text =
        fmt::format("hidden_dim {} * conv_expansion_factor {} overflows while deriving the conv module width", e.hidden_dim, e.conv_expansion_factor);
    const std::uint64_t inner = product(e.num_heads, e.dim_head, "granite_speech.encoder.dim_head", inner_text);
    const std::uint64_t ffn = product(e.hidden_dim, e.feedforward_mult, "granite_speech.encoder.feedforward_mult",
                                      fmt::format("hidden_dim {} * feedforward_mult {} overflows while deriving the encoder FFN width", e.hidden_dim, e.feedforward_mult));
    const std::uint64_t conv = product(e.hidden_dim, e.conv_expansion_factor, "granite_speech.encoder.conv_expansion_factor", conv_text);
    // Doubling needs its own check: a conv width of 2^63 fits in 64 bits, but twice that does not.
    const std::uint64_t conv2 = product(conv, 2, "granite_speech.encoder.conv_expansion_factor", conv_text);
    // The bound is set on the input so that 2 * max_pos_emb + 1 can be computed plainly later. At
    // 2^63 - 1 the result is 2^64 - 1, the largest value that fits. A max_pos_emb of 512 gives
    // 1025 rows.
    widths.require(e.max_pos_emb < (std::uint64_t{1} << 63),
                   granite_invalid("granite_speech.encoder.max_pos_emb",
                                   fmt::format("2 * max_pos_emb {} + 1 overflows while deriving the relative-position table rows", e.max_pos_emb)));
    // Attention widths come from head_dim, not from hidden_size. With 32 heads, 8 key/value heads
    // and a head_dim of 128, the query width is 4096 and the key/value width 1024.
    const std::uint64_t wq = product(d.num_attention_heads, d.head_dim, "granite_speech.decoder.head_dim",
                                     fmt::format("num_attention_heads {} * head_dim {} overflows while deriving the q projection width", d.num_attention_heads, d.head_dim));
    const std::uint64_t wkv = product(d.num_key_value_heads, d.head_dim, "granite_speech.decoder.head_dim",
                                      fmt::format("num_key_value_heads {} * head_dim {} overflows while deriving the k/v projection width", d.num_key_value_heads, d.head_dim));
    // Derived after the decoder widths, so if one of those overflows as well, its message wins
    // over this one.
    const std::uint64_t inner2 = product(inner, 2, "granite_speech.encoder.dim_head", inner_text);
    if (auto ok = widths.status(); !ok) return std::unexpected(ok.error());
    const std::uint64_t H = e.hidden_dim, F = ffn, A = inner, C = conv, K = e.conv_kernel_size, R = 2 * e.max_pos_emb + 1;
    // The number of learned queries is a quotient: a window of 15 with a downsample rate of 5
    // gives 3. The projector reader refuses windows that do not divide evenly, so nothing is cut
    // off.
    const std::uint64_t Nq = p.window_size / p.downsample_rate, Iq = p.intermediate_size, L = d.hidden_size, V = d.vocab_size, Id = d.intermediate_size;
    std::vector<TensorShapeContract> out;
    // Should match the number of add calls, though a wrong sum would cost only a reallocation or
    // spare memory. An encoder layer has two feed-forward blocks of 6 entries, 7 for attention, 11
    // for convolution and 2 closing norms, which makes 32. With 16 encoder, 2 Q-Former and 40
    // decoder layers the sum is 938.
    out.reserve(2 + 32 * e.num_layers + 4 + 3 + 26 * p.num_hidden_layers + 2 + 3 + 9 * d.num_hidden_layers);
    // Projection matrices give the input width first and the output width second, so hidden to FFN
    // is {H, F} and the way back is {F, H}. Swapping a pair would refuse fitting packs wherever
    // the widths differ.
    add(out, "encoder.input_linear.weight", ExactDims{{e.input_dim, H}}, "expected the frame-stacking input projection from input_dim to the encoder hidden size");
    add(out, "encoder.input_linear.bias", VectorLen{H}, "expected the input projection bias with the encoder hidden size");
    const std::string_view norm = "expected an encoder hidden-size norm vector", norm_bias = "expected an encoder hidden-size norm bias";
    for (std::uint64_t i = 0; i < e.num_layers; ++i) {
        auto name = [&](std::string_view suffix) { return fmt::format("encoder.layers.{}.{}", i, suffix); };
        // Both feed-forward blocks of a layer share these six shapes and differ only in the ff1 or
        // ff2 prefix.
        auto feed_forward = [&](std::string_view ff) {
            add(out, name(fmt::format("{}.pre_norm.weight", ff)), VectorLen{H}, norm);
            add(out, name(fmt::format("{}.pre_norm.bias", ff)), VectorLen{H}, norm_bias);
            add(out, name(fmt::format("{}.up_proj.weight", ff)), ExactDims{{H, F}}, "expected the FFN up projection from hidden to FFN width");
            add(out, name(fmt::format("{}.up_proj.bias", ff)), VectorLen{F}, "expected an FFN-width bias");
            add(out, name(fmt::format("{}.down_proj.weight", ff)), ExactDims{{F, H}}, "expected the FFN down projection from FFN to hidden width");
            add(out, name(fmt::format("{}.down_proj.bias", ff)), VectorLen{H}, "expected an encoder hidden-size bias");
        };
        feed_forward("ff1");
        add(out, name("attn.pre_norm.weight"), VectorLen{H}, norm);
        add(out, name("attn.pre_norm.bias"), VectorLen{H}, norm_bias);
        add(out, name("attn.to_q.weight"), ExactDims{{H, A}}, "expected the query projection from hidden to the inner attention width");
        // One matrix yields both keys and values, hence the double width: 8 heads of 128 give an
        // inner width of 1024 and 2048 here.
        add(out, name("attn.to_kv.weight"), ExactDims{{H, inner2}}, "expected the fused key/value projection from hidden to twice the inner attention width");
        add(out, name("attn.to_out.weight"), ExactDims{{A, H}}, "expected the attention output projection from inner attention to hidden width");
        add(out, name("attn.to_out.bias"), VectorLen{H}, "expected an encoder hidden-size attention output bias");
        add(out, name("attn.rel_pos_emb.weight"), ExactDims{{e.dim_head, R}}, "expected the Shaw relative-position table with 2*max_pos_emb+1 rows of dim_head");
        add(out, name("conv.norm.weight"), VectorLen{H}, norm);
        add(out, name("conv.norm.bias"), VectorLen{H}, norm_bias);
        // A gated linear unit uses half of its channels to gate the other half, so this step must
        // produce twice C for the depthwise step to receive C. With H at 1024 and an expansion
        // factor of 2, C is 2048 and this width is 4096.
        add(out, name("conv.up_conv.weight"), ExactDims{{H, conv2}}, "expected the GLU up convolution from hidden to twice the conv module width");
        add(out, name("conv.up_conv.bias"), VectorLen{conv2}, "expected a GLU up convolution bias with twice the conv module width");
        add(out, name("conv.depth_conv.conv.weight"), ExactDims{{C, 1, K}}, "expected the depthwise temporal conv kernel in source [channels, 1, kernel] order");
        add(out, name("conv.batch_norm.weight"), VectorLen{C}, "expected the BatchNorm gamma over the conv module width");
        add(out, name("conv.batch_norm.bias"), VectorLen{C}, "expected the BatchNorm beta over the conv module width");
        // The running statistics are not learned weights, but BatchNorm normalises with them at
        // inference, so they are required like gamma and beta.
        add(out, name("conv.batch_norm.running_mean"), VectorLen{C}, "expected the BatchNorm running mean over the conv module width");
        add(out, name("conv.batch_norm.running_var"), VectorLen{C}, "expected the BatchNorm running variance over the conv module width");
        add(out, name("conv.down_conv.weight"), ExactDims{{C, H}}, "expected the conv down projection from conv module to hidden width");
        add(out, name("conv.down_conv.bias"), VectorLen{H}, "expected an encoder hidden-size conv down bias");
        feed_forward("ff2");
        add(out, name("post_norm.weight"), VectorLen{H}, norm);
        add(out, name("post_norm.bias"), VectorLen{H}, norm_bias);
    }
    // These four exist once per encoder, not per layer. The two weights mirror each other: one
    // goes from hidden to CTC width, the other back.
    add(out, "encoder.out.weight", ExactDims{{H, e.output_dim}}, "expected the CTC output projection from hidden to the CTC vocabulary width");
    add(out, "encoder.out.bias", VectorLen{e.output_dim}, "expected a CTC vocabulary-width bias");
    add(out, "encoder.out_mid.weight", ExactDims{{e.output_dim, H}}, "expected the self-conditioned CTC tap projection from CTC vocabulary to hidden width");
    add(out, "encoder.out_mid.bias", VectorLen{H}, "expected an encoder hidden-size CTC tap bias");
    add(out, "projector.query", ExactDims{{1, Nq, H}}, "expected the learned Q-Former query in source [1, num_queries, encoder_hidden] order");
    add(out, "projector.qformer.layernorm.weight", VectorLen{H}, "expected the Q-Former input LayerNorm weight over the encoder hidden size");
    add(out, "projector.qformer.layernorm.bias", VectorLen{H}, "expected the Q-Former input LayerNorm bias over the encoder hidden size");
    for (std::uint64_t j = 0; j < p.num_hidden_layers; ++j) {
        auto name = [&](std::string_view suffix) { return fmt::format("projector.qf.{}.{}", j, suffix); };
        // The first string is the spelling in tensor names, the second the wording in messages.
        // Cross-attention keys and values are H wide too, because the encoder and projector widths
        // were required to agree. Each pass adds 10 entries, and the six after the loop bring the
        // layer to 26.
        for (auto [block, label] : {std::pair<std::string_view, std::string_view>{"attention", "self-attention"}, {"crossattention", "cross-attention"}}) {
            for (std::string_view part : {"query", "key", "value"}) {
                add(out, name(fmt::format("{}.attention.{}.weight", block, part)), ExactDims{{H, H}},
                    fmt::format("expected a Q-Former {} {} projection over the encoder hidden size", label, part));
                add(out, name(fmt::format("{}.attention.{}.bias", block, part)), VectorLen{H}, fmt::format("expected a Q-Former {} {} bias", label, part));
            }
            add(out, name(fmt::format("{}.output.dense.weight", block)), ExactDims{{H, H}},
                fmt::format("expected a Q-Former {} output projection over the encoder hidden size", label));
            add(out, name(fmt::format("{}.output.dense.bias", block)), VectorLen{H}, fmt::format("expected a Q-Former {} output bias", label));
            add(out, name(fmt::format("{}.output.LayerNorm.weight", block)), VectorLen{H}, fmt::format("expected a Q-Former {} output LayerNorm weight", label));
            add(out, name(fmt::format("{}.output.LayerNorm.bias", block)), VectorLen{H}, fmt::format("expected a Q-Former {} output LayerNorm bias", label));
        }
        add(out, name("intermediate_query.dense.weight"), ExactDims{{H, Iq}}, "expected the Q-Former FFN up projection to the intermediate size");
        add(out, name("intermediate_query.dense.bias"), VectorLen{Iq}, "expected a Q-Former FFN intermediate-width bias");
        add(out, name("output_query.dense.weight"), ExactDims{{Iq, H}}, "expected the Q-Former FFN down projection from the intermediate size");
        add(out, name("output_query.dense.bias"), VectorLen{H}, "expected a Q-Former FFN output bias over the encoder hidden size");
        add(out, name("output_query.LayerNorm.weight"), VectorLen{H}, "expected a Q-Former FFN output LayerNorm weight");
        add(out, name("output_query.LayerNorm.bias"), VectorLen{H}, "expected a Q-Former FFN output LayerNorm bias");
    }
    add(out, "projector.linear.weight", ExactDims{{H, L}}, "expected the projector output projection from encoder hidden to LLM hidden width");
    add(out, "projector.linear.bias", VectorLen{L}, "expected a projector output bias with the LLM hidden size");
    add(out, "language_model.model.embed_tokens.weight", ExactDims{{L, V}}, "expected the token embedding table with hidden size and vocab dimensions");
    add(out, "language_model.model.norm.weight", VectorLen{L}, "expected the final RMSNorm weight with the decoder hidden size");
    // The head is required as its own tensor although its shape equals that of the embedding
    // table, so a pack that leaves it out to share the embedding is refused.
    add(out, "language_model.lm_head.weight", ExactDims{{L, V}}, "expected the logits head with hidden size and vocab dimensions");
    for (std::uint64_t k = 0; k < d.num_hidden_layers; ++k) {
        auto name = [&](std::string_view suffix) { return fmt::format("language_model.model.layers.{}.{}", k, suffix); };
        add(out, name("input_layernorm.weight"), VectorLen{L}, "expected a decoder hidden-size RMSNorm weight");
        // The attention widths may differ from L, which is why the output projection below maps wq
        // back to L. Decoder layers list weights only, with no bias entries.
        add(out, name("self_attn.q_proj.weight"), ExactDims{{L, wq}}, "expected the query projection from hidden to the q width");
        add(out, name("self_attn.k_proj.weight"), ExactDims{{L, wkv}}, "expected the key projection from hidden to the kv width");
        add(out, name("self_attn.v_proj.weight"), ExactDims{{L, wkv}}, "expected the value projection from hidden to the kv width");
        add(out, name("self_attn.o_proj.weight"), ExactDims{{wq, L}}, "expected the attention output projection from q width to hidden");
        add(out, name("post_attention_layernorm.weight"), VectorLen{L}, "expected a decoder hidden-size RMSNorm weight");
        add(out, name("mlp.gate_proj.weight"), ExactDims{{L, Id}}, "expected the SwiGLU gate projection from hidden to intermediate width");
        add(out, name("mlp.up_proj.weight"), ExactDims{{L, Id}}, "expected the SwiGLU up projection from hidden to intermediate width");
        add(out, name("mlp.down_proj.weight"), ExactDims{{Id, L}}, "expected the SwiGLU down projection from intermediate to hidden width");
    }
    return out;
}

// The geometry has to pass before the tensor list is built, because the readers rule out zero
// divisors and layer counts above the ceiling.
std::optional<std::string> check_granite_speech_pack_contract(const GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index) {
    auto geometry = read_geometry(metadata);
    if (!geometry) return metadata_failure(kArchitecture, geometry.error());
    auto obligations = granite_speech_tensor_obligations(*geometry);
    // A width overflow still carries an InvalidMetadata error naming the key, but it is reported
    // as a tensor contract failure because it arises while shapes are derived.
    if (!obligations) return registry::runtime_tensor_contract_error(fmt_granite_pack_error(obligations.error()));
    if (auto failure = registry::check_tensor_shape_contract(index, *obligations)) {
        // Maps the two outcomes of the generic shape check to this model's error type, so that
        // they share one formatter with the other failures. The visitor must cover each
        // alternative or it will not compile.
        const E error = std::visit(Overloaded{[](const registry::MissingContractTensor& m) { return E{E::MissingTensor{m.tensor}}; },
                                              [](const registry::TensorShapeMismatch& m) {
                                                  return E{E::TensorShape{m.tensor, m.actual, m.requirement}};
                                              }},
                                   *failure);
        return registry::runtime_tensor_contract_error(fmt_granite_pack_error(error));
    }
    return check_token_table(metadata);
}

// The check goes in as a callback and itself needs only metadata and a tensor index, so it can
// also be called without a pack source.
std::optional<std::string> granite_speech_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, check_granite_speech_pack_contract);
}

// The suffix is tested first, so "encoder.out.bias" and "projector.query" give 5 despite their
// prefixes, while "encoder.out.weight" gives 0 and "language_model.lm_head.weight" gives 1. The
// dot in each prefix counts: "encoder_extra.weight" would give 1.
std::uint8_t classify_granite_speech_tensor_name(std::string_view name) {
    if (name.size() < 7 || !name.ends_with(".weight")) return 5;
    return name.starts_with("encoder.") || name.starts_with("projector.") ? 0 : 1;
}

}  // namespace vestral::models::granite_speech
