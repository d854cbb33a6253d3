/*
 * Turns a FireRed speech checkpoint and a merged Qwen2 model into one runtime pack, and recognizes
 * a downloaded folder that holds both. The conversion reads sizes off tensor shapes, converts the
 * weights and builds the token table. Results feed later steps: the CMVN width goes to the encoder
 * geometry, its llm_dim to the Qwen2 check, and the vocabulary size found there to the token
 * table. A failure up to that point ends the import before the pack is written. Once the pack is
 * on disk a caller-supplied check tries its tokenizer, and a refusal there deletes the file.
 */
#include "models/firered_llm/import/checkpoint_import.h"

#include <fmt/format.h>

#include <set>

#include "arch/builtin_inventory.h"
#include "common/file_io.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "models/firered_aed/import/checkpoint_import.h"
#include "models/firered_aed/import/encoder_tensors.h"
#include "models/firered_llm/import/encoder_geometry.h"
#include "models/firered_llm/import/qwen2_import.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/imported_pack.h"
#include "pack_import/safetensors.h"
#include "packs/pack_metadata.h"

namespace vestral::models::firered_llm {

namespace {

using ggml_runtime::OwnedPackTensor;
using firered_aed::FireRedTensorKind;
using pack_import::LocalSourceImportError;

// The official Qwen2 base and added tokens, then <speech>.
constexpr std::uint64_t kQwen2Tokens = 151646;
// Token ids count from 0, so the 151646 base and added tokens fill ids 0 to 151645 and the
// appended <speech> lands on 151646. These ids are also written into the pack metadata, so they
// must agree with the order of the token table.
constexpr std::uint32_t kEndOfTextId = 151643, kImStartId = 151644, kImEndId = 151645, kSpeechId = 151646;

using pack_import::import_refusal;
using pack_import::import_write_refusal;

// Source name, pack name and storage kind of the four adapter tensors. The table is consulted only
// for names the shared encoder mapping does not know.
constexpr firered_aed::FireRedRename kAdapter[] = {
    {"encoder_projector.linear1.weight", "adapter.linear1.weight", FireRedTensorKind::Linear},
    {"encoder_projector.linear1.bias", "adapter.linear1.bias", FireRedTensorKind::F32Vector},
    {"encoder_projector.linear2.weight", "adapter.linear2.weight", FireRedTensorKind::Linear},
    {"encoder_projector.linear2.bias", "adapter.linear2.bias", FireRedTensorKind::F32Vector},
};

// Converts the tensors in file order and stops at the first one that fails. An unknown name is
// refused rather than dropped, so a checkpoint with an unexpected layout cannot yield a pack that
// silently lacks weights.
std::expected<std::vector<OwnedPackTensor>, LocalSourceImportError> convert_encoder_and_adapter(const pack_import::MappedSafetensorsFile& file,
                                                                                                pack_import::ImportQuantization q) {
    // Pack names already produced. Two different source names could map to the same pack name,
    // which the source table alone would not reveal.
    std::set<std::string, std::less<>> seen;
    std::vector<OwnedPackTensor> out;
    for (const auto& t : file.table().tensors) {
        // Language-model weights come from the separate merged file, so the copies or deltas
        // stored under this prefix are left out here.
        if (t.name.starts_with("llm.")) continue;
        auto mapped = firered_aed::map_firered_encoder_tensor_name(t.name);
        if (!mapped) mapped = firered_aed::map_firered_renamed_tensor(t.name, kAdapter, {}, {}, {});
        if (!mapped) return import_refusal(fmt::format("firered-llm source has an unrecognized encoder/adapter tensor '{}'", t.name));
        if (!seen.insert(mapped->name).second) return import_refusal(fmt::format("firered-llm import mapped duplicate destination tensor '{}'", mapped->name));
        auto tensor = firered_aed::convert_firered_tensor(file, t, *mapped, q, "firered-llm");
        if (!tensor) return std::unexpected(std::move(tensor.error()));
        out.push_back(std::move(*tensor));
    }
    if (out.empty()) return import_refusal("firered-llm import found no encoder/adapter tensors in the source");
    return out;
}

// The tokenizer's own entries at the ids the runtime stops and frames turns on.
std::expected<std::vector<std::string>, LocalSourceImportError> read_token_table(const std::filesystem::path& qwen2_folder, std::uint64_t vocab_size) {
    // The count is checked before the ids are looked up: with exactly 151646 entries the highest
    // index used below, 151645, is in range.
    auto tokens = pack_import::read_tokenizer_config_json(qwen2_folder, "firered-llm");
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    if (tokens->size() != kQwen2Tokens) {
        return import_refusal(fmt::format("firered-llm expected the official Qwen2 tokenizer to have exactly {} base+added tokens before appending '<speech>', found {}",
                                          kQwen2Tokens, tokens->size()));
    }
    const std::pair<std::uint32_t, std::string_view> specials[] = {{kEndOfTextId, "<|endoftext|>"}, {kImStartId, "<|im_start|>"}, {kImEndId, "<|im_end|>"}};
    for (auto [id, text] : specials) {
        // A tokenizer of the right length can still have its entries in another order. The
        // metadata names these ids as constants, so a shifted table would make them point at other
        // tokens.
        if ((*tokens)[id] != text) return import_refusal(fmt::format("firered-llm tokenizer id {} is '{}', expected '{}'", id, (*tokens)[id], text));
    }
    // Appended before padding starts, so it takes the first id after the official tokens, which is
    // kSpeechId.
    tokens->emplace_back("<speech>");
    if (tokens->size() > vocab_size) {
        return import_refusal(fmt::format("firered-llm tokenizer source carries {} tokens, exceeding the declared vocab size {}", tokens->size(), vocab_size));
    }
    // Gives the embedding rows without a token a unique placeholder. With a vocab_size of 151936
    // the table holds 151647 entries here, and ids 151647 to 151935 become <unused_151647> to
    // <unused_151935>, 289 in all. The caller's vocab_size has already been held to the vocabulary
    // limit, which bounds this loop.
    for (std::uint64_t id = tokens->size(); id < vocab_size; ++id) tokens->push_back(fmt::format("<unused_{}>", id));
    return std::move(*tokens);
}

// Writes the sizes under the key names that the pack's config readers look up, so a key renamed
// here must be renamed there too. The audio settings are constants, not values read from the
// source: at 16000 Hz, 25 ms is 400 samples, which fits the 512-point FFT, and 10 ms is a step of
// 160 samples. The mel count repeats the encoder's feature_dim.
std::expected<void, LocalSourceImportError> write_metadata(ggml_runtime::PackMetadataMap& m, const FireRedLlmEncoderGeometry& e, const FireRedLlmQwen2Geometry& q) {
    const ggml_runtime::PackU32Entry values[] = {
        {"firered.encoder.n_layers", e.n_layers},
        {"firered.encoder.d_model", e.d_model},
        {"firered.encoder.n_heads", e.n_heads},
        {"firered.encoder.head_dim", e.head_dim},
        {"firered.encoder.ffn_dim", e.ffn_dim},
        {"firered.encoder.conv_kernel", e.conv_kernel},
        {"firered.encoder.subsample_channels", e.channels},
        {"firered.encoder.subsample_out_dim", e.subsample_out_dim},
        {"firered.encoder.feature_dim", e.feature_dim},
        {"firered.encoder.pe_len", e.pe_len},
        {"firered.audio.sample_rate", 16000},
        {"firered.audio.n_fft", 512},
        {"firered.audio.frame_length_ms", 25},
        {"firered.audio.frame_shift_ms", 10},
        {"firered.audio.n_mels", e.feature_dim},
        {"firered_llm.adapter.downsample_rate", e.downsample_rate},
        {"firered_llm.adapter.llm_dim", e.llm_dim},
        {"firered_llm.llm.n_layers", q.n_layers},
        {"firered_llm.llm.d_model", q.d_model},
        {"firered_llm.llm.n_heads", q.n_heads},
        {"firered_llm.llm.n_kv_heads", q.n_kv_heads},
        {"firered_llm.llm.head_dim", q.head_dim},
        {"firered_llm.llm.ffn_dim", q.ffn_dim},
        {"firered_llm.llm.vocab_size", q.vocab_size},
        {"firered_llm.llm.max_positions", q.max_positions},
        {"firered_llm.llm.chatml_im_start_token_id", kImStartId},
        {"firered_llm.llm.chatml_im_end_token_id", kImEndId},
        {"firered_llm.llm.endoftext_token_id", kEndOfTextId},
        {"firered_llm.llm.speech_token_id", kSpeechId},
    };
    // The geometries hold 64-bit sizes while the pack stores 32-bit ones. A value that does not
    // fit is refused with its key instead of being cut off.
    const auto too_wide = ggml_runtime::put_pack_metadata_u32_entries(m, values);
    if (too_wide) return import_refusal(fmt::format("firered-llm {} {} value does not fit target u32", too_wide->key, too_wide->value));
    return {};
}

}  // namespace

// Runs as a chain of steps that keeps the first failure, so the order below also decides which
// error a request with several problems reports. Nothing is written to the output until the whole
// chain has succeeded.
std::expected<FireRedLlmImportOutcome, LocalSourceImportError> convert_local_firered_llm_source_to_runtime_pack(const FireRedLlmImportRequest& r,
                                                                                                          const pack_import::WrittenPackCheck& check_tokenizer) {
    FirstFailure<LocalSourceImportError> run;
    run.refuse_if(trim_unicode_whitespace(r.model_id).empty(),
                  [] { return LocalSourceImportError::text("firered-llm local-source converter requires non-empty model_id"); });
    run.take([&] { return pack_import::check_pack_output_extension(r.output); });
    // Declared out here because later steps read the mapped files, the tensor conversions
    // included. They are empty until opened, so they may be dereferenced only inside the step
    // lambdas, which run after a successful open.
    std::optional<pack_import::MappedSafetensorsFile> checkpoint, merged;
    run.put(checkpoint, [&] { return pack_import::open_mapped_safetensors_at(r.source_folder / "model.safetensors"); });
    const auto cmvn = run.take([&] { return pack_import::parse_cmvn_txt(r.source_folder / "cmvn.txt", "firered-llm"); });
    // The number of CMVN means is taken as the filterbank width, so cmvn.txt has to be parsed
    // before the shapes can be judged.
    const auto encoder = run.take([&] { return read_firered_llm_encoder_geometry(checkpoint->table().tensors, cmvn.neg_mean.size()); });
    auto tensors = run.take([&] { return convert_encoder_and_adapter(*checkpoint, r.quantization); });
    const auto config = run.take([&] { return read_firered_llm_config(r.qwen2_folder); });
    run.put(merged, [&] { return pack_import::open_mapped_safetensors_at(r.merged_qwen2_weights); });
    // The adapter's output width must equal the language model's embedding width, which is why the
    // encoder geometry comes first.
    const auto qwen2 = run.take([&] { return check_firered_llm_qwen2_source(merged->table(), config, encoder.llm_dim); });
    auto llm_tensors = run.take([&] { return map_firered_llm_qwen2_tensors(*merged, r.quantization); });
    auto tokens = run.take([&] { return read_token_table(r.qwen2_folder, qwen2.vocab_size); });
    auto merges = run.take([&] { return pack_import::read_merges_txt(r.qwen2_folder, "firered-llm"); });
    // Without a merge every request would refuse the tokenizer: refuse the import instead.
    run.refuse_if(merges.empty(), [] { return LocalSourceImportError::text("firered-llm merges.txt holds no merge rule"); });
    ggml_runtime::PackMetadataMap m;
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", r.model_id);
    run.take([&] { return write_metadata(m, encoder, qwen2); });
    // Beyond this point the step results hold real values; after a failure they would be mere
    // placeholders.
    if (!run) return std::move(run).failure();

    firered_aed::append_firered_frontend_tensors(tensors, cmvn, encoder.feature_dim);
    for (auto& t : llm_tensors) tensors.push_back(std::move(t));
    // Taken before the table is moved into the metadata, since the outcome reports it afterwards.
    const std::uint64_t token_count = tokens.size();
    ggml_runtime::put_pack_metadata_string(m, "tokenizer.ggml.model", "gpt2");
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(tokens));
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.merges", std::move(merges));
    ggml_runtime::put_pack_metadata_string(m, "vestral.source.name", "FireRedTeam/FireRedASR2-LLM");
    ggml_runtime::put_pack_metadata_string(m, "vestral.license.name", "Apache-2.0");
    ggml_runtime::put_pack_metadata_string(m, "vestral.license.source", "https://huggingface.co/FireRedTeam/FireRedASR2-LLM");
    // The views are made only after the frontend and language-model tensors have been appended,
    // because growing the vector could relocate its elements.
    const auto views = ggml_runtime::pack_tensor_views(tensors);
    auto written = pack_import::write_imported_pack(r.output, pack_import::BuiltinArchitecture{"firered-llm-conformer-adapter-qwen2"}, m, views,
                                                    arch::builtin_inventory());
    if (!written) return import_write_refusal(written.error().os_error, fmt::format("firered-llm VSTR writer failed for '{}': {}", utf8_lossy_path(r.output), written.error().message));
    // A value here is the reason for refusal; an empty result means the tokenizer loaded.
    if (auto bad = check_tokenizer(*written)) {
        std::error_code ignored;
        // The error_code overload keeps a failed deletion from throwing, so the caller still
        // receives the tokenizer's reason.
        std::filesystem::remove(r.output, ignored);
        return import_refusal(fmt::format("firered-llm written pack tokenizer failed: {}", *bad));
    }
    return FireRedLlmImportOutcome{r.output, token_count};
}

// Answers with an empty optional for a folder that does not match, without saying why, so it suits
// probing a folder of unknown kind. The cheap file check comes first and the checkpoint is opened
// only after it passes.
std::optional<FireRedLlmFolderInputs> find_firered_llm_folder_inputs(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / "cmvn.txt", ec)) return std::nullopt;
    auto checkpoint = pack_import::open_mapped_safetensors_at(folder / "model.safetensors");
    if (!checkpoint) return std::nullopt;
    const auto& tensors = checkpoint->table().tensors;
    // cmvn.txt and model.safetensors are not enough to tell the model apart; the adapter's first
    // weight is what marks the folder.
    if (std::ranges::none_of(tensors, [](const auto& t) { return t.name == "encoder_projector.linear1.weight"; })) return std::nullopt;
    std::optional<FireRedLlmFolderInputs> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.is_directory(ec)) continue;
        // A second subfolder makes the choice ambiguous and is refused whatever it contains, so an
        // unrelated directory next to the model also prevents a match. Plain files are skipped
        // above.
        if (found) return std::nullopt;
        const std::filesystem::path sub = entry.path();
        auto config = read_firered_llm_config(sub);
        // The first subfolder has to qualify by itself. The head count is demanded here because
        // the import cannot derive it from the weights.
        if (!config || !config->num_attention_heads || !std::filesystem::is_regular_file(sub / "vocab.json", ec)) return std::nullopt;
        std::vector<std::filesystem::path> weights;
        for (const auto& file : std::filesystem::directory_iterator(sub, ec)) {
            if (file.path().extension() == ".safetensors") weights.push_back(file.path());
        }
        // Exactly one weights file is accepted: none leaves nothing to import, and a model split
        // into two or more shards is not the merged file the import maps.
        if (weights.size() != 1) return std::nullopt;
        found = FireRedLlmFolderInputs{weights.front(), sub};
    }
    return found;
}

}  // namespace vestral::models::firered_llm
