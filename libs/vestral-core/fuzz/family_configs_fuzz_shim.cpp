// The engine side of the family configs fuzz target, built with g++ and instrumented: Zipformer's
// config.json, ReDimNet's model_config and FunASR-Nano's meta readers on the same bytes, the first
// two's accepted geometry written into pack keys and read back as the runtime reads them, and the
// config checks of the Parakeet (CTC and TDT), wav2vec2, MOSS, Qwen3-ASR, Granite Speech, Moonshine
// and Cohere importers, and MiMo's pack key readers on the keys in their JSON form. What must hold:
//   - a refusal has a text;
//   - an accepted Zipformer config has one entry per stack in every list and a vocabulary within
//     the token table's bound holding the blank id; its keys, when the runtime reads them, are
//     accepted with the geometry's checks and give back the config's lists and sizes;
//   - an accepted ReDimNet geometry has stages whose strides divide its frequency rows, a total time
//     stride from 1 to the dimension bound, odd context kernels, and reads back from its keys as
//     the same geometry;
//   - an accepted FunASR-Nano meta has positive sizes, layer counts within the pack ceiling, heads
//     that make up the width, and a vocabulary (the import fills a token slot per id) within the
//     bound of a pack's token list;
//   - an accepted Parakeet TDT config has the contiguous durations 0..n, its blank the last slot and
//     two predictor layers; both variants' keys hold the config's values uncut and the pack's
//     readers accept them;
//   - an accepted wav2vec2 config has positive sizes, heads and groups dividing the width, a blank
//     below a vocabulary within the token list's bound;
//   - an accepted MOSS config has heads dividing both widths, an adaptor input that is the audio
//     width times the merge size as numbers (not wrapped), layer counts within the pack ceiling and
//     a vocabulary within the token list's bound;
//   - an accepted Qwen3-ASR config pads its token list to a vocabulary within the token list's
//     bound, has mel bands within the front end's and gives keys the pack's reader accepts (the
//     forced aligner's with its sizes checked);
//   - an accepted Granite Speech config holds its sizes uncut, in keys the pack's readers accept;
//   - an accepted Moonshine config has heads dividing the width and an even rotary part from 2 to
//     a head's width; its keys, when the runtime reads them, are accepted and give back its sizes;
//   - an accepted Cohere config (the same bytes its generation config) gives 19 keys the pack's
//     reader accepts, the encoder's feed-forward width its expansion times its width as numbers;
//   - accepted MiMo keys give heads that make up each width, codebooks of 1 to 2^20 entries, one a
//     packed quantiser, and the speech check then holds the channels to that count.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "audio_frontend/mel_filterbank.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "models/cohere/checkpoint_import.h"
#include "models/cohere/hyperparameters.h"
#include "json/reader.h"
#include "models/funasr_nano/import/meta_json.h"
#include "models/granite_speech/import/checkpoint_import.h"
#include "models/granite_speech/import/pack_metadata.h"
#include "models/mimo_asr/import/pack_metadata.h"
#include "models/moonshine/checkpoint_import.h"
#include "models/moonshine/geometry.h"
#include "models/moss_td/import/checkpoint_import.h"
#include "models/parakeet/checkpoint_import.h"
#include "models/parakeet/runtime_config.h"
#include "models/qwen/checkpoint_import.h"
#include "models/qwen/forced_aligner_pack.h"
#include "models/qwen/pack_contract.h"
#include "models/redimnet/import/geometry.h"
#include "models/wav2vec2_ctc/import/checkpoint_import.h"
#include "models/xasr_zipformer/import/metadata.h"
#include "packs/declared_layer_counts.h"
#include "packs/pack_metadata.h"

namespace {

using namespace vestral;

[[noreturn]] void broken() { __builtin_trap(); }

template <class Wide, class Narrow>
bool same_list(const std::vector<Wide>& wide, const std::vector<Narrow>& narrow) {
    if (wide.size() != narrow.size()) return false;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] != narrow[i]) return false;
    }
    return true;
}

void check_zipformer(std::string_view text) {
    using namespace models::xasr_zipformer;
    auto config = parse_xasr_config_json(text);
    if (!config) return;
    auto checked = check_xasr_config(*config);
    if (!checked) {
        if (checked.error().empty()) broken();
        return;
    }
    const std::size_t stacks = config->num_encoder_layers.size();
    for (const auto* list : {&config->encoder_dims, &config->query_head_dims, &config->value_head_dims, &config->num_heads,
                             &config->cnn_module_kernels, &config->left_context_len, &config->downsampling_factors}) {
        if (list->size() != stacks) broken();
    }
    if (stacks == 0 || config->vocab_size == 0 || config->vocab_size > decoding::kMaxGgufBpeTokens || config->blank_id >= config->vocab_size) broken();
    ggml_runtime::PackMetadataMap keys;
    put_xasr_metadata(keys, *config);
    auto read = read_xasr_metadata(ggml_runtime::pack_metadata_as_read(keys));
    if (!read || xasr_geometry_refusal(*read)) broken();
    if (read->num_stacks != stacks || read->vocab_size != config->vocab_size || read->blank_id != config->blank_id ||
        !same_list(read->encoder_dims, config->encoder_dims) || !same_list(read->num_heads, config->num_heads) ||
        !same_list(read->num_encoder_layers, config->num_encoder_layers)) {
        broken();
    }
    if (!quote_xasr_metadata(*read)) broken();
}

void check_redimnet_geometry(const models::redimnet::RedimnetGeometry& g) {
    if (g.stages.empty() || g.mel_bins == 0 || g.channels == 0) broken();
    std::uint64_t rows = g.mel_bins, time = 1;
    for (const auto& stage : g.stages) {
        if (stage.freq_stride == 0 || rows % stage.freq_stride != 0 || stage.context_kernels.empty()) broken();
        for (std::uint64_t k : stage.context_kernels) {
            if (k % 2 == 0) broken();
        }
        rows /= stage.freq_stride;
        if (__builtin_mul_overflow(time, stage.time_stride, &time) || time > (1u << 16)) broken();
    }
    if (g.total_time_stride() != time || g.stage_frequencies(g.stages.size()) != rows || g.pooled_rows() == 0) broken();
}

void check_redimnet(std::string_view text) {
    using namespace models::redimnet;
    auto g = geometry_from_config_text(text);
    if (!g) {
        if (g.error().empty()) broken();
        return;
    }
    check_redimnet_geometry(*g);
    ggml_runtime::PackMetadataMap keys;
    put_geometry_metadata(keys, *g);
    auto back = geometry_from_metadata(ggml_runtime::pack_metadata_as_read(keys));
    if (!back) broken();
    check_redimnet_geometry(*back);
    if (back->width() != g->width() || back->stages.size() != g->stages.size()) broken();
    for (std::size_t i = 0; i < g->stages.size(); ++i) {
        const auto &a = g->stages[i], &b = back->stages[i];
        if (a.freq_stride != b.freq_stride || a.time_stride != b.time_stride || a.blocks != b.blocks || a.block_width != b.block_width ||
            a.context_width != b.context_width || a.context_kernels != b.context_kernels) {
            broken();
        }
    }
}

void check_funasr_nano(std::string_view text) {
    using namespace models::funasr_nano;
    auto meta = json::from_text<FunasrNanoMetaJson>(text);
    if (!meta) return;
    if (auto problem = validate_funasr_nano_meta(*meta)) {
        if (problem->empty()) broken();
        return;
    }
    const auto& [enc, adp, llm] = *meta;
    for (std::uint64_t layers : {enc.n_layers, enc.tp_blocks, adp.n_layers, llm.n_layers}) {
        if (layers == 0 || layers > ggml_runtime::kPackLayerCeiling) broken();
    }
    if (enc.n_heads * enc.head_dim != enc.d_model || enc.fsmn_kernel % 2 == 0 || llm.n_heads % llm.n_kv_heads != 0) broken();
    if (adp.encoder_dim != enc.d_model || adp.llm_dim != llm.d_model) broken();
    if (llm.vocab_size == 0 || llm.vocab_size > decoding::kMaxGgufBpeTokens) broken();
}

// A refusal has a text; an accepted map holds `key` as the u32 `value`.
template <class Map>
bool refused(const Map& built) {
    if (!built && built.error().to_string().empty()) broken();
    return !built;
}

void check_u32_key(const ggml_runtime::PackMetadataMap& keys, const std::string& key, std::uint64_t value) {
    auto it = keys.find(key);
    const auto* stored = it == keys.end() ? nullptr : std::get_if<std::uint32_t>(&it->second.v);
    if (!stored || *stored != value) broken();
}

void check_parakeet(std::string_view text) {
    using namespace models::parakeet;
    if (auto ctc = parse_parakeet_ctc_config_json(text)) {
        auto keys = build_parakeet_ctc_pack_metadata(*ctc, "fuzz", {});
        if (!refused(keys)) {
            check_u32_key(*keys, "parakeet.vocab_size", ctc->vocab_size);
            check_u32_key(*keys, "parakeet.n_layers", ctc->encoder_config.num_hidden_layers);
            auto read = read_parakeet_ctc_config(ggml_runtime::pack_metadata_as_read(*keys));
            if (!read || read->vocab_size != ctc->vocab_size || read->blank_token_id != ctc->pad_token_id) broken();
        }
    }
    auto tdt = parse_parakeet_tdt_config_json(text);
    if (!tdt || refused(check_parakeet_tdt_config(*tdt))) return;
    if (tdt->durations.empty() || tdt->durations.back() + 1 != tdt->durations.size() || std::uint64_t{tdt->blank_token_id} + 1 != tdt->vocab_size ||
        tdt->num_decoder_layers != 2) {
        broken();
    }
    auto keys = build_parakeet_tdt_pack_metadata(*tdt, "fuzz", {});
    if (refused(keys)) return;
    check_u32_key(*keys, "parakeet-tdt.n_durations", tdt->durations.size());
    auto read = check_parakeet_tdt_metadata(ggml_runtime::pack_metadata_as_read(*keys));
    if (!read || read->vocab_size != tdt->vocab_size || read->n_durations != tdt->durations.size()) broken();
}

void check_wav2vec2(std::string_view text) {
    using namespace models::wav2vec2_ctc;
    auto c = json::from_text<Wav2Vec2ConfigJson>(text);
    if (!c || refused(check_wav2vec2_config_geometry(*c))) return;
    for (std::uint64_t size : {c->num_hidden_layers, c->hidden_size, c->num_attention_heads, c->intermediate_size, c->num_conv_pos_embedding_groups}) {
        if (size == 0) broken();
    }
    if (c->hidden_size % c->num_attention_heads != 0 || c->hidden_size % c->num_conv_pos_embedding_groups != 0) broken();
    if (c->vocab_size > decoding::kMaxGgufBpeTokens || c->pad_token_id >= c->vocab_size) broken();
}

void check_moss(std::string_view text) {
    using namespace models::moss_td;
    auto c = json::from_text<MossConfigJson>(text);
    if (!c || refused(check_moss_td_config(*c))) return;
    const auto& a = c->audio_config;
    const auto& t = c->text_config;
    if (t.num_key_value_heads == 0 || t.num_attention_heads % t.num_key_value_heads != 0 || a.encoder_attention_heads == 0 ||
        a.d_model % a.encoder_attention_heads != 0) {
        broken();
    }
    std::uint64_t input = 0;
    if (__builtin_mul_overflow(a.d_model, c->audio_merge_size, &input) || input != c->adaptor_input_dim || input == 0) broken();
    if (a.encoder_layers > ggml_runtime::kPackLayerCeiling || t.num_hidden_layers > ggml_runtime::kPackLayerCeiling) broken();
    if (t.vocab_size > decoding::kMaxGgufBpeTokens) broken();
}

void check_qwen3_asr(std::string_view text) {
    using namespace models::qwen;
    auto c = parse_qwen3_asr_config_json(text);
    if (!c) return;
    auto keys = qwen3_asr_config_keys(*c, {});
    if (refused(keys)) return;
    if (keys->tokens.size() > decoding::kMaxGgufBpeTokens || keys->n_mels > audio_frontend::kMaxMelBands) broken();
    auto read = ggml_runtime::pack_metadata_as_read(keys->metadata);
    if (c->thinker_config.classify_num) {
        auto aligner = read_forced_aligner_config(read);
        if (!aligner || !check_forced_aligner_sizes(*aligner)) broken();
        return;
    }
    read.values["general.architecture"] = ggml_runtime::GgufMetadataValue{std::string(kQwen3AsrGgufArchitecture)};
    auto model = qwen3_asr_metadata_contract(read);
    if (!model || model->llm_vocab_size != keys->tokens.size()) broken();
}

void check_granite_speech(std::string_view text) {
    using namespace models::granite_speech;
    auto c = parse_granite_speech_config_json(text);
    if (!c) return;
    ggml_runtime::PackMetadataMap keys;
    if (refused(put_granite_speech_config_keys(keys, *c))) return;
    auto it = keys.find("granite_speech.decoder.vocab_size");
    const auto* stored = it == keys.end() ? nullptr : std::get_if<std::string>(&it->second.v);
    if (!stored || *stored != std::to_string(c->text_config.vocab_size)) broken();
    const auto read = ggml_runtime::pack_metadata_as_read(keys);
    auto encoder = read_granite_encoder_metadata(read);
    auto projector = read_granite_speech_metadata(read);
    auto decoder = read_granite_decoder_metadata(read);
    if (!encoder || !projector || !decoder || encoder->num_layers != c->encoder_config.num_layers ||
        decoder->num_hidden_layers != c->text_config.num_hidden_layers || projector->window_size != c->window_size) {
        broken();
    }
}

void check_moonshine(std::string_view text) {
    using namespace models::moonshine;
    auto c = json::from_text<MoonshineConfigJson>(text);
    if (!c) return;
    auto heads = moonshine_head_geometry(*c);
    if (refused(heads)) return;
    if (heads->head_dim * c->encoder_num_attention_heads != c->hidden_size || heads->rotary_dim < 2 || heads->rotary_dim % 2 != 0 ||
        heads->rotary_dim > heads->head_dim) {
        broken();
    }
    auto keys = moonshine_config_keys(*c);
    if (refused(keys)) return;
    auto read = ggml_runtime::pack_metadata_as_read(*keys);
    read.values["general.architecture"] = ggml_runtime::GgufMetadataValue{std::string(kMoonshineArchitecture)};
    auto g = read_moonshine_geometry(read);
    if (!g || g->vocab_size != c->vocab_size || g->d_model != c->hidden_size || g->encoder_layers != c->encoder_num_hidden_layers ||
        g->decoder_layers != c->decoder_num_hidden_layers || g->n_heads != c->encoder_num_attention_heads || g->head_dim != heads->head_dim ||
        g->rotary_dim != heads->rotary_dim || g->max_ctx != c->max_position_embeddings || g->eos_token_id != c->eos_token_id) {
        broken();
    }
}

void check_cohere(std::string_view text) {
    using namespace models::cohere;
    auto c = json::from_text<CohereConfigJson>(text);
    auto g = json::from_text<CohereGenerationConfigJson>(text);
    if (!c || !g) return;
    const std::uint64_t rows = c->vocab_size.value_or(64);
    auto keys = cohere_import_hyperparameters(*c, *g, rows, rows);
    if (refused(keys)) return;
    if (keys->size() != 19) broken();
    std::uint64_t ffn = 0;
    if (__builtin_mul_overflow(c->encoder.ff_expansion_factor.value_or(4), c->encoder.d_model, &ffn)) broken();
    ggml_runtime::GgufMetadata read;
    read.values["general.architecture"] = ggml_runtime::GgufMetadataValue{std::string(kCohereGgufArchitecture)};
    for (const auto& [key, value] : *keys) read.values[key] = ggml_runtime::GgufMetadataValue{value};
    auto h = read_cohere_hyperparameters(read);
    if (!h || h->encoder_ffn_dim != ffn || h->vocab_size != rows || h->encoder_n_layers != c->encoder.n_layers ||
        h->decoder_n_layers != c->transf_decoder.config_dict.num_layers) {
        broken();
    }
}

void check_mimo(std::string_view text) {
    using namespace models::mimo_asr;
    auto keys = json::from_text<ggml_runtime::GgufMetadata>(text);
    if (!keys) return;
    auto llm = read_mimo_llm_config(*keys);
    if (!refused(llm) && (llm->head_count * llm->key_length != llm->embedding_length || llm->head_count % llm->head_count_kv != 0 ||
                          llm->vocab_size == 0 || llm->vocab_size > decoding::kMaxGgufBpeTokens)) {
        broken();
    }
    auto local = read_mimo_input_local_config(*keys);
    auto tokenizer = read_mimo_audio_tokenizer_config(*keys);
    if (!refused(local) && local->head_count * local->head_dim != local->embedding_length) broken();
    if (refused(tokenizer)) return;
    if (tokenizer->head_count * tokenizer->head_dim != tokenizer->embedding_length || tokenizer->codebook_sizes.size() != tokenizer->num_quantizers_packed) {
        broken();
    }
    for (std::uint32_t size : tokenizer->codebook_sizes) {
        if (size == 0 || size > (1u << 20)) broken();
    }
    if (!local || refused(check_mimo_speech_metadata(*keys, *local, *tokenizer))) return;
    if (local->channels != tokenizer->num_quantizers_packed) broken();
}

}  // namespace

extern "C" void vestral_family_configs_fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_zipformer(text);
    check_redimnet(text);
    check_funasr_nano(text);
    check_parakeet(text);
    check_wav2vec2(text);
    check_moss(text);
    check_qwen3_asr(text);
    check_granite_speech(text);
    check_moonshine(text);
    check_cohere(text);
    check_mimo(text);
}
