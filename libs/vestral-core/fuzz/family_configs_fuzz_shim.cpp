// The engine side of the family configs fuzz target, built with g++ and instrumented: Zipformer's
// config.json, ReDimNet's model_config and FunASR-Nano's meta readers on the same bytes, the first
// two's accepted geometry written into pack keys and read back as the runtime reads them. What must
// hold:
//   - a refusal has a text;
//   - an accepted Zipformer config has one entry per stack in every list and a vocabulary within
//     the token table's bound holding the blank id; its keys, when the runtime reads them, give back
//     the config's lists and sizes;
//   - an accepted ReDimNet geometry has stages whose strides divide its frequency rows, a total time
//     stride from 1 to the dimension bound, odd context kernels, and reads back from its keys as
//     the same geometry;
//   - an accepted FunASR-Nano meta has positive sizes, layer counts within the pack ceiling, heads
//     that make up the width, and a vocabulary (the import fills a token slot per id) within the
//     bound of a pack's token list.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "decoding/gguf_bpe_tokenizer.h"
#include "json/reader.h"
#include "models/funasr_nano/import/meta_json.h"
#include "models/redimnet/import/geometry.h"
#include "models/xasr_zipformer/import/metadata.h"
#include "packs/declared_layer_counts.h"
#include "packs/pack_metadata.h"

namespace {

using namespace vestral;

[[noreturn]] void broken() { __builtin_trap(); }

ggml_runtime::GgufMetadata as_read(const ggml_runtime::PackMetadataMap& map) {
    ggml_runtime::GgufMetadata read;
    for (const auto& [key, value] : map) {
        std::visit([&, &k = key](const auto& v) { read.values[k] = ggml_runtime::GgufMetadataValue{v}; }, value.v);
    }
    return read;
}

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
    auto read = read_xasr_metadata(as_read(keys));
    if (!read) {
        if (read.error().key.empty()) broken();
        return;
    }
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
    auto back = geometry_from_metadata(as_read(keys));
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

}  // namespace

extern "C" void vestral_family_configs_fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_zipformer(text);
    check_redimnet(text);
    check_funasr_nano(text);
}
