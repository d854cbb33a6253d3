/*
 * Converts a checkpoint folder's safetensors file and units.txt into one runtime pack. The
 * vocabulary is parsed first because its size fixes the expected output shapes; the model's
 * dimensions are then read off tensor shapes, since no config file is consulted. Vocabulary,
 * shapes and prompts are all checked before tensor data is converted, and the pack is written
 * last, so a refused checkpoint costs little and leaves no pack. Tables that the checkpoint lacks
 * are computed, and the conditions for doing so appear both where dimensions are derived and where
 * tensors are added; the two places must agree.
 */
#include "models/dolphin/import/checkpoint_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "arch/builtin_inventory.h"
#include "arch/debug_form.h"
#include "audio_frontend/mel_filterbank.h"
#include "common/file_io.h"
#include "common/first_failure.h"
#include "common/half_float.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "models/dolphin/import/prompt.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/converter_request_checks.h"
#include "pack_import/imported_pack.h"
#include "pack_import/pack_tensor_names.h"
#include "pack_import/safetensors.h"
#include "pack_import/tensor_bytes.h"
#include "packs/gguf_tensor_index.h"
#include "packs/gguf_write.h"
#include "packs/owned_pack_tensor.h"
#include "packs/pack_metadata.h"

namespace vestral::models::dolphin {

namespace {

using pack_import::LocalSourceImportError;
using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using ggml_runtime::format_dims;
using Shape = std::vector<std::uint64_t>;
using pack_import::import_refusal;
using pack_import::import_write_refusal;

// Used both as the row count written to the config and, through it, as the size of the table made
// later.
constexpr std::uint64_t kSynthesisedRows = 5000;
// A position table the import makes is sized by the checkpoint's width alone: its f32 values may
// take no more bytes than the checkpoint, or than this floor for a small one.
constexpr std::uint64_t kSynthesisedTableFloorBytes = 64ull << 20;

// The checkpoint's tensor table with the shape readers the geometry is derived by. A reader keeps
// the first refusal and answers zeros from then on; `result` hands the refusal on.
class Shapes {
public:
    // Keeps a reference, so the mapped file must outlive this reader.
    explicit Shapes(const pack_import::MappedSafetensorsFile& file) : file_(file) {}
    bool has(std::string_view name) const { return file_.by_name().contains(name); }
    bool ok() const { return run_.ok(); }
    // Works on a copy because taking a result uses up the holder; the reader can go on being asked
    // afterwards.
    std::expected<void, std::string> status() const { return FirstFailure<std::string>(run_).result(); }
    template <class Make>
    auto result(Make&& make) const {
        return FirstFailure<std::string>(run_).result(std::forward<Make>(make));
    }
    template <class Error>
    void refuse_if(bool failed, Error&& error) {
        run_.refuse_if(failed, std::forward<Error>(error));
    }
    // A scalar tensor's shape is empty too, so an empty answer alone does not tell a refusal from
    // a scalar; the run does.
    Shape shape(std::string_view name) {
        auto it = file_.by_name().find(name);
        run_.refuse_if(it == file_.by_name().end(), [&] { return fmt::format("dolphin checkpoint missing tensor '{}'", name); });
        return run_ ? it->second->shape : Shape{};
    }
    // The shape of `name` when it has `rank` dims; `rank` zeros once refused.
    Shape ranked(std::string_view name, std::size_t rank) {
        // After an earlier refusal the shape is empty and this test fails as well, but the first
        // message is the one kept.
        Shape s = shape(name);
        run_.refuse_if(s.size() != rank, [&] { return fmt::format("dolphin checkpoint tensor '{}' has shape {}, expected rank {}", name, format_dims(s), rank); });
        return run_ ? s : Shape(rank, 0);
    }
    // The index holds even after a refusal, because ranked then answers as many zeros as the rank
    // asked for.
    std::uint64_t vector_len(std::string_view name) { return ranked(name, 1)[0]; }
    std::uint64_t rank2_rows(std::string_view name) { return ranked(name, 2)[0]; }
    // Takes any rank above zero: a convolution weight of {1024, 1, 31} gives its kernel size, 31.
    std::uint64_t last_dim(std::string_view name) {
        Shape s = shape(name);
        run_.refuse_if(s.empty(), [&] { return fmt::format("dolphin checkpoint tensor '{}' has an empty shape", name); });
        return s.empty() ? 0 : s.back();
    }
    void check(std::string_view name, const Shape& expected) {
        Shape s = shape(name);
        run_.refuse_if(s != expected, [&] { return fmt::format("dolphin checkpoint tensor '{}' shape {} != expected {}", name, format_dims(s), format_dims(expected)); });
    }
    // The rows of position table `name`; a missing one is made when `made` says so.
    std::uint64_t table_rows(std::string_view name, std::uint64_t d_model, bool made) {
        if (!has(name)) {
            // A row count of 5000 at four bytes a value costs 20000 bytes per unit of width. For a
            // checkpoint under 64 MiB the limit is 67108864 / 20000 = 3355, so a width of 3356 is
            // refused before any memory is asked for.
            const std::uint64_t limit = std::max(file_.file_size(), kSynthesisedTableFloorBytes) / (4 * kSynthesisedRows);
            run_.refuse_if(made && d_model > limit, [&] {
                return fmt::format("dolphin checkpoint has no '{}' and its d_model {} is too wide to make one: at most {} for a checkpoint of {} bytes", name,
                                   d_model, limit, file_.file_size());
            });
            // Returned even when no table will be made, so a multilingual encoder without one
            // still gets a context of 5000.
            return kSynthesisedRows;
        }
        Shape s = shape(name);
        // The rank is tested first, which is what allows the indexing after it.
        const bool fits = s.size() == 3 && s[0] == 1 && s[2] == d_model;
        run_.refuse_if(!fits, [&] { return fmt::format("dolphin checkpoint '{}' has shape {}, expected [1, max_ctx, {}]", name, format_dims(s), d_model); });
        return fits ? s[1] : 0;
    }
    // Counts distinct layer numbers, not the highest one: layers 0, 1 and 3 count as three. The
    // number is the text between the prefix and the next dot, so
    // "encoder.encoders.11.attn.pos_bias_u" yields 11, and a segment that is no number is ignored.
    std::uint64_t count_layers(std::string_view prefix) const {
        std::set<std::uint64_t> seen;
        for (const auto& t : file_.table().tensors) {
            std::string_view n = t.name;
            if (n.size() <= 16 || !n.starts_with(prefix)) continue;
            n.remove_prefix(prefix.size());
            n = n.substr(0, n.find('.'));
            if (n.starts_with('+')) n.remove_prefix(1);
            if (auto v = ggml_runtime::parse_decimal_u64(n)) seen.insert(*v);
        }
        return seen.size();
    }

private:
    const pack_import::MappedSafetensorsFile& file_;
    FirstFailure<std::string> run_;
};

// Reads the dimensions from a few telling tensors and leaves the special token ids for the caller
// to fill. Because the readers answer zeros after a refusal, the code runs straight through and
// reports the first problem at the end; anything that divides or indexes must therefore cope with
// zeros.
std::expected<DolphinConfig, std::string> derive_config(Shapes& s, std::uint64_t V, DolphinLanguageScheme scheme) {
    DolphinConfig c;
    const std::uint64_t D = s.vector_len("encoder.after_norm.weight");
    const std::uint64_t features = s.vector_len("encoder.global_cmvn.mean");
    s.refuse_if(features != 80, [&] { return fmt::format("dolphin checkpoint CMVN vector has {} elements, expected the {}-mel frontend", features, 80); });
    // One row per vocabulary entry at the model width, so a units.txt that belongs to another
    // checkpoint is caught here.
    s.check("ctc.ctc_lo.weight", {V, D});
    s.check("decoder.output_layer.weight", {V, D});
    const std::uint64_t dec_d = s.vector_len("decoder.after_norm.weight");
    s.refuse_if(dec_d != D, [&] { return fmt::format("dolphin checkpoint decoder d_model {} != encoder d_model {}", dec_d, D); });
    // This bias has one row per head, which makes it the source of both head count and head width,
    // for example {12, 64} at width 768.
    const Shape bias_u = s.shape("encoder.encoders.0.attn.pos_bias_u");
    s.refuse_if(bias_u.size() != 2,
                [&] { return fmt::format("dolphin checkpoint 'encoder.encoders.0.attn.pos_bias_u' has shape {}, expected rank 2", format_dims(bias_u)); });
    const bool rank2 = bias_u.size() == 2;
    const std::uint64_t heads = rank2 ? bias_u[0] : 0, head_dim = rank2 ? bias_u[1] : 0;
    std::uint64_t width = 0;
    // The overflow test comes first, so a product that wraps round to the model width is not
    // accepted.
    const bool product_fails = __builtin_mul_overflow(heads, head_dim, &width) || width != D;
    s.refuse_if(product_fails, [&] { return fmt::format("dolphin checkpoint encoder heads {} * head_dim {} != d_model {}", heads, head_dim, D); });
    // A zero width would pass the product test; nothing can be divided by it.
    s.refuse_if(D == 0 || head_dim == 0, [] { return std::string("dolphin checkpoint has a zero model width"); });
    c.encoder_d_model = D;
    c.encoder_feature_dim = 80;
    c.encoder_n_heads = heads;
    c.encoder_head_dim = head_dim;
    // The decoder takes the encoder's head width, so 768 / 64 gives 12 heads. The guard is needed
    // because this line also runs after a refusal, when head_dim may be zero.
    c.decoder_n_heads = head_dim == 0 ? 0 : D / head_dim;
    // Layer 0 stands for all layers in this and the other per-layer sizes.
    c.encoder_ffn_dim = s.rank2_rows("encoder.encoders.0.feed_forward.w_1.weight");
    c.encoder_cgmlp_units = s.rank2_rows("encoder.encoders.0.cgmlp.channel_proj1.0.weight");
    c.encoder_cgmlp_kernel = s.last_dim("encoder.encoders.0.cgmlp.csgu.conv.weight");
    c.encoder_merge_kernel = s.last_dim("encoder.encoders.0.depthwise_conv_fusion.weight");
    // A missing encoder table may be made for the dialect scheme alone, hence the width limit
    // applies just there. The decoder table below is made under either scheme.
    c.encoder_max_ctx = s.table_rows("encoder.embed.pos_enc.pe", D, scheme == DolphinLanguageScheme::CnDialect);
    c.decoder_ffn_dim = s.rank2_rows("decoder.decoders.0.feed_forward.w_1.weight");
    c.decoder_max_ctx = s.table_rows("decoder.embed.1.pe", D, true);
    c.encoder_n_layers = s.count_layers("encoder.encoders.");
    s.refuse_if(c.encoder_n_layers == 0, [] { return std::string("dolphin checkpoint has no 'encoder.encoders.N.*' layer tensors"); });
    c.decoder_n_layers = s.count_layers("decoder.decoders.");
    s.refuse_if(c.decoder_n_layers == 0, [] { return std::string("dolphin checkpoint has no 'decoder.decoders.N.*' layer tensors"); });
    c.vocab_size = V;
    return s.result([&] { return c; });
}

// The hotword context module, when the checkpoint has one, at the width its biasing is built for.
std::expected<void, std::string> check_context_module(Shapes& s, std::uint64_t V, std::uint64_t D) {
    if (!s.has("context_module.context_extractor.word_embedding.weight")) return {};
    const std::pair<const char*, Shape> wanted[] = {
        {"context_module.context_extractor.word_embedding.weight", {V, D}},
        {"context_module.context_extractor.sen_rnn.weight_ih_l0", {4 * D, D}},
        {"context_module.context_extractor.sen_rnn.weight_ih_l1", {4 * D, 2 * D}},
        {"context_module.biasing_layer.linear_q.weight", {D, D}},
        {"context_module.combiner.weight", {D, D}}};
    for (const auto& [name, shape] : wanted) s.check(name, shape);
    s.refuse_if(D != 768, [&] { return fmt::format("dolphin checkpoint context module has d_model {}, hotword biasing needs 768", D); });
    return s.status();
}

// The position in the list is the id, because parse_dolphin_units stores tokens by id. If a text
// occurs twice, the lowest id wins.
std::expected<std::uint32_t, std::string> vocab_id(const std::vector<std::string>& vocab, std::string_view text) {
    auto it = std::ranges::find(vocab, text);
    if (it == vocab.end()) return std::unexpected(fmt::format("dolphin checkpoint vocab has no '{}' token", text));
    return static_cast<std::uint32_t>(it - vocab.begin());
}

// Builds a prompt for every advertised code and throws it away, so that a vocabulary lacking a
// needed piece is refused at import and not at a user's request. The folder reader also uses it to
// tell the schemes apart.
std::expected<void, std::string> check_advertised_codes(const std::vector<std::string>& vocab, DolphinLanguageScheme scheme) {
    const bool multilingual = scheme == DolphinLanguageScheme::Multilingual;
    for (std::string_view code : multilingual ? dolphin_multilingual_codes() : dolphin_cn_dialect_codes()) {
        const std::optional<std::string> language{std::string(code)};
        auto prompt = multilingual ? build_dolphin_prompt_token_ids(vocab, language) : build_dolphin_cn_dialect_prompt(vocab, language);
        if (!prompt) {
            return std::unexpected(fmt::format("dolphin pack vocab cannot honor advertised {} code {}: {}", multilingual ? "language" : "dialect",
                                               arch::debug_quoted(code), prompt.error().to_string()));
        }
    }
    return {};
}

using pack_import::f16_bytes;
using pack_import::f32_bytes;

bool kept(std::string_view name) {
    // Both prefixes are needed: the dot that ends the first keeps it from matching
    // "context_decoder_ctc_linear.". They are tested before the wider "context_module." prefix
    // below would let them in.
    if (name.starts_with("context_module.context_decoder.") || name.starts_with("context_module.context_decoder_ctc_linear.")) return false;
    return name.starts_with("encoder.") || name.starts_with("decoder.") || name.starts_with("ctc.") || name.starts_with("context_module.");
}

// Keeps the checkpoint's names and picks a storage type per tensor from its rank, name and row
// width. Names are checked for the whole table first, so a bad one is found before tensor data is
// read.
std::expected<std::vector<OwnedPackTensor>, LocalSourceImportError> convert_tensors(const pack_import::MappedSafetensorsFile& checkpoint,
                                                                                    pack_import::ImportQuantization quantization) {
    const auto pack_name = [](const auto& t) { return kept(t.name) ? std::optional<std::string_view>(t.name) : std::nullopt; };
    if (auto names = pack_import::check_pack_tensor_names(checkpoint.table().tensors, pack_name); !names) return std::unexpected(names.error());
    std::set<std::string, std::less<>> seen;
    std::vector<OwnedPackTensor> out;
    for (const auto& t : checkpoint.table().tensors) {
        if (!kept(t.name)) continue;
        if (!seen.insert(t.name).second) return import_refusal(fmt::format("dolphin import mapped duplicate destination tensor '{}'", t.name));
        OwnedPackTensor c{t.name, t.shape, {}, GgufPackTensorType::F32};
        // Quantized types work on blocks within a row, so the width must be a multiple of 32. A
        // weight that is 80 wide leaves 16 over and falls through to F16 below.
        const bool quantized = quantization != pack_import::ImportQuantization::None && t.shape.size() == 2 && t.name.ends_with(".weight") &&
                               t.shape[1] % 32 == 0;
        if (quantized) {
            // Encoder weights stay at Q8_0 whatever was asked for. Elsewhere the requested type
            // needs rows in multiples of 256: a decoder weight 512 wide gets it, while one 320
            // wide passes the test for 32 but leaves 64 here and takes Q8_0.
            c.type = t.name.starts_with("encoder.") || t.shape[1] % 256 != 0 ? GgufPackTensorType::Q8_0 : pack_import::quantized_import_type(quantization);
            // Quantized tensors list the row length first, so {2048, 512} becomes {512, 2048}; the
            // float branch keeps the checkpoint's order.
            c.dims = {t.shape[1], t.shape[0]};
            auto bytes = pack_import::quantized_entry_bytes("dolphin", t.name, {}, checkpoint, t, c.type, c.dims);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            c.bytes = std::move(*bytes);
        } else {
            auto values = pack_import::read_safetensors_f32_values(checkpoint, t);
            if (!values) return std::unexpected(values.error());
            // Vectors stay F32, among them the CMVN mean and deviation that recognition looks up
            // as f32 tensors; matrices and higher ranks are halved to F16.
            if (t.shape.size() >= 2) c.type = GgufPackTensorType::F16;
            c.bytes = t.shape.size() >= 2 ? f16_bytes(*values) : f32_bytes(*values);
        }
        out.push_back(std::move(c));
    }
    if (out.empty()) return import_refusal("dolphin import found no encoder/decoder/ctc tensors in the checkpoint");
    return out;
}

// Added whatever the scheme. This bank uses the HTK mel axis from 20 Hz, unlike the Slaney one
// from 0 Hz that the multilingual front end builds for itself; 257 is 512 / 2 + 1 bins.
OwnedPackTensor mel_filters_tensor() {
    auto filters = audio_frontend::build_mel_filterbank({512, 80, 16000.0f, 20.0f, 8000.0f, audio_frontend::MelScale::HtkMelAxis, false});
    return {"dolphin.mel_filters", {80, 257}, f32_bytes(filters), GgufPackTensorType::F32};
}

// Makes the usual sine and cosine position table, in the [1, rows, width] shape that table_rows
// accepts from a checkpoint. The caller must have had the width limited there, as the product is
// allocated in one go.
OwnedPackTensor sinusoid_table(std::string name, std::uint64_t d_model, std::uint64_t rows) {
    std::vector<float> values(d_model * rows);
    for (std::uint64_t p = 0; p < rows; ++p) {
        for (std::uint64_t i = 0; i < d_model; i += 2) {
            // The constant is the natural log of 10000, so the wavelengths grow with the column.
            // Row 0 is 0, 1, 0, 1 and so on; row 1 starts with sin(1) = 0.841 and cos(1) = 0.540.
            const double angle = static_cast<double>(p) * std::exp(-(static_cast<double>(i) / static_cast<double>(d_model)) * 9.210340371976184);
            values[p * d_model + i] = static_cast<float>(std::sin(angle));
            // An odd width has no cosine partner for its last sine, and writing one would run into
            // the next row.
            if (i + 1 < d_model) values[p * d_model + i + 1] = static_cast<float>(std::cos(angle));
        }
    }
    return {std::move(name), {1, rows, d_model}, f16_bytes(values), GgufPackTensorType::F16};
}

}  // namespace

// Reads "<token> <id>" lines in any order into a list indexed by id. The ids must be exactly 0 to
// n - 1, without gaps or repeats; token texts may repeat.
std::expected<std::vector<std::string>, std::string> parse_dolphin_units(std::string_view text) {
    if (!is_valid_utf8(text)) return std::unexpected(std::string("dolphin units.txt is not valid UTF-8"));
    std::vector<std::optional<std::string>> by_id;
    std::set<std::uint64_t> ids;
    std::vector<std::pair<std::uint64_t, std::string>> entries;
    std::size_t line_no = 0;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        // A final newline leaves start at the end of the text, and stopping here keeps it from
        // counting as one more empty line.
        if (start == text.size() && end == start) break;
        ++line_no;
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        // Blank lines are skipped but have been counted, so the line numbers in errors match an
        // editor's.
        if (line.empty()) continue;
        // The last white-space code point splits the token from its id.
        const auto [split, split_len] = last_unicode_whitespace(line);
        if (split == std::string_view::npos) {
            return std::unexpected(fmt::format("dolphin units.txt line {} is not '<token> <id>': {}", line_no, arch::debug_quoted_line(line)));
        }
        std::string_view id_text = line.substr(split + split_len);
        std::string_view digits = id_text.starts_with('+') ? id_text.substr(1) : id_text;
        auto id = ggml_runtime::parse_decimal_u64(digits);
        if (!id) {
            return std::unexpected(fmt::format("dolphin units.txt line {} has an unparseable id {}: {}", line_no, arch::debug_quoted_line(id_text), id.error()));
        }
        if (!ids.insert(*id).second) return std::unexpected(fmt::format("dolphin units.txt has a duplicate id {}", *id));
        // Checked as lines come in, so an oversized list stops before the rest of it is stored.
        if (ids.size() > decoding::kMaxGgufBpeTokens) {
            return std::unexpected(fmt::format("dolphin units.txt has more than {} tokens", decoding::kMaxGgufBpeTokens));
        }
        entries.emplace_back(*id, std::string(line.substr(0, split)));
    }
    const std::uint64_t n = ids.size();
    if (n == 0) return std::unexpected("dolphin units.txt produced an empty vocab");
    // Sized by how many ids there are and not by the largest, so a single huge id cannot force a
    // huge allocation.
    std::vector<std::string> vocab(n);
    std::vector<bool> filled(n);
    for (auto& [id, token] : entries) {
        // An id of n or more is passed over here, which must leave a gap below n for the next loop
        // to report. Ids 0, 1 and 5 give n = 3, and the error names the missing id 2.
        if (id < n) vocab[id] = std::move(token), filled[id] = true;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!filled[i]) return std::unexpected(fmt::format("dolphin units.txt is missing token id {}", i));
    }
    return vocab;
}

// Each step hangs on the one before, and the first failure becomes the returned error. The output
// path comes back on success.
std::expected<std::filesystem::path, LocalSourceImportError> convert_local_dolphin_wenet_source_to_runtime_pack(const DolphinImportRequest& r) {
    const auto refused = [](std::string message) { return LocalSourceImportError::text(std::move(message)); };
    FirstFailure<LocalSourceImportError> run;
    run.take([&] { return pack_import::check_pack_output_extension(r.output); });
    const auto units_text = run.take([&] { return read_file(r.units, pack_import::kCheckpointTextMaxBytes); }, [&](const auto& e) { return LocalSourceImportError::io(r.units, e); });
    auto vocab = run.take([&] { return parse_dolphin_units(units_text); }, refused);
    std::optional<pack_import::MappedSafetensorsFile> checkpoint;
    run.put(checkpoint, [&] { return pack_import::open_mapped_safetensors_at(r.checkpoint); });
    // The next line dereferences the checkpoint outside the run, so a failed open must leave here.
    if (!run) return std::move(run).failure();
    Shapes shapes(*checkpoint);
    auto config = run.take([&] { return derive_config(shapes, vocab.size(), r.scheme); }, refused);
    run.take([&] { return check_context_module(shapes, vocab.size(), config.encoder_d_model); }, refused);
    // Writes through pointers into config, filling the three ids that derive_config leaves unset;
    // this must happen before the metadata below is put together.
    for (auto [slot, text] : {std::pair{&config.blank_token_id, "<blank>"}, std::pair{&config.sos_token_id, "<sos>"}, std::pair{&config.eos_token_id, "<eos>"}}) {
        *slot = run.take([&] { return vocab_id(vocab, text); }, refused);
    }
    run.take([&] { return check_advertised_codes(vocab, r.scheme); }, refused);
    // Reading and converting tensor data is the costly step, so it follows all the checks on
    // shapes and vocabulary.
    auto tensors = run.take([&] { return convert_tensors(*checkpoint, r.quantization); });
    if (!run) return std::move(run).failure();
    tensors.push_back(mel_filters_tensor());
    const DolphinConfig& c = config;
    // The same condition under which derive_config allowed a table to be made. A multilingual pack
    // gets none, although its max_ctx is still written.
    if (r.scheme == DolphinLanguageScheme::CnDialect && !shapes.has("encoder.embed.pos_enc.pe")) {
        tensors.push_back(sinusoid_table("encoder.embed.pos_enc.pe", c.encoder_d_model, c.encoder_max_ctx));
    }
    if (!shapes.has("decoder.embed.1.pe")) tensors.push_back(sinusoid_table("decoder.embed.1.pe", c.encoder_d_model, c.decoder_max_ctx));

    ggml_runtime::PackMetadataMap m;
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", r.model_id);
    ggml_runtime::put_pack_metadata_string(m, "dolphin.tokenizer.model", "char");
    ggml_runtime::put_pack_metadata_string(m, "dolphin.language.scheme", r.scheme == DolphinLanguageScheme::Multilingual ? "multilingual" : "cn_dialect");
    const ggml_runtime::PackU32Entry values[] = {
        {"dolphin.encoder.n_layers", c.encoder_n_layers},   {"dolphin.encoder.d_model", c.encoder_d_model},
        {"dolphin.encoder.n_heads", c.encoder_n_heads},     {"dolphin.encoder.head_dim", c.encoder_head_dim},
        {"dolphin.encoder.ffn_dim", c.encoder_ffn_dim},     {"dolphin.encoder.cgmlp_units", c.encoder_cgmlp_units},
        {"dolphin.encoder.cgmlp_kernel", c.encoder_cgmlp_kernel}, {"dolphin.encoder.merge_kernel", c.encoder_merge_kernel},
        {"dolphin.encoder.feature_dim", 80},                {"dolphin.encoder.max_ctx", c.encoder_max_ctx},
        {"dolphin.decoder.n_layers", c.decoder_n_layers},   {"dolphin.decoder.n_heads", c.decoder_n_heads},
        {"dolphin.decoder.ffn_dim", c.decoder_ffn_dim},     {"dolphin.decoder.max_ctx", c.decoder_max_ctx},
        {"dolphin.vocab_size", c.vocab_size},               {"dolphin.sos_token_id", c.sos_token_id},
        {"dolphin.eos_token_id", c.eos_token_id},           {"ctc.blank_token_id", c.blank_token_id},
        {"dolphin.audio.sample_rate", 16000},               {"dolphin.audio.n_fft", 512},
        {"dolphin.audio.frame_length_ms", 25},              {"dolphin.audio.frame_shift_ms", 10},
        {"dolphin.audio.n_mels", 80}};
    // The config holds 64-bit values and the pack stores u32, so a value that does not fit is
    // refused instead of being cut short.
    const auto too_wide = ggml_runtime::put_pack_metadata_u32_entries(m, values);
    if (too_wide) return import_refusal(fmt::format("dolphin {} {} does not fit target u32", too_wide->key, too_wide->value));
    // Recognition reads the vocabulary back under this key. The list is moved out, so nothing
    // after this may use vocab.
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(vocab));
    // These are views onto the tensors, which must not be changed or destroyed until the write has
    // finished.
    const auto pack_tensors = ggml_runtime::pack_tensor_views(tensors);
    auto written = pack_import::write_imported_pack(r.output, pack_import::BuiltinArchitecture{"dolphin-ebranchformer-ctc-attention"}, m, pack_tensors,
                                                    arch::builtin_inventory());
    if (!written) return import_write_refusal(written.error().os_error, fmt::format("dolphin GGUF writer failed for '{}': {}", utf8_lossy_path(r.output), written.error().message));
    return r.output;
}

// Does the full folder read, including the vocabulary, and keeps just the yes or no; callers that
// need the paths next should call the reader directly.
bool is_dolphin_checkpoint_folder(const std::filesystem::path& folder) { return read_dolphin_checkpoint_folder(folder).has_value(); }

// Accepts a folder with units.txt and exactly one .safetensors file directly inside it, then works
// out the scheme from the vocabulary.
std::expected<DolphinCheckpointFolder, LocalSourceImportError> read_dolphin_checkpoint_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    DolphinCheckpointFolder f{{}, folder / "units.txt", DolphinLanguageScheme::CnDialect};
    if (!std::filesystem::is_regular_file(f.units, ec)) return import_refusal(fmt::format("dolphin checkpoint folder '{}' has no units.txt", utf8_lossy_path(folder)));
    std::size_t found = 0;
    // A folder that cannot be opened yields no entries, so it ends in the refusal below with a
    // count of zero.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        // Later matches overwrite earlier ones, which does not matter because more than one is
        // refused.
        if (entry.is_regular_file(ec) && entry.path().extension() == ".safetensors") f.checkpoint = entry.path(), ++found;
    }
    if (found != 1) return import_refusal(fmt::format("dolphin checkpoint folder '{}' must hold exactly one .safetensors file", utf8_lossy_path(folder)));
    auto text = read_file(f.units, pack_import::kCheckpointTextMaxBytes);
    if (!text) return std::unexpected(LocalSourceImportError::io(f.units, text.error()));
    // A vocabulary that does not parse is no error at this point: the scheme stays at the dialect
    // default and the conversion reports the problem when it parses the text again.
    if (auto vocab = parse_dolphin_units(*text)) {
        // Multilingual is chosen when every multilingual code can form a prompt. The dialect codes
        // are not tried here; the conversion checks them against the chosen scheme.
        if (check_advertised_codes(*vocab, DolphinLanguageScheme::Multilingual)) f.scheme = DolphinLanguageScheme::Multilingual;
    }
    return f;
}

}  // namespace vestral::models::dolphin
