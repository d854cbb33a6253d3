#include "models/mimo_asr/executor/prepared_runtime.h"

#include <fmt/format.h>

#include "models/mimo_asr/import/tensor_contract.h"
#include "models/qwen_decoder/runtime_quote.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::mimo_asr {

namespace {

using XE = MimoExecutorError;
using XK = MimoExecutorError::Kind;

XE prepared(std::string text) { return XE{XK::RuntimeOwnership, std::move(text), "prepared-runtime"}; }
XE metadata_failed(const MimoMetadataError& e) { return XE{XK::MetadataContract, e.to_string()}; }

// Sizes of the in-memory records the quotes and measurements count.
constexpr std::uint64_t kListHeader = sizeof(std::vector<float>);
constexpr std::uint64_t kAudiotokHandles = sizeof(MimoAudiotokLayer);
constexpr std::uint64_t kInputLocalHandles = sizeof(MimoInputLocalLayer);
constexpr std::uint64_t kDeviceTableHandle = sizeof(ggml_tensor*);

std::expected<MimoComponentQuote, std::string> quote_host_rvq(const ggml_runtime::GgufTensorIndex& index, const MimoAudioTokenizerConfig& c) {
    unsigned __int128 retained = static_cast<unsigned __int128>(c.codebook_sizes.size()) * (kListHeader + 8);
    std::uint64_t transient = 0;
    for (std::size_t n = 0; n < c.codebook_sizes.size(); ++n) {
        const std::string name = mimo_stack_tensor_name("audiotok.quant", n, "codebook");
        const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, name);
        if (!entry) return std::unexpected(fmt::format("mimo-asr RVQ codebook '{}' is missing", name));
        unsigned __int128 elements = 1;
        for (std::uint64_t d : entry->dims) elements *= d;
        const unsigned __int128 expected = static_cast<unsigned __int128>(c.codebook_sizes[n]) * c.embedding_length;
        if (elements != expected) {
            return std::unexpected(fmt::format("mimo-asr RVQ codebook '{}' element count {} does not match expected {}", name,
                                               static_cast<std::uint64_t>(elements), static_cast<std::uint64_t>(expected)));
        }
        retained += expected * 4;
        std::uint64_t bytes = 0;
        if (entry->ggml_type == GGML_TYPE_F16) {
            bytes = static_cast<std::uint64_t>(elements) * 2;
        } else if (entry->ggml_type != GGML_TYPE_F32 &&
                   !(entry->ggml_type <= 42 && ggml_blck_size(static_cast<ggml_type>(entry->ggml_type)) >= 1 && ggml_is_quantized(static_cast<ggml_type>(entry->ggml_type)))) {
            return std::unexpected(fmt::format("mimo-asr RVQ codebook ggml type {} is unsupported for host materialization", entry->ggml_type));
        }
        transient = std::max(transient, bytes);
    }
    if (retained + transient > UINT64_MAX) return std::unexpected(std::string("mimo-asr RVQ construction peak quote overflowed"));
    return MimoComponentQuote{static_cast<std::uint64_t>(retained + transient), static_cast<std::uint64_t>(retained)};
}

std::uint64_t speech_table_bytes(const MimoInputLocalConfig& local, std::span<const std::uint32_t> vocabulary_sizes) {
    std::uint64_t values = 0;
    for (std::uint32_t size : vocabulary_sizes) values += std::uint64_t{size} * local.embedding_length;
    return vocabulary_sizes.size() * (kListHeader + 8 + 4) + values * 4;
}

std::uint64_t measured_tables(const std::vector<std::vector<float>>& tables) {
    std::uint64_t bytes = tables.capacity() * kListHeader;
    for (const auto& t : tables) bytes += t.capacity() * 4;
    return bytes;
}

}  // namespace

std::expected<MimoComponentQuote, XE> combine_mimo_component_quotes(std::span<const MimoComponentQuote> components) {
    std::uint64_t kept = 0, peak = 0;
    for (const MimoComponentQuote& c : components) {
        if (c.peak < c.retained) return std::unexpected(prepared(fmt::format("mimo component retained bytes {} exceed peak {}", c.retained, c.peak)));
        std::uint64_t candidate = 0;
        if (__builtin_add_overflow(kept, c.peak, &candidate)) return std::unexpected(prepared("mimo construction peak quote overflowed"));
        peak = std::max(peak, candidate);
        if (__builtin_add_overflow(kept, c.retained, &kept)) return std::unexpected(prepared("mimo retained quote overflowed"));
    }
    return MimoComponentQuote{peak, kept};
}

std::expected<std::uint64_t, XE> sum_mimo_measured_retained_bytes(std::span<const std::uint64_t> counts) {
    std::uint64_t sum = 0;
    for (std::uint64_t c : counts) {
        if (__builtin_add_overflow(sum, c, &sum)) return std::unexpected(prepared(fmt::format("{} overflowed", "mimo prepared measured retained bytes")));
    }
    return sum;
}

std::expected<MimoComponentQuote, XE> quote_mimo_prepared_runtime(const ggml_runtime::RuntimeSource& source, bool device_resident) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(XE{XK::MetadataContract, metadata.error().message});
    auto llm = read_mimo_llm_config(*metadata);
    if (!llm) return std::unexpected(metadata_failed(llm.error()));
    auto local = read_mimo_input_local_config(*metadata);
    if (!local) return std::unexpected(metadata_failed(local.error()));
    auto tok = read_mimo_audio_tokenizer_config(*metadata);
    if (!tok) return std::unexpected(metadata_failed(tok.error()));
    auto mel = read_mimo_mel_config(*metadata);
    if (!mel) return std::unexpected(metadata_failed(mel.error()));
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) {
        return std::unexpected(XE{XK::RuntimeOwnership, fmt::format("could not create GGUF tensor reader from '{}': {}", source.path_text(), reader.error().to_string()),
                                  "prepared-runtime-quote"});
    }
    const auto vocabulary = mimo_speech_vocabulary_sizes(*tok);
    if (!vocabulary) return std::unexpected(prepared("mimo speech vocabulary size overflowed"));
    std::vector<MimoComponentQuote> parts;
    auto single = [&](std::expected<std::uint64_t, std::string> bytes) -> std::expected<void, XE> {
        if (!bytes) return std::unexpected(prepared(std::move(bytes.error())));
        parts.push_back({*bytes, *bytes});
        return {};
    };
    if (auto ok = single(quote_mimo_tokenizer(*metadata)); !ok) return std::unexpected(ok.error());
    if (auto ok = single(quote_mimo_mel_plan({static_cast<std::uint32_t>(mel->sample_rate), mel->n_fft, mel->hop_length, mel->win_length, mel->n_mels, mel->log_clip})); !ok) {
        return std::unexpected(ok.error());
    }
    parts.push_back({tok->block_count * kAudiotokHandles + tok->codebook_sizes.size() * 4, tok->block_count * kAudiotokHandles + tok->codebook_sizes.size() * 4});
    auto rvq = quote_host_rvq(*reader->index, *tok);
    if (!rvq) return std::unexpected(prepared(std::move(rvq.error())));
    parts.push_back(*rvq);
    const std::uint64_t speech = device_resident ? 0 : speech_table_bytes(*local, *vocabulary);
    parts.push_back({speech, speech});
    const std::uint64_t handles = local->block_count * kInputLocalHandles + (device_resident ? local->channels * kDeviceTableHandle : 0);
    parts.push_back({handles, handles});
    const auto& binding = qwen_decoder::kMimoAsrDecoderBinding;
    auto contract = qwen_decoder::build_qwen_decoder_contract(mimo_backbone_geometry(*llm), binding.layer_names, binding.tail_names, binding.family);
    if (!contract) return std::unexpected(prepared(std::string(binding.contract_failure) + contract.error()));
    auto backbone = qwen_decoder::quote_qwen_decoder_runtime(*reader->index, *contract, qwen_decoder::qwen3_llm_logits_ggml_enabled());
    if (!backbone) return std::unexpected(prepared(std::move(backbone.error())));
    parts.push_back({backbone->peak, backbone->retained});
    return combine_mimo_component_quotes(parts);
}

std::expected<MimoBuiltRuntime, XE> build_mimo_prepared_runtime(const ggml_runtime::RuntimeSource& source, bool device_resident) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(XE{XK::MetadataContract, metadata.error().message});
    auto rt = std::make_unique<MimoPreparedRuntime>();
    auto read = [&](auto reader, auto& field) -> std::expected<void, XE> {
        auto value = reader(*metadata);
        if (!value) return std::unexpected(metadata_failed(value.error()));
        field = std::move(*value);
        return {};
    };
    MimoSpecialTokenIds special;
    if (auto ok = read(read_mimo_llm_config, rt->llm); !ok) return std::unexpected(ok.error());
    if (auto ok = read(read_mimo_input_local_config, rt->local); !ok) return std::unexpected(ok.error());
    if (auto ok = read(read_mimo_audio_tokenizer_config, rt->tok); !ok) return std::unexpected(ok.error());
    if (auto ok = read(read_mimo_mel_config, rt->mel); !ok) return std::unexpected(ok.error());
    if (auto ok = read(read_mimo_special_token_ids, special); !ok) return std::unexpected(ok.error());
    auto tokenizer = build_mimo_tokenizer(*metadata, special);
    if (!tokenizer) return std::unexpected(XE{XK::Tokenizer, std::move(tokenizer.error())});
    rt->tokenizer = std::move(*tokenizer);
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(XE{XK::AudioTokenizer, fmt::format("could not create GGUF tensor reader from '{}': {}", source.path_text(), reader.error().to_string())});
    const MimoMelConfig& m = rt->mel;
    auto mel = load_mimo_mel_tensors(*reader, {static_cast<std::uint32_t>(m.sample_rate), m.n_fft, m.hop_length, m.win_length, m.n_mels, m.log_clip});
    if (!mel) return std::unexpected(XE{XK::MelFrontend, mel.error().to_string()});
    rt->mel_frontend = std::move(*mel);
    auto audio_tokenizer = build_mimo_audiotok_runtime(source, rt->tok, device_resident);
    if (!audio_tokenizer) return std::unexpected(XE{XK::AudioTokenizer, audio_tokenizer.error().to_string()});
    rt->audio_tokenizer = std::move(*audio_tokenizer);
    // An audio tokenizer kept on the host by its scope quantises nothing itself.
    if (!rt->audio_tokenizer->codebooks) {
        auto books = load_mimo_rvq_codebooks(*reader, rt->tok);
        if (!books) return std::unexpected(XE{XK::RvqEncode, books.error().to_string()});
        rt->codebooks = std::move(*books);
    }
    if (!mimo_speech_vocabulary_sizes(rt->tok)) return std::unexpected(XE{XK::MetadataContract, "speech vocabulary size overflowed"});
    if (!device_resident) {
        auto tables = load_mimo_speech_embedding_tables(*reader, rt->local, rt->tok);
        if (!tables) return std::unexpected(XE{XK::InputLocal, tables.error().to_string()});
        rt->speech_tables = std::move(*tables);
    }
    auto local = build_mimo_input_local_runtime(source, rt->local, device_resident);
    if (!local) return std::unexpected(XE{XK::InputLocal, local.error().to_string()});
    rt->input_local = std::move(*local);
    auto backbone = load_mimo_backbone(source, rt->llm, device_resident ? qwen_decoder::BackendClass::Gpu : qwen_decoder::BackendClass::Cpu);
    if (!backbone) return std::unexpected(XE{XK::BackboneDecoder, backbone.error().to_string()});
    rt->backbone = std::make_unique<MimoBackbone>(std::move(*backbone));

    auto text = decoding::measure_gguf_bpe_tokenizer_bytes(rt->tokenizer.bpe, "mimo-asr");
    if (!text) return std::unexpected(prepared(std::move(text.error())));
    auto mel_bytes = quote_mimo_mel_tensors(rt->mel_frontend);
    if (!mel_bytes) return std::unexpected(prepared(std::move(mel_bytes.error())));
    const MimoPreparedRuntime& r = *rt;
    std::uint64_t books = 0, tables = 0;
    if (r.codebooks) books = measured_tables(r.codebooks->codebooks) + r.codebooks->sizes.capacity() * 8;
    if (r.speech_tables) {
        tables = measured_tables(r.speech_tables->tables) + r.speech_tables->vocabulary_sizes.capacity() * 8 + r.speech_tables->zero_embedding_indices.capacity() * 4;
    }
    const std::uint64_t counts[] = {
        r.audio_tokenizer->layers.capacity() * kAudiotokHandles + r.tok.codebook_sizes.capacity() * 4,
        r.input_local->layers.capacity() * kInputLocalHandles + r.input_local->device_tables.capacity() * kDeviceTableHandle,
        r.backbone->decoder.layers.capacity() * 280 + (r.backbone->decoder.logits_head.norm.capacity() + r.backbone->decoder.logits_head.output.capacity()) * 4,
        *text, books, tables, *mel_bytes};
    auto measured = sum_mimo_measured_retained_bytes(counts);
    if (!measured) return std::unexpected(std::move(measured.error()));
    return MimoBuiltRuntime{std::move(rt), *measured};
}

}  // namespace vestral::models::mimo_asr
