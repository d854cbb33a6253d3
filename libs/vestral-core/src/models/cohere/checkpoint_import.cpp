/*
 * Builds the pack in a fixed chain: request checks, the JSON files, the mapped tensor file, the
 * token list, the size keys, then the tensors, each step feeding later ones. The token list comes
 * before the size keys because its length is checked against the embedding's rows. The size keys
 * are tried on the runtime's own metadata reader before the costly tensor conversion starts. The
 * metadata map and the output file come last, once every earlier step has succeeded.
 */
#include "models/cohere/checkpoint_import.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "arch/builtin_inventory.h"
#include "common/expected_chain.h"
#include "common/file_io.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "models/cohere/checkpoint_tensors.h"
#include "models/cohere/hyperparameters.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/converter_request_checks.h"
#include "pack_import/imported_pack.h"
#include "packs/pack_metadata.h"

namespace vestral::models::cohere {

namespace {

using pack_import::LocalSourceImportError;
using pack_import::import_refusal;
using pack_import::import_write_refusal;

// Floor of the id bound, 1,048,576, so a small vocab with a few high ids is not refused. It
// decides up to 65,536 entries, where 16 times the entry count reaches the same number.
constexpr std::uint64_t kMinTokenIdBound = std::uint64_t{1} << 20;

// f32 product, halves away from zero, saturated to u64.
std::uint64_t samples_of(float seconds, std::uint32_t rate) {
    // A stride of 0.01 s at 16000 Hz gives 160 samples. Rounding matters because 0.01 has no exact
    // f32 form, and plain truncation could lose a sample.
    const float v = std::round(static_cast<float>(rate) * seconds);
    // Written as a negated test so that NaN lands here too; `v <= 0` would let it through to the
    // cast, which is undefined for NaN.
    if (!(v > 0)) return 0;
    // The literal is 2^64, which f32 holds exactly, while the u64 maximum has no f32 form. Casting
    // anything this large would be undefined. The saturated result is then refused by the 32-bit
    // check in cohere_import_hyperparameters.
    if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Keeps only the text-to-id map of the parsed tokenizer; a read or parse error passes through
// unchanged.
std::expected<std::map<std::string, std::uint64_t>, LocalSourceImportError> read_vocab(const std::filesystem::path& root) {
    return transform_value(pack_import::read_checkpoint_json(root / "tokenizer.json", pack_import::parse_tokenizer_json_model),
                           [](auto parsed) { return std::move(parsed.model.vocab); });
}

// The size keys, the token embedding's rows read from the checkpoint.
std::expected<std::vector<std::pair<std::string, std::uint32_t>>, LocalSourceImportError> derive_cohere_import_hyperparameters(
    const CohereConfigJson& c, const CohereGenerationConfigJson& g, const pack_import::MappedSafetensorsFile& checkpoint, std::uint64_t token_count) {
    const auto& by_name = checkpoint.by_name();
    auto emb = by_name.find("transf_decoder._embedding.token_embedding.weight");
    if (emb == by_name.end()) return import_refusal("missing token embedding tensor");
    // The position table feeds no size key, since max_ctx comes from the config. It is looked up
    // here so that a checkpoint without it is refused before conversion.
    auto pos = by_name.find("transf_decoder._embedding.position_embedding.pos_enc");
    if (pos == by_name.end()) return import_refusal("missing positional embedding tensor");
    // The rank test must precede the read of `shape[0]` below, which would be out of range on a
    // rank-0 tensor.
    if (emb->second->shape.size() != 2 || pos->second->shape.size() != 2) return import_refusal("Cohere token/position embeddings must be rank-2 tensors");
    return cohere_import_hyperparameters(c, g, emb->second->shape[0], token_count);
}

}  // namespace

// Works on plain numbers, without the checkpoint file; derive_cohere_import_hyperparameters
// supplies the row count.
std::expected<std::vector<std::pair<std::string, std::uint32_t>>, LocalSourceImportError> cohere_import_hyperparameters(
    const CohereConfigJson& c, const CohereGenerationConfigJson& g, std::uint64_t rows, std::uint64_t token_count) {
    // The config may leave vocab_size out, and then the embedding's rows decide. When both are
    // there they must agree, so `vocab` equals `rows` either way.
    if (c.vocab_size && *c.vocab_size != rows) return import_refusal(fmt::format("config.vocab_size={} does not match token embedding rows={}", *c.vocab_size, rows));
    const std::uint64_t vocab = c.vocab_size.value_or(rows);
    // More tokens than rows are accepted, fewer are not. The converter passes the length of the
    // token list, placeholders included, so a vocab whose highest id is 99 counts as 100.
    if (token_count < vocab) return import_refusal(fmt::format("tokenizer vocab has {} entries but model requires {}", token_count, vocab));
    const auto& e = c.encoder;
    // Has to come before the remainder and the quotient below, as integer division by zero is
    // undefined.
    if (e.n_heads == 0) return import_refusal("encoder head_dim division overflow");
    // The pack stores head_dim as the quotient: a remainder would leave a geometry the width does not hold.
    if (e.d_model % e.n_heads != 0) return import_refusal(fmt::format("cohere encoder d_model {} is not a multiple of n_heads {}", e.d_model, e.n_heads));
    std::uint64_t encoder_ffn = 0;
    // Without a factor the width is taken four times: d_model 1280 gives 5120. Only a product
    // beyond 64 bits is refused here; one beyond 32 bits is caught in the loop below.
    if (__builtin_mul_overflow(e.ff_expansion_factor.value_or(4), e.d_model, &encoder_ffn)) return import_refusal("encoder ffn dimension overflow");
    const auto& d = c.transf_decoder.config_dict;
    if (d.num_attention_heads == 0) return import_refusal("decoder head_dim division overflow");
    // A hidden_size of 1024 with 8 heads gives head_dim 128; 1028 leaves a remainder of 4 and is
    // refused.
    if (d.hidden_size % d.num_attention_heads != 0) {
        return import_refusal(fmt::format("cohere decoder hidden_size {} is not a multiple of num_attention_heads {}", d.hidden_size, d.num_attention_heads));
    }
    std::uint64_t decoder_ffn = 0;
    // Saturates instead of refusing because this is only the fallback for a config without
    // inner_size. If the fallback is used, the saturated value fails the 32-bit check.
    if (__builtin_mul_overflow(d.hidden_size, std::uint64_t{4}, &decoder_ffn)) decoder_ffn = std::numeric_limits<std::uint64_t>::max();
    // The table below dereferences this optional, so the check must stay ahead of it.
    if (!g.decoder_start_token_id) return import_refusal("generation_config.decoder_start_token_id is required");
    const auto& p = c.preprocessor;
    // Values stay 64-bit here so that one loop can range-check them all and name the key at fault.
    // The row order is the order of the returned list.
    const std::pair<const char*, std::uint64_t> rows_of[] = {
        {"cohere_transcribe.vocab_size", vocab},
        {"cohere_transcribe.encoder.n_layers", e.n_layers},
        {"cohere_transcribe.encoder.d_model", e.d_model},
        {"cohere_transcribe.encoder.n_heads", e.n_heads},
        {"cohere_transcribe.encoder.head_dim", e.d_model / e.n_heads},
        {"cohere_transcribe.encoder.ffn_dim", encoder_ffn},
        {"cohere_transcribe.encoder.conv_kernel", e.conv_kernel_size.value_or(9)},
        {"cohere_transcribe.decoder.n_layers", d.num_layers},
        {"cohere_transcribe.decoder.d_model", d.hidden_size},
        {"cohere_transcribe.decoder.n_heads", d.num_attention_heads},
        {"cohere_transcribe.decoder.head_dim", d.hidden_size / d.num_attention_heads},
        {"cohere_transcribe.decoder.ffn_dim", d.inner_size.value_or(decoder_ffn)},
        {"cohere_transcribe.decoder.max_ctx", d.max_sequence_length},
        {"cohere_transcribe.decoder.start_token_id", *g.decoder_start_token_id},
        {"cohere_transcribe.audio.sample_rate", p.sample_rate},
        {"cohere_transcribe.audio.n_mels", p.features},
        {"cohere_transcribe.audio.n_fft", p.n_fft},
        {"cohere_transcribe.audio.hop_length", samples_of(p.window_stride, p.sample_rate)},
        {"cohere_transcribe.audio.win_length", samples_of(p.window_size, p.sample_rate)},
    };
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (auto [key, value] : rows_of) {
        // The pack stores 32-bit values: a larger one would change meaning when cut.
        if (value > std::numeric_limits<std::uint32_t>::max()) return import_refusal(fmt::format("cohere {} {} does not fit target u32", key, value));
        out.emplace_back(key, static_cast<std::uint32_t>(value));
    }
    // The pack's reader has the last word: sizes it would refuse are refused before any tensor is converted.
    ggml_runtime::GgufMetadata read;
    // The trial metadata holds just the architecture and the size keys, so a key the reader comes
    // to require must be added here as well.
    read.values["general.architecture"] = ggml_runtime::GgufMetadataValue{std::string(kCohereGgufArchitecture)};
    for (const auto& [key, value] : out) read.values[key] = ggml_runtime::GgufMetadataValue{value};
    // Only acceptance counts: the parsed sizes are discarded and the reader's error text is passed
    // on.
    if (auto h = read_cohere_hyperparameters(read); !h) return import_refusal(fmt::format("cohere config gives pack metadata the runtime refuses: {}", h.error().to_string()));
    return out;
}

// Turns the text-to-id map into a list indexed by id. Texts at ids 0 and 2 alone would give a list
// of three with "<unused_1>" in the middle.
std::expected<std::vector<std::string>, LocalSourceImportError> cohere_checkpoint_tokens(const std::map<std::string, std::uint64_t>& vocab) {
    if (vocab.empty()) return import_refusal("cohere tokenizer.model.vocab cannot be empty");
    std::uint64_t max_id = 0;
    for (const auto& [text, id] : vocab) max_id = std::max(max_id, id);
    // Ids index a list: one far beyond the entry count would only allocate placeholders.
    const std::uint64_t bound = std::max<std::uint64_t>(16 * vocab.size(), kMinTokenIdBound);
    // Besides limiting the allocation, this keeps `max_id + 1` below from wrapping to zero.
    if (max_id > bound) return import_refusal(fmt::format("cohere tokenizer id {} exceeds the supported vocabulary bound {}", max_id, bound));
    std::vector<std::string> tokens(max_id + 1);
    for (const auto& [text, id] : vocab) {
        // An empty string marks a free slot in `tokens`, so an entry with empty text cannot claim
        // one; its id gets a placeholder unless another text names it.
        if (text.empty()) continue;
        // The map makes texts unique but not ids. A filled slot means a second text has the same
        // id, and storing it would lose the first.
        if (!tokens[id].empty()) return import_refusal(fmt::format("cohere tokenizer has duplicate token id {}", id));
        tokens[id] = text;
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].empty()) tokens[i] = fmt::format("<unused_{}>", i);
    }
    // Every request's prompt needs these; without them the pack would import and never decode.
    for (std::string_view special : {"<|endoftext|>", "<|en|>"}) {
        // Looks in the vocab rather than in the finished list, so the test does not depend on the
        // placeholders.
        if (!vocab.contains(std::string(special))) return import_refusal(fmt::format("cohere tokenizer vocab is missing the special token '{}'", special));
    }
    return tokens;
}

std::expected<std::filesystem::path, LocalSourceImportError> convert_local_cohere_source_to_runtime_pack(const pack_import::LocalSourceConverterRequest& r) {
    FirstFailure<LocalSourceImportError> run;
    // The request's texts and output extension are checked before any file is read.
    run.take([&] { return pack_import::check_converter_texts(r, "Cohere"); });
    run.take([&] { return pack_import::check_pack_output_extension(r.output_path); });
    const auto config = run.take([&] { return read_cohere_config_json(r.source_root); });
    const auto generation = run.take([&] { return read_cohere_generation_config_json(r.source_root); });
    const auto vocab = run.take([&] { return read_vocab(r.source_root); });
    // Empty until the file is opened; the later steps dereference it, so they must come after the
    // `put`.
    std::optional<pack_import::MappedSafetensorsFile> checkpoint;
    run.put(checkpoint, [&] { return pack_import::open_mapped_safetensors_at(r.source_root / "model.safetensors"); });
    auto tokens = run.take([&] { return cohere_checkpoint_tokens(vocab); });
    const auto hparams = run.take([&] { return derive_cohere_import_hyperparameters(config, generation, *checkpoint, tokens.size()); });
    const auto converted = run.take([&] { return convert_cohere_tensors(*checkpoint, r.quantization); });
    // Nothing below may move above this line, since the results hold usable values only when every
    // step has succeeded.
    if (!run) return std::move(run).failure();

    ggml_runtime::PackMetadataMap m;
    const std::optional<std::string_view> qualifier = r.variant ? std::optional<std::string_view>(*r.variant) : std::nullopt;
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", pack_import::format_import_source_name(r.package_id, qualifier));
    for (const auto& [key, value] : hparams) ggml_runtime::put_pack_metadata_u32(m, key, value);
    ggml_runtime::put_pack_metadata_string(m, "tokenizer.ggml.model", "llama");
    // Moves the list out; its length was already used for the size keys, and nothing reads
    // `tokens` afterwards.
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(tokens));
    pack_import::put_provenance_metadata(m, r);

    // The tensor list is built from `converted`, which must stay in scope until the write returns.
    const auto tensors = ggml_runtime::pack_tensor_views(converted);
    auto written = pack_import::write_imported_pack(r.output_path, pack_import::BuiltinArchitecture{std::string(kCohereModelArchitecture)}, m, tensors,
                                                    arch::builtin_inventory());
    // Passes the system error on next to the text. The path goes through a lossy UTF-8 form
    // because a file name need not be valid UTF-8.
    if (!written) return import_write_refusal(written.error().os_error, fmt::format("Cohere local-source GGUF writer failed for '{}': {}", utf8_lossy_path(r.output_path), written.error().message));
    return r.output_path;
}

}  // namespace vestral::models::cohere
