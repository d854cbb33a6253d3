/*
 * Converts a local checkpoint folder into one runtime pack file.
 * convert_local_qwen_source_to_runtime_pack checks the request, reads the config and tokenizer
 * files, turns the config into u32 metadata, and then walks the safetensors shards, renaming,
 * reordering dims and quantizing tensor by tensor. All converted tensors are held in memory until
 * the pack is written, and the tokenizer is then loaded from the written bytes as a last check.
 * Transcribing models and forced aligners share this path: the presence of classify_num picks the
 * metadata names, the quantization classes and the architecture.
 */
#include "models/qwen/checkpoint_import.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "arch/builtin_inventory.h"
#include "audio_frontend/mel_filterbank.h"
#include "common/checked_math.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/file_io.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "models/qwen/checkpoint_config.h"
#include "models/qwen/forced_aligner_pack.h"
#include "models/qwen/pack_contract.h"
#include "models/qwen/tokenizer.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/converter_request_checks.h"
#include "pack_import/imported_pack.h"
#include "pack_import/safetensors.h"
#include "pack_import/tensor_bytes.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/owned_pack_tensor.h"
#include "packs/pack_metadata.h"

namespace vestral::models::qwen {

namespace {

namespace fs = std::filesystem;
using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using pack_import::ImportQuantization;
using pack_import::LocalSourceImportError;
using pack_import::import_refusal;
using pack_import::import_write_refusal;

// At 16000 samples a second, 400 samples are 25 ms and a hop of 160 is 10 ms, so a second of audio
// gives about 100 frames.
constexpr std::uint64_t kFftLength = 400;
constexpr std::uint64_t kHopLength = 160;
constexpr std::uint32_t kSampleRate = 16000;

struct FixedName {
    std::string_view checkpoint, pack;
};
// Whole-name matches for the tensors outside the layers. The audio names on the pack side are the
// ones load_qwen_audio_encoder_weights asks for, so the two have to change together.
constexpr std::array<FixedName, 17> kFixedNames{{
    {"thinker.model.embed_tokens.weight", "token_embd.weight"},
    {"thinker.lm_head.weight", "output.weight"},
    {"thinker.model.norm.weight", "output_norm.weight"},
    {"thinker.audio_tower.conv2d1.weight", "audio.conv.1.weight"},
    {"thinker.audio_tower.conv2d1.bias", "audio.conv.1.bias"},
    {"thinker.audio_tower.conv2d2.weight", "audio.conv.2.weight"},
    {"thinker.audio_tower.conv2d2.bias", "audio.conv.2.bias"},
    {"thinker.audio_tower.conv2d3.weight", "audio.conv.3.weight"},
    {"thinker.audio_tower.conv2d3.bias", "audio.conv.3.bias"},
    {"thinker.audio_tower.conv_out.weight", "audio.conv_out.weight"},
    {"thinker.audio_tower.conv_out.bias", "audio.conv_out.bias"},
    {"thinker.audio_tower.ln_post.weight", "audio.ln_post.weight"},
    {"thinker.audio_tower.ln_post.bias", "audio.ln_post.bias"},
    {"thinker.audio_tower.proj1.weight", "audio.proj1.weight"},
    {"thinker.audio_tower.proj1.bias", "audio.proj1.bias"},
    {"thinker.audio_tower.proj2.weight", "audio.proj2.weight"},
    {"thinker.audio_tower.proj2.bias", "audio.proj2.bias"},
}};

// Matched against what is left after the prefix and layer index:
// thinker.audio_tower.layers.3.fc1.bias becomes audio.blk.3.ffn_up.bias. Despite its name,
// final_layer_norm belongs to each layer and is the norm of its feed-forward half.
constexpr std::array<FixedName, 16> kAudioLayerNames{{
    {"self_attn_layer_norm.weight", "attn_norm.weight"},
    {"self_attn_layer_norm.bias", "attn_norm.bias"},
    {"self_attn.q_proj.weight", "attn_q.weight"},
    {"self_attn.q_proj.bias", "attn_q.bias"},
    {"self_attn.k_proj.weight", "attn_k.weight"},
    {"self_attn.k_proj.bias", "attn_k.bias"},
    {"self_attn.v_proj.weight", "attn_v.weight"},
    {"self_attn.v_proj.bias", "attn_v.bias"},
    {"self_attn.out_proj.weight", "attn_out.weight"},
    {"self_attn.out_proj.bias", "attn_out.bias"},
    {"final_layer_norm.weight", "ffn_norm.weight"},
    {"final_layer_norm.bias", "ffn_norm.bias"},
    {"fc1.weight", "ffn_up.weight"},
    {"fc1.bias", "ffn_up.bias"},
    {"fc2.weight", "ffn_down.weight"},
    {"fc2.bias", "ffn_down.bias"},
}};

// The decoder's table lists weights only, so a bias in a decoder layer has no row and is left out
// of the pack. Here the attention output is attn_output, where the audio layers say attn_out.
constexpr std::array<FixedName, 11> kLlmLayerNames{{
    {"input_layernorm.weight", "attn_norm.weight"},
    {"self_attn.q_proj.weight", "attn_q.weight"},
    {"self_attn.k_proj.weight", "attn_k.weight"},
    {"self_attn.v_proj.weight", "attn_v.weight"},
    {"self_attn.o_proj.weight", "attn_output.weight"},
    {"self_attn.q_norm.weight", "attn_q_norm.weight"},
    {"self_attn.k_norm.weight", "attn_k_norm.weight"},
    {"post_attention_layernorm.weight", "ffn_norm.weight"},
    {"mlp.gate_proj.weight", "ffn_gate.weight"},
    {"mlp.up_proj.weight", "ffn_up.weight"},
    {"mlp.down_proj.weight", "ffn_down.weight"},
}};

// Has three outcomes: a pack name, an empty optional for a suffix the table does not list, and an
// error for a suffix without a numeric layer index. With prefix blk, 12.mlp.up_proj.weight splits
// at the first dot into 12 and mlp.up_proj.weight and gives blk.12.ffn_up.weight.
std::expected<std::optional<std::string>, std::string> map_layer(std::string_view rest, std::string_view pack_prefix,
                                                                 std::span<const FixedName> table) {
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::unexpected(fmt::format("invalid layer tensor suffix '{}'", rest));
    auto index = ggml_runtime::parse_decimal_u64(rest.substr(0, dot));
    if (!index) return std::unexpected(fmt::format("invalid numeric layer index in tensor suffix '{}': {}", rest, index.error()));
    const auto remainder = rest.substr(dot + 1);
    for (const auto& row : table) {
        if (row.checkpoint == remainder) return fmt::format("{}.{}.{}", pack_prefix, *index, row.pack);
    }
    return std::nullopt;
}

// The metadata pairs in the order they are put, with the two counts that later steps need kept
// apart, since their keys differ between the two kinds of model. The keys are views of string
// literals, so they stay valid wherever the record goes.
struct Hyperparameters {
    std::vector<std::pair<std::string_view, std::uint64_t>> values;
    std::uint64_t n_mels = 0;
    std::uint64_t vocab_size = 0;
};

Hyperparameters hyperparameters(const Qwen3AsrThinkerConfigJson& c, std::uint64_t token_count) {
    const auto& a = c.audio_config;
    const auto& t = c.text_config;
    // Kept in locals because the default head_dim is derived from both: 1024 / 16 = 64. The
    // divisor is raised to at least 1, so a config with 0 heads does not divide by zero.
    const std::uint64_t d_model = t.hidden_size.value_or(1024);
    const std::uint64_t n_heads = t.num_attention_heads.value_or(16);
    // The vocabulary is never smaller than the tokenizer's list: 1200 configured with 1000 tokens
    // stays 1200 and is padded later, while 1000 configured with 1200 tokens becomes 1200.
    const std::uint64_t vocab = t.vocab_size && *t.vocab_size >= token_count ? *t.vocab_size : token_count;
    Hyperparameters h;
    h.n_mels = a.num_mel_bins.value_or(128);
    h.vocab_size = vocab;
    // The window length equals the FFT length, so both keys take kFftLength. The last two ids are
    // fixed here and do not come from the config.
    h.values = {
        {"qwen3-asr.sample_rate", kSampleRate},
        {"qwen3-asr.n_mels", h.n_mels},
        {"qwen3-asr.n_fft", kFftLength},
        {"qwen3-asr.win_length", kFftLength},
        {"qwen3-asr.hop_length", kHopLength},
        {"qwen3-asr.audio.n_layers", a.encoder_layers.value_or(18)},
        {"qwen3-asr.audio.d_model", a.d_model.value_or(896)},
        {"qwen3-asr.audio.n_heads", a.encoder_attention_heads.value_or(14)},
        {"qwen3-asr.llm.n_layers", t.num_hidden_layers.value_or(28)},
        {"qwen3-asr.llm.d_model", d_model},
        {"qwen3-asr.llm.n_heads", n_heads},
        {"qwen3-asr.llm.n_kv_heads", t.num_key_value_heads.value_or(8)},
        {"qwen3-asr.llm.head_dim", t.head_dim.value_or(d_model / std::max<std::uint64_t>(n_heads, 1))},
        {"qwen3-asr.llm.vocab_size", vocab},
        {"qwen3-asr.llm.max_pos", t.max_position_embeddings.value_or(65536)},
        {"qwen3-asr.audio_start_token_id", c.audio_start_token_id.value_or(151669)},
        {"qwen3-asr.audio_end_token_id", c.audio_end_token_id.value_or(151670)},
        {"qwen3-asr.audio_pad_token_id", c.audio_token_id.value_or(151676)},
        {"qwen3-asr.eos_token_id", 151645},
        {"qwen3-asr.pad_token_id", 151643},
    };
    return h;
}

// A forced aligner's keys: the transcribing model's geometry under its own names, with the
// timestamp head's classes, the <timestamp> token and the milliseconds per class.
constexpr std::pair<std::string_view, std::string_view> kAlignerNameOfAsrKey[] = {
    {"qwen3-asr.sample_rate", "qwen3_forced_aligner.audio.sample_rate_hz"},
    {"qwen3-asr.n_mels", "qwen3_forced_aligner.audio.n_mels"},
    {"qwen3-asr.n_fft", "qwen3_forced_aligner.audio.n_fft"},
    {"qwen3-asr.win_length", "qwen3_forced_aligner.audio.win_length"},
    {"qwen3-asr.hop_length", "qwen3_forced_aligner.audio.hop_length"},
    {"qwen3-asr.audio.n_layers", "qwen3_forced_aligner.audio.n_layers"},
    {"qwen3-asr.audio.d_model", "qwen3_forced_aligner.audio.d_model"},
    {"qwen3-asr.audio.n_heads", "qwen3_forced_aligner.audio.n_heads"},
    {"qwen3-asr.llm.n_layers", "qwen3_forced_aligner.llm.n_layers"},
    {"qwen3-asr.llm.d_model", "qwen3_forced_aligner.llm.d_model"},
    {"qwen3-asr.llm.n_heads", "qwen3_forced_aligner.llm.n_heads"},
    {"qwen3-asr.llm.n_kv_heads", "qwen3_forced_aligner.llm.n_kv_heads"},
    {"qwen3-asr.llm.head_dim", "qwen3_forced_aligner.llm.head_dim"},
    {"qwen3-asr.llm.vocab_size", "qwen3_forced_aligner.llm.embed_vocab_size"},
    {"qwen3-asr.llm.max_pos", "qwen3_forced_aligner.llm.max_positions"},
    {"qwen3-asr.audio_start_token_id", "qwen3_forced_aligner.audio_start_token_id"},
    {"qwen3-asr.audio_end_token_id", "qwen3_forced_aligner.audio_end_token_id"},
    {"qwen3-asr.audio_pad_token_id", "qwen3_forced_aligner.audio_pad_token_id"},
};

// Starts from the transcribing model's values, so defaults and the vocabulary rule are the same
// for both, and then renames the keys. n_mels and vocab_size in the result stay as computed there.
Hyperparameters aligner_hyperparameters(const Qwen3AsrThinkerConfigJson& c, std::uint64_t token_count) {
    Hyperparameters h = hyperparameters(c, token_count);
    std::vector<std::pair<std::string_view, std::uint64_t>> values;
    for (const auto& [asr_key, value] : h.values) {
        // A key without a row in the table is dropped; that is the case for eos_token_id and
        // pad_token_id.
        const auto* renamed = std::ranges::find(kAlignerNameOfAsrKey, asr_key, &std::pair<std::string_view, std::string_view>::first);
        if (renamed != std::end(kAlignerNameOfAsrKey)) values.emplace_back(renamed->second, value);
    }
    values.emplace_back("qwen3_forced_aligner.llm.classify_num", c.classify_num.value_or(0));
    values.emplace_back("qwen3_forced_aligner.timestamp_token_id", c.timestamp_token_id.value_or(151705));
    values.emplace_back("qwen3_forced_aligner.timestamp_segment_time_ms", c.timestamp_segment_time.value_or(80));
    h.values = std::move(values);
    return h;
}

using pack_import::f32_bytes;

// The Whisper-style front end the published model uses: Slaney filters over 201 bins stored
// mel-fastest, and the periodic Hann window in single precision.
std::vector<OwnedPackTensor> mel_tensors(std::uint64_t n_mels) {
    // The upper edge of 8000 Hz is half the sample rate, the highest frequency the samples can
    // hold.
    audio_frontend::MelFilterbankConfig config{kFftLength, n_mels, float(kSampleRate), 0.0f, 8000.0f, audio_frontend::MelScale::Slaney, true};
    const std::vector<float> filters = audio_frontend::build_mel_filterbank(config);
    const std::uint64_t bins = kFftLength / 2 + 1;
    std::vector<float> transposed(filters.size());
    for (std::uint64_t m = 0; m < n_mels; ++m) {
        // Swaps the layout from band by band to bin by bin. With 128 bands, band 2 at bin 3 moves
        // from 2 * 201 + 3 = 405 to 3 * 128 + 2 = 386.
        for (std::uint64_t k = 0; k < bins; ++k) transposed[k * n_mels + m] = filters[m * bins + k];
    }
    std::vector<float> window(kFftLength);
    // The factor is 2 * pi / 400, the full length and not 399, which makes the window periodic: it
    // is 0 at index 0, 1 at index 200, and does not return to 0 at index 399.
    for (std::uint64_t i = 0; i < kFftLength; ++i) window[i] = 0.5f - 0.5f * std::cos(float(i) * 0.015707964f);
    // Dims are given fastest first, so {n_mels, bins} matches the transposed layout above.
    return {{"audio.mel_filters", {n_mels, bins}, f32_bytes(transposed), GgufPackTensorType::F32},
            {"audio.mel_window", {kFftLength}, f32_bytes(window), GgufPackTensorType::F32}};
}

// Picks the quantized type of a tensor, or nothing when it is to stay in half precision. Only
// matrices qualify, so the four-dimensional convolution kernels are never quantized.
std::optional<GgufPackTensorType> quantized_kind(std::string_view pack_name, const std::vector<std::uint64_t>& dims, ImportQuantization mode,
                                                 bool aligner) {
    // dims[0] is the row length, and Q8_0 packs a row in blocks of 32 values, so a row that is no
    // multiple of 32 cannot be stored that way.
    if (mode == ImportQuantization::None || dims.size() != 2 || dims[0] % 32 != 0) return std::nullopt;
    // An aligner holds every matrix but the decoder's at the 8-bit floor.
    const std::uint8_t cls = aligner ? (forced_aligner_tensor_class(pack_name) == 1 ? 1 : 0) : qwen3_asr_tensor_class(pack_name);
    if (cls == 0) return GgufPackTensorType::Q8_0;
    // The requested type needs rows in multiples of 256, and other rows fall back to 8 bits: a row
    // of 1024 takes the requested type, while 896 leaves 128 over and becomes Q8_0. For an aligner
    // cls is 0 or 1, so the final return is reached only for a transcribing model's class 5.
    if (cls >= 1 && cls <= 3) return dims[0] % 256 == 0 ? pack_import::quantized_import_type(mode) : GgufPackTensorType::Q8_0;
    return std::nullopt;
}

// Produces one pack tensor by one of three routes: quantized where quantized_kind gives a type,
// F32 for vectors, biases and norms, and F16 for the rest, such as convolution kernels.
std::expected<OwnedPackTensor, LocalSourceImportError> convert_tensor(const pack_import::MappedSafetensorsFile& file, const pack_import::SafetensorsTensorEntry& entry,
                                                                      std::string pack_name,
                                                                      ImportQuantization mode, bool aligner) {
    std::vector<std::uint64_t> dims = entry.shape;
    // The layer and audio prefixes do not cover the embedding and the output head, so those two
    // are recognized by their pack names.
    const bool matrix_name = entry.name.starts_with("thinker.audio_tower.") || entry.name.starts_with("thinker.model.layers.") ||
                             pack_name == "output.weight" || pack_name == "token_embd.weight";
    // safetensors lists the outermost dim first and ggml the fastest one first, so only the list
    // is reversed and the data stays in place. An embedding of [1200, 1024] becomes [1024, 1200],
    // and a kernel [out, in, height, width] becomes [width, height, in, out], which puts the
    // output channels at shape[3], where the encoder's loader reads them.
    if (dims.size() >= 2 && entry.name.ends_with(".weight") && matrix_name) dims.assign(entry.shape.rbegin(), entry.shape.rend());
    const bool f32 = dims.size() < 2 || pack_name.ends_with(".bias") || pack_name.find("norm") != std::string::npos;
    std::optional<GgufPackTensorType> quantized;
    if (!f32) quantized = quantized_kind(pack_name, dims, mode, aligner);
    if (quantized) {
        // The error callback refers to pack_name, so the name is moved out only after this call
        // has returned.
        auto bytes = pack_import::quantize_entry(file, entry, *quantized, dims, [&](const ggml_runtime::GgufWriteError& error) {
            return LocalSourceImportError::text(fmt::format("Qwen quantization failed for tensor '{}' -> '{}' ({}): {}", entry.name, pack_name,
                                                            ggml_runtime::pack_tensor_type_name(*quantized), error.message));
        });
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return OwnedPackTensor{std::move(pack_name), std::move(dims), std::move(*bytes), *quantized};
    }
    if (f32) {
        auto values = pack_import::read_safetensors_f32_values(file, entry);
        if (!values) return std::unexpected(values.error());
        // Starting at 1 makes a tensor without dims expect exactly one value. The product is
        // checked at each step, so huge dims are refused rather than wrapping to a small count
        // that could match by chance.
        std::uint64_t count = 1;
        for (auto d : dims) {
            auto next = checked_mul(count, d);
            if (!next) return import_refusal(fmt::format("tensor '{}' element-count overflow for dims [{}]", entry.name, fmt::join(dims, ", ")));
            count = *next;
        }
        if (values->size() != count) {
            return import_refusal(fmt::format("Qwen tensor '{}' decoded {} values but expected {} for dims [{}]", entry.name, values->size(), count,
                                              fmt::join(dims, ", ")));
        }
        return OwnedPackTensor{std::move(pack_name), std::move(dims), f32_bytes(*values), GgufPackTensorType::F32};
    }
    auto halves = pack_import::read_safetensors_f16_bytes(file, entry);
    if (!halves) return std::unexpected(halves.error());
    return OwnedPackTensor{std::move(pack_name), std::move(dims), std::move(*halves), GgufPackTensorType::F16};
}

// Lists the safetensors files directly in the folder, without going into subfolders.
std::expected<std::vector<fs::path>, LocalSourceImportError> find_shards(const fs::path& folder) {
    std::vector<fs::path> shards;
    std::error_code ec;
    // The error_code forms keep the iteration from throwing; a failure ends the loop, and ec is
    // looked at only after it, so a partial listing is never used.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        // A dot and the 11 letters of safetensors make 12 characters. Testing the length first
        // also keeps substr(1) from throwing on a file without an extension.
        if (ext.size() == 12 && equals_ignore_ascii_case(std::string_view(ext).substr(1), "safetensors")) shards.push_back(it->path());
    }
    if (ec) return std::unexpected(LocalSourceImportError::io(folder, IoError::from_errno(ec.value())));
    if (shards.empty()) return import_refusal(fmt::format("Qwen local-source converter could not find any *.safetensors in '{}'", utf8_lossy_path(folder)));
    // Directory order is unspecified; sorting makes the order of tensors in the pack the same for
    // each run.
    std::ranges::sort(shards);
    return shards;
}

// Returns the two generated mel tensors followed by the mapped tensors of each shard in turn.
std::expected<std::vector<OwnedPackTensor>, LocalSourceImportError> map_qwen_checkpoint_tensors(std::span<const fs::path> shards,
                                                                                                std::uint64_t n_mels, ImportQuantization mode,
                                                                                                bool aligner) {
    std::vector<OwnedPackTensor> out = mel_tensors(n_mels);
    // Seeded with the generated names, so that a checkpoint tensor mapped onto one of them would
    // be refused as a duplicate.
    std::set<std::string, std::less<>> used{"audio.mel_filters", "audio.mel_window"};
    for (const auto& path : shards) {
        // A shard is open for one iteration only, so what goes into out has to own its bytes.
        auto shard = pack_import::open_mapped_safetensors_at(path);
        if (!shard) return std::unexpected(shard.error());
        for (const auto& entry : shard->table().tensors) {
            auto mapped = map_qwen_checkpoint_name(entry.name);
            if (!mapped) return import_refusal(std::move(mapped.error()));
            // A tensor the tables do not know is skipped without an error; only a malformed layer
            // name stops the import.
            if (!*mapped) continue;
            // Catches the same tensor appearing in two shards. The set takes a copy of the name,
            // as the string itself is moved into the converted tensor just below.
            if (!used.insert(**mapped).second) return import_refusal(fmt::format("Qwen import mapped duplicate destination tensor '{}'", **mapped));
            auto tensor = convert_tensor(*shard, entry, std::move(**mapped), mode, aligner);
            if (!tensor) return std::unexpected(tensor.error());
            out.push_back(std::move(*tensor));
        }
    }
    return out;
}

std::expected<void, LocalSourceImportError> check_request(const pack_import::LocalSourceConverterRequest& r) {
    return and_then(pack_import::check_converter_texts(r, "Qwen"), [&] { return pack_import::check_pack_output_extension(r.output_path); });
}

// Ids past every plausible vocabulary would size the token table by a typo.
std::expected<void, LocalSourceImportError> check_vocab_ids(const fs::path& folder) {
    using Vocab = std::map<std::string, std::uint64_t>;
    return and_then(pack_import::read_vocab_json(folder), [](const Vocab& vocab) -> std::expected<void, LocalSourceImportError> {
        // The bound is the larger of four times the entry count and 1048576. A vocabulary of
        // 150000 entries gives 600000 and so uses 1048576, while 300000 entries allow ids up to
        // 1200000. Gaps between ids are therefore accepted.
        const std::uint64_t bound = std::max<std::uint64_t>(4 * vocab.size(), std::uint64_t{1} << 20);
        for (const auto& [token, id] : vocab) {
            if (id > std::numeric_limits<std::uint32_t>::max() || id > bound) return import_refusal(fmt::format("Qwen vocab.json token id {} is out of range", id));
        }
        return {};
    });
}

}  // namespace

// Builds the numeric metadata and the padded token list from the config without touching a tensor.
// The order matters: the size limits come first, then the runtime's own reading of the keys, and
// only then is the token list grown to the vocabulary size.
std::expected<Qwen3AsrConfigKeys, LocalSourceImportError> qwen3_asr_config_keys(const Qwen3AsrConfigJson& config, std::vector<std::string> tokens) {
    const bool aligner = config.thinker_config.classify_num.has_value();
    const Hyperparameters h =
        aligner ? aligner_hyperparameters(config.thinker_config, tokens.size()) : hyperparameters(config.thinker_config, tokens.size());
    FirstFailure<LocalSourceImportError> run;
    Qwen3AsrConfigKeys keys;
    // Every value is a u32 key: a larger one would be written cut (and would size the token list).
    for (const auto& [key, value] : h.values) {
        run.refuse_if(value > std::numeric_limits<std::uint32_t>::max(), [&] {
            return LocalSourceImportError::text(fmt::format("Qwen config.json value for {} is invalid: value does not fit target u32", key));
        });
        // This also runs for a value just refused; the cut number goes nowhere, because the
        // failure is returned before keys is used.
        ggml_runtime::put_pack_metadata_u32(keys.metadata, key, static_cast<std::uint32_t>(value));
    }
    // The token list is padded to this size, so its bound is the pack token list's.
    run.refuse_if(h.vocab_size > decoding::kMaxGgufBpeTokens, [&] {
        return LocalSourceImportError::text(
            fmt::format("Qwen config.json vocab_size {} exceeds the token table limit {}", h.vocab_size, decoding::kMaxGgufBpeTokens));
    });
    // The mel filters are made from this count before any tensor is read, 201 values a band.
    run.refuse_if(h.n_mels > audio_frontend::kMaxMelBands, [&] {
        return LocalSourceImportError::text(
            fmt::format("Qwen config.json audio_config.num_mel_bins {} exceeds the limit {}", h.n_mels, audio_frontend::kMaxMelBands));
    });
    // Has to come before the padding loop below, which would otherwise add tokens up to a
    // vocabulary size already found too large.
    if (!run) return std::move(run).failure();
    // The pack's reader has the last word: keys it would refuse are refused before any tensor is read.
    auto read = ggml_runtime::pack_metadata_as_read(keys.metadata);
    std::string refusal;
    if (aligner) {
        // An aligner passes two checks: its keys have to read as a config, and the sizes in that
        // config are then checked on their own.
        auto config = read_forced_aligner_config(read);
        if (!config) refusal = config.error().to_string();
        else if (auto sized = check_forced_aligner_sizes(*config); !sized) refusal = sized.error().to_string();
    } else {
        // The architecture is set on the map being checked and not on keys.metadata, since the
        // converter hands it to the pack writer as a separate argument.
        read.values["general.architecture"] = ggml_runtime::GgufMetadataValue{std::string(kQwen3AsrGgufArchitecture)};
        if (auto config = qwen3_asr_metadata_contract(read); !config) refusal = config.error().to_string();
    }
    if (!refusal.empty()) return std::unexpected(LocalSourceImportError::text(fmt::format("Qwen config gives pack metadata the runtime refuses: {}", refusal)));
    // Fills the missing ids with placeholders: 3 tokens and a vocabulary of 5 add <unused_3> and
    // <unused_4>. As the vocabulary is at least as large as the list, nothing is cut off and both
    // end up the same size.
    for (std::uint64_t id = tokens.size(); id < h.vocab_size; ++id) tokens.push_back(fmt::format("<unused_{}>", id));
    keys.tokens = std::move(tokens);
    keys.n_mels = h.n_mels;
    return keys;
}

// Sorts pack names for quantized_kind: audio weights (0) are held at 8 bits, decoder layers (1),
// the embedding (2) and the output head (3) may take the requested type, and the rest (5), such as
// output_norm.weight, is not quantized in a transcribing model.
std::uint8_t qwen3_asr_tensor_class(std::string_view name) {
    if (name == "output.weight") return 3;
    if (name == "token_embd.weight") return 2;
    if (name.starts_with("audio.") && name.ends_with(".weight")) return 0;
    if (name.starts_with("blk.") && name.ends_with(".weight")) return 1;
    return 5;
}

// Tries the whole-name table first and the two layer prefixes after it. An empty optional means
// the name is unknown and can be skipped; an error means it has a layer prefix but no usable
// index.
std::expected<std::optional<std::string>, std::string> map_qwen_checkpoint_name(std::string_view name) {
    for (const auto& row : kFixedNames) {
        if (row.checkpoint == name) return std::string(row.pack);
    }
    constexpr std::string_view kAudio = "thinker.audio_tower.layers.";
    constexpr std::string_view kLlm = "thinker.model.layers.";
    if (name.starts_with(kAudio)) return map_layer(name.substr(kAudio.size()), "audio.blk", kAudioLayerNames);
    if (name.starts_with(kLlm)) return map_layer(name.substr(kLlm.size()), "blk", kLlmLayerNames);
    return std::nullopt;
}

// Returns the output path on success. The reading steps form one chain whose first failure is
// returned before anything is written.
std::expected<fs::path, LocalSourceImportError> convert_local_qwen_source_to_runtime_pack(const pack_import::LocalSourceConverterRequest& request) {
    FirstFailure<LocalSourceImportError> run;
    run.take([&] { return check_request(request); });
    const fs::path& folder = request.source_root;
    const auto config = run.take([&] { return pack_import::read_checkpoint_json(folder / "config.json", parse_qwen3_asr_config_json); });
    // Bounds the ids before the token table is built from the tokenizer files in the next step.
    run.take([&] { return check_vocab_ids(folder); });
    auto tokens = run.take([&] { return pack_import::read_tokenizer_config_json(folder, "Qwen"); });
    auto merges = run.take([&] { return pack_import::read_merges_txt(folder, "Qwen"); });
    // Read before the chain's failure check, but it affects the outcome only when config was
    // parsed.
    const bool aligner = config.thinker_config.classify_num.has_value();
    // Runs ahead of the shard search, so a config the runtime would refuse costs no tensor work;
    // the tensor step also needs keys.n_mels for the filters.
    auto keys = run.take([&] { return qwen3_asr_config_keys(config, std::move(tokens)); });
    const auto shards = run.take([&] { return find_shards(folder); });
    auto tensors = run.take([&] { return map_qwen_checkpoint_tensors(shards, keys.n_mels, request.quantization, aligner); });
    if (!run) return std::move(run).failure();

    ggml_runtime::PackMetadataMap& metadata = keys.metadata;
    ggml_runtime::put_pack_metadata_string(metadata, "vestral.model.id",
                                           pack_import::format_import_source_name(trim_unicode_whitespace(request.package_id), request.variant));
    // gpt2 is the GGUF name for byte-level BPE tokenizers, the kind described by a token list with
    // merges.
    ggml_runtime::put_pack_metadata_string(metadata, "tokenizer.ggml.model", "gpt2");
    // The list already has its padding, so its length equals the vocabulary size in the metadata.
    ggml_runtime::put_pack_metadata_string_array(metadata, "tokenizer.ggml.tokens", std::move(keys.tokens));
    ggml_runtime::put_pack_metadata_string_array(metadata, "tokenizer.ggml.merges", std::move(merges));
    pack_import::put_provenance_metadata(metadata, request);

    // The views refer to tensors, which therefore has to stay alive and unchanged until the pack
    // is written.
    const auto views = ggml_runtime::pack_tensor_views(tensors);
    const pack_import::ImportArchitecture architecture = aligner ? pack_import::ImportArchitecture{pack_import::ExplicitArchitecture{"qwen3-forced-aligner"}}
                                                                 : pack_import::BuiltinArchitecture{"qwen3-asr-encoder-decoder"};
    auto written = pack_import::write_imported_pack(request.output_path, architecture, metadata, views, arch::builtin_inventory());
    if (!written) {
        return import_write_refusal(written.error().os_error, fmt::format("Qwen local-source VSTR writer failed for '{}': {}", utf8_lossy_path(request.output_path), written.error().message));
    }
    // A pack whose tokenizer cannot load would answer token ids as text: it is not kept.
    auto parsed = ggml_runtime::parse_gguf_metadata_bounded(written->path_text(), written->bytes(), ggml_runtime::kRuntimePackParseLimits);
    std::string refusal;
    if (!parsed) {
        refusal = parsed.error().message;
    } else if (auto tokenizer = aligner ? load_forced_aligner_tokenizer(*parsed) : load_qwen3_asr_tokenizer(*parsed); !tokenizer) {
        refusal = std::move(tokenizer.error());
    }
    if (!refusal.empty()) {
        // With an error_code a failed removal does not throw, and the caller still gets the
        // tokenizer's refusal as the reason.
        std::error_code ec;
        fs::remove(request.output_path, ec);
        return import_refusal(fmt::format("Qwen local-source converter wrote a pack whose tokenizer does not load: {}", refusal));
    }
    return request.output_path;
}

}  // namespace vestral::models::qwen
