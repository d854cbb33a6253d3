/*
 * Turns a checkpoint folder into one pack file, in an order where each step feeds the next.
 * dict.txt gives the vocabulary size and cmvn.txt the feature count; both are then held against
 * the tensor shapes to get a Geometry. The checkpoint's tensors are renamed and converted one by
 * one, and the geometry becomes u32 metadata. A shared failure holder carries the first error
 * through these steps, and it is looked at once before the front-end tensors are added and the
 * pack is written.
 */
#include "models/firered_aed/import/checkpoint_import.h"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "arch/builtin_inventory.h"
#include "audio_frontend/mel_filterbank.h"
#include "common/file_io.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "models/firered_aed/import/conformer_geometry.h"
#include "models/firered_aed/import/dict_txt.h"
#include "models/firered_aed/import/encoder_tensors.h"
#include "models/firered_aed/import/source_shapes.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/imported_pack.h"
#include "pack_import/safetensors.h"
#include "packs/gguf_tensor_index.h"
#include "packs/pack_metadata.h"

namespace vestral::models::firered_aed {

namespace {

using ggml_runtime::OwnedPackTensor;
using pack_import::LocalSourceImportError;
using Dims = std::vector<std::uint64_t>;
using pack_import::import_refusal;
using pack_import::import_write_refusal;

using Kind = FireRedTensorKind;

// The token embedding and the output projection have the same source shape but different kinds. As
// a ConvTable the embedding stays F16 under every quantization, while the Linear projection may be
// quantized.
constexpr FireRedRename kDecoderTopLevel[] = {
    {"decoder.positional_encoding.pe", "dec.pos_enc.pe", Kind::ConvTable},
    {"decoder.tgt_word_emb.weight", "dec.tok_emb.weight", Kind::ConvTable},
    {"decoder.tgt_word_prj.weight", "dec.out_proj.weight", Kind::Linear},
    {"decoder.layer_norm_out.weight", "dec.out_norm.weight", Kind::F32Vector},
    {"decoder.layer_norm_out.bias", "dec.out_norm.bias", Kind::F32Vector},
};

// Names are matched exactly, so this table also fixes which tensors a decoder layer may have. The
// key projections (w_ks) have a weight and no bias entry; a checkpoint with such a bias is refused
// as unrecognized.
constexpr FireRedRename kDecoderLayer[] = {
    {"self_attn_norm.weight", "self_attn.norm.weight", Kind::F32Vector},
    {"self_attn_norm.bias", "self_attn.norm.bias", Kind::F32Vector},
    {"self_attn.w_qs.weight", "self_attn.q.weight", Kind::Linear},
    {"self_attn.w_qs.bias", "self_attn.q.bias", Kind::F32Vector},
    {"self_attn.w_ks.weight", "self_attn.k.weight", Kind::Linear},
    {"self_attn.w_vs.weight", "self_attn.v.weight", Kind::Linear},
    {"self_attn.w_vs.bias", "self_attn.v.bias", Kind::F32Vector},
    {"self_attn.fc.weight", "self_attn.out.weight", Kind::Linear},
    {"self_attn.fc.bias", "self_attn.out.bias", Kind::F32Vector},
    {"cross_attn_norm.weight", "cross_attn.norm.weight", Kind::F32Vector},
    {"cross_attn_norm.bias", "cross_attn.norm.bias", Kind::F32Vector},
    {"cross_attn.w_qs.weight", "cross_attn.q.weight", Kind::Linear},
    {"cross_attn.w_qs.bias", "cross_attn.q.bias", Kind::F32Vector},
    {"cross_attn.w_ks.weight", "cross_attn.k.weight", Kind::Linear},
    {"cross_attn.w_vs.weight", "cross_attn.v.weight", Kind::Linear},
    {"cross_attn.w_vs.bias", "cross_attn.v.bias", Kind::F32Vector},
    {"cross_attn.fc.weight", "cross_attn.out.weight", Kind::Linear},
    {"cross_attn.fc.bias", "cross_attn.out.bias", Kind::F32Vector},
    {"mlp_norm.weight", "ffn.norm.weight", Kind::F32Vector},
    {"mlp_norm.bias", "ffn.norm.bias", Kind::F32Vector},
    {"mlp.w_1.weight", "ffn.up.weight", Kind::Linear},
    {"mlp.w_1.bias", "ffn.up.bias", Kind::F32Vector},
    {"mlp.w_2.weight", "ffn.down.weight", Kind::Linear},
    {"mlp.w_2.bias", "ffn.down.bias", Kind::F32Vector},
};

// The encoder table is tried first, then the decoder's. For example
// "decoder.layer_stack.2.mlp.w_1.weight" becomes "dec.blk.2.ffn.up.weight". An empty result means
// that neither knows the name, which convert_tensors turns into a refusal.
std::optional<FireRedMappedTensor> map_name(std::string_view name) {
    if (auto encoder = map_firered_encoder_tensor_name(name)) return encoder;
    return map_firered_renamed_tensor(name, kDecoderTopLevel, "decoder.layer_stack.", "dec.blk", kDecoderLayer);
}

// Sizes stay 64 bits wide here, as they come from tensor shapes, and are narrowed only in
// write_metadata. read_geometry leaves sos, eos and pad at 0; the converter fills them from the
// dictionary afterwards.
struct Geometry {
    std::uint64_t encoder_layers = 0, decoder_layers = 0, d_model = 0, n_heads = 0, head_dim = 0, ffn_dim = 0, decoder_ffn_dim = 0;
    std::uint64_t conv_kernel = 0, channels = 0, subsample_out_dim = 0, feature_dim = 0, pe_len = 0, decoder_pe_len = 0, vocab = 0;
    std::uint32_t sos = 0, eos = 0, pad = 0;
};

// Derives the sizes from tensor shapes and checks them against each other. `vocab` and `features`
// come from the text files, so a dict.txt or cmvn.txt belonging to another model is refused here.
// Widths are read off layer 0 and stand for the whole stack.
std::expected<Geometry, LocalSourceImportError> read_geometry(std::span<const pack_import::SafetensorsTensorEntry> tensors, std::uint64_t vocab,
                                                              std::uint64_t features) {
    FireRedSourceShapes s(tensors, "firered-aed source");
    Geometry g;
    g.vocab = vocab;
    g.feature_dim = features;
    // Layers are counted by one marker tensor per stack, the query projection's weight.
    g.encoder_layers = s.count_layers("encoder.layer_stack", "mhsa.w_qs.weight");
    s.refuse_if(g.encoder_layers == 0, [] { return "firered-aed source has no 'encoder.layer_stack.N.*' tensors"; });
    g.decoder_layers = s.count_layers("decoder.layer_stack", "self_attn.w_qs.weight");
    s.refuse_if(g.decoder_layers == 0, [] { return "firered-aed source has no 'decoder.layer_stack.N.*' tensors"; });
    const Dims prj = s.shape("decoder.tgt_word_prj.weight");
    const Dims emb = s.shape("decoder.tgt_word_emb.weight");
    s.refuse_if(prj.size() != 2 || emb.size() != 2, [] { return "firered-aed embedding/projection tensors must be rank 2"; });
    // Both matrices are [vocab, d_model], so one comparison lets the projection alone supply the
    // vocabulary check and d_model below.
    s.refuse_if(emb != prj, [&] { return fmt::format("firered-aed tgt_word_emb shape {} != tgt_word_prj shape {}", ggml_runtime::format_dims(emb), ggml_runtime::format_dims(prj)); });
    s.refuse_if(firered_dim(prj, 0) != vocab, [&] { return fmt::format("firered-aed output projection vocab {} != dict.txt tokens {}", prj[0], vocab); });
    g.d_model = firered_dim(prj, 1);
    const std::uint64_t d = g.d_model;
    const Dims bias_u = s.shape("encoder.layer_stack.0.mhsa.pos_bias_u");
    s.refuse_if(bias_u.size() != 2,
                [&] { return fmt::format("firered-aed 'encoder.layer_stack.0.mhsa.pos_bias_u' has shape {}, expected rank 2", ggml_runtime::format_dims(bias_u)); });
    g.n_heads = firered_dim(bias_u, 0);
    g.head_dim = firered_dim(bias_u, 1);
    std::uint64_t product = 0;
    // The order of the tests matters: the overflow test fills `product` before it is compared, and
    // a product that wrapped round to d_model is still refused. 20 heads of width 64 pass for a
    // d_model of 1280. Testing for zero heads also keeps out a d_model of 0, which 0 * head_dim
    // would match.
    s.refuse_if(g.n_heads == 0 || __builtin_mul_overflow(g.n_heads, g.head_dim, &product) || product != d,
                [&] { return fmt::format("firered-aed heads {} * head_dim {} != d_model {}", g.n_heads, g.head_dim, d); });
    const Dims up1 = s.shape("encoder.layer_stack.0.ffn1.net.1.weight");
    const Dims up_dec = s.shape("decoder.layer_stack.0.mlp.w_1.weight");
    // The rank tests come first so that index 1 is read only from shapes that have it. Linear
    // weights are [out, in], so index 1 must be d_model and index 0 is the FFN width.
    s.refuse_if(up1.size() != 2 || up_dec.size() != 2 || up1[1] != d || up_dec[1] != d,
                [] { return "firered-aed FFN up-projections must be rank 2 with d_model input"; });
    g.ffn_dim = firered_dim(up1, 0);
    g.decoder_ffn_dim = firered_dim(up_dec, 0);
    g.conv_kernel = read_firered_conv_kernel(s, d, "firered-aed");
    // d_model is a dimension of a mapped file, so 4·d_model fits 64 bits.
    s.expect_shape("encoder.layer_stack.0.conv.pointwise_conv1.weight", {4 * d, d, 1}, "firered-aed");
    s.expect_shape("encoder.layer_stack.0.conv.pointwise_conv2.weight", {d, 2 * d, 1}, "firered-aed");
    s.expect_shape("encoder.layer_stack.0.conv.batch_norm.weight", {2 * d}, "firered-aed");
    g.channels = read_firered_subsample_channels(s, "firered-aed");
    s.expect_shape("encoder.input_preprocessor.conv.2.weight", {g.channels, g.channels, 3, 3}, "firered-aed");
    // Besides tying the channels and features to the out projection, this call bounds `features`
    // by kFireRedMaxFeatures, and with it the size of the mel filterbank built later from
    // feature_dim.
    g.subsample_out_dim = read_firered_subsample_out_dim(s, g.channels, features, d, "firered-aed");
    g.pe_len = read_firered_rel_pos_len(s, d, "firered-aed");
    const Dims dec_pe = s.shape("decoder.positional_encoding.pe");
    // Unlike the encoder's relative table, whose length must be odd, the decoder's may have any
    // length.
    s.refuse_if(dec_pe.size() != 3 || dec_pe[0] != 1 || dec_pe[2] != d,
                [&] { return fmt::format("firered-aed decoder pe has unexpected shape {} (want [1, len, {}])", ggml_runtime::format_dims(dec_pe), d); });
    g.decoder_pe_len = firered_dim(dec_pe, 1);
    return std::move(s).result(g);
}

// Walks the checkpoint's own table, so the pack's tensors keep its order. A tensor that cannot be
// placed stops the import instead of being dropped; the exception is the ctc.* group.
std::expected<std::vector<OwnedPackTensor>, LocalSourceImportError> convert_tensors(const pack_import::MappedSafetensorsFile& file,
                                                                                    pack_import::ImportQuantization q) {
    std::set<std::string, std::less<>> seen;
    std::vector<OwnedPackTensor> out;
    for (const auto& t : file.table().tensors) {
        // This must come before map_name: no rename table has a ctc.* entry, so these tensors
        // would otherwise be refused as unrecognized.
        if (t.name.starts_with("ctc.")) continue;
        auto mapped = map_name(t.name);
        if (!mapped) return import_refusal(fmt::format("firered-aed source has an unrecognized tensor '{}'", t.name));
        // Uniqueness is checked on the pack name, since that is the name a tensor is found by in
        // the pack.
        if (!seen.insert(mapped->name).second) return import_refusal(fmt::format("firered-aed import mapped duplicate destination tensor '{}'", mapped->name));
        auto tensor = convert_firered_tensor(file, t, *mapped, q, "firered-aed");
        if (!tensor) return std::unexpected(std::move(tensor.error()));
        out.push_back(std::move(*tensor));
    }
    // Reached when the table is empty or holds nothing but ctc.* tensors.
    if (out.empty()) return import_refusal("firered-aed import found no tensors in the source");
    return out;
}

// read_firered_config reads the size and token id keys back under the same names, so a renamed key
// must change in both places. The audio values are constants: at 16000 Hz a 25 ms frame is 400
// samples, a 10 ms shift is 160, and n_fft 512 gives the 257 bins of the mel filters.
std::expected<void, LocalSourceImportError> write_metadata(ggml_runtime::PackMetadataMap& m, const Geometry& g) {
    const ggml_runtime::PackU32Entry values[] = {
        {"firered.encoder.n_layers", g.encoder_layers},
        {"firered.encoder.d_model", g.d_model},
        {"firered.encoder.n_heads", g.n_heads},
        {"firered.encoder.head_dim", g.head_dim},
        {"firered.encoder.ffn_dim", g.ffn_dim},
        {"firered.encoder.conv_kernel", g.conv_kernel},
        {"firered.encoder.subsample_channels", g.channels},
        {"firered.encoder.subsample_out_dim", g.subsample_out_dim},
        {"firered.encoder.feature_dim", g.feature_dim},
        {"firered.encoder.pe_len", g.pe_len},
        {"firered.decoder.n_layers", g.decoder_layers},
        {"firered.decoder.ffn_dim", g.decoder_ffn_dim},
        {"firered.decoder.pe_len", g.decoder_pe_len},
        {"firered.vocab_size", g.vocab},
        {"firered.sos_token_id", g.sos},
        {"firered.eos_token_id", g.eos},
        {"firered.pad_token_id", g.pad},
        {"firered.audio.sample_rate", 16000},
        {"firered.audio.n_fft", 512},
        {"firered.audio.frame_length_ms", 25},
        {"firered.audio.frame_shift_ms", 10},
        {"firered.audio.n_mels", g.feature_dim},
    };
    // The first value too large for 32 bits comes back as an entry, and its key and value go into
    // the refusal, so nothing is silently cut.
    const auto too_wide = ggml_runtime::put_pack_metadata_u32_entries(m, values);
    if (too_wide) return import_refusal(fmt::format("firered-aed {} {} value does not fit target u32", too_wide->key, too_wide->value));
    return {};
}

// `n_mels` HTK mel-axis bands over 257 bins, band-major.
OwnedPackTensor build_firered_mel_filters_tensor(std::uint64_t n_mels) {
    // n_fft and the sample rate must agree with the firered.audio.* values in write_metadata, as
    // the bins the filters weight are those of that transform.
    const std::vector<float> mel = audio_frontend::build_mel_filterbank(
        {.n_fft = 512, .n_mels = n_mels, .sample_rate = 16000.0f, .f_min = 20.0f, .f_max = 8000.0f, .scale = audio_frontend::MelScale::HtkMelAxis});
    OwnedPackTensor t = firered_f32_tensor("firered.mel_filters", mel);
    // firered_f32_tensor gives a flat list with one dimension; the same values are relabelled as a
    // table here. For 80 bands that is 80 * 257 = 20560 values.
    t.dims = {n_mels, 257};
    return t;
}

}  // namespace

// `n_mels` should equal the length of the CMVN vectors, since they are applied to the same mel
// bands. The converter ensures this by taking feature_dim from neg_mean's length.
void append_firered_frontend_tensors(std::vector<OwnedPackTensor>& tensors, const pack_import::CmvnStats& cmvn, std::uint64_t n_mels) {
    tensors.push_back(firered_f32_tensor("frontend.cmvn.neg_mean", cmvn.neg_mean));
    tensors.push_back(firered_f32_tensor("frontend.cmvn.inv_stddev", cmvn.inv_stddev));
    tensors.push_back(build_firered_mel_filters_tensor(n_mels));
}

// Looks only at whether the files exist, not at their contents. The error_code overload makes an
// unreadable path count as false instead of throwing.
bool is_firered_aed_checkpoint_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const char* file : {"dict.txt", "cmvn.txt", "model.safetensors"}) {
        if (!std::filesystem::is_regular_file(folder / file, ec)) return false;
    }
    return true;
}

// Goes by the name alone, never by rank: "enc.subsample.conv1.weight" gives 0,
// "frontend.cmvn.neg_mean" gives 5, and a norm vector such as "dec.out_norm.weight" gives 1 like a
// matrix.
std::uint8_t classify_encoder_decoder_tensor_role(std::string_view name) {
    if (name.size() < 7 || !name.ends_with(".weight")) return 5;
    return name.starts_with("enc.") ? 0 : 1;
}

// Later lambdas use results of earlier ones, such as `*checkpoint`, and so rely on `run` not
// calling them once a step has failed. On success the path returned is the requested output path.
std::expected<std::filesystem::path, LocalSourceImportError> convert_local_firered_aed_source_to_runtime_pack(const pack_import::LocalSourceConverterRequest& r) {
    FirstFailure<LocalSourceImportError> run;
    // Checked first, so that a wrong output name is refused before any checkpoint file is opened.
    run.take([&] { return pack_import::check_pack_output_extension(r.output_path); });
    std::optional<pack_import::MappedSafetensorsFile> checkpoint;
    run.put(checkpoint, [&] { return pack_import::open_mapped_safetensors_at(r.source_root / "model.safetensors"); });
    const std::filesystem::path dict_path = r.source_root / "dict.txt";
    const auto dict_text = run.take([&] { return read_file(dict_path, pack_import::kCheckpointTextMaxBytes); }, [&](const IoError& e) { return LocalSourceImportError::io(dict_path, e); });
    auto tokens = run.take([&] { return parse_firered_dict(dict_text); }, LocalSourceImportError::text);
    const auto cmvn = run.take([&] { return pack_import::parse_cmvn_txt(r.source_root / "cmvn.txt", "firered-aed"); });
    // The token count and the length of the mean vector are the two sizes that shapes alone could
    // not confirm.
    auto geometry = run.take([&] { return read_geometry(checkpoint->table().tensors, tokens.size(), cmvn.neg_mean.size()); });
    // The slots point into `geometry`, so this loop has to run before write_metadata copies the
    // ids out. A dictionary lacking one of the three tokens ends the import.
    const std::pair<std::string_view, std::uint32_t*> specials[] = {{"<sos>", &geometry.sos}, {"<eos>", &geometry.eos}, {"<pad>", &geometry.pad}};
    for (auto [token, slot] : specials) *slot = run.take([&] { return find_firered_special_token(tokens, token); }, LocalSourceImportError::text);
    auto tensors = run.take([&] { return convert_tensors(*checkpoint, r.quantization); });
    ggml_runtime::PackMetadataMap m;
    // A variant made only of white space counts as none, so it cannot add an empty part to the
    // model id.
    const std::optional<std::string_view> variant =
        r.variant && !trim_unicode_whitespace(*r.variant).empty() ? std::optional<std::string_view>(trim_unicode_whitespace(*r.variant)) : std::nullopt;
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", pack_import::format_import_source_name(trim_unicode_whitespace(r.package_id), variant));
    run.take([&] { return write_metadata(m, geometry); });
    // Below this point the results are used directly, without `run`, so the check must stay ahead
    // of them.
    if (!run) return std::move(run).failure();

    append_firered_frontend_tensors(tensors, cmvn, geometry.feature_dim);
    // The tokens are given away here, after their count and the special ids have been taken from
    // them.
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(tokens));
    pack_import::put_provenance_metadata(m, r);
    // Taken after the last append, so that the front-end tensors are included; `tensors` has to
    // stay unchanged until the write is done.
    const auto pack_tensors = ggml_runtime::pack_tensor_views(tensors);
    auto written = pack_import::write_imported_pack(r.output_path, pack_import::BuiltinArchitecture{"firered-conformer-aed"}, m, pack_tensors,
                                                    arch::builtin_inventory());
    if (!written) return import_write_refusal(written.error().os_error, fmt::format("firered-aed VSTR writer failed for '{}': {}", utf8_lossy_path(r.output_path), written.error().message));
    return r.output_path;
}

}  // namespace vestral::models::firered_aed
