/*
 * Prices a prepared MiMo-ASR runtime in host memory and builds it. The quote works from the pack's
 * metadata and tensor index and gives a peak and a retained figure; the build loads the parts and
 * measures what they hold. Both walk the same parts in the same order, tokenizer and mel tensors
 * first and the backbone last, and both follow the device_resident choice. A change to what a part
 * keeps in memory therefore has to be made on both sides, or quote and measurement drift apart.
 */
#include "models/mimo_asr/executor/prepared_runtime.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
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
constexpr auto pack_unreadable = [](const auto& e) { return XE{XK::MetadataContract, e.message}; };

// The quote and the build both take their mel plan from here, so the tensors that are priced are
// those that get loaded.
MimoMelMetadata mel_plan(const MimoMelConfig& m) {
    return {static_cast<std::uint32_t>(m.sample_rate), m.n_fft, m.hop_length, m.win_length, m.n_mels, m.log_clip};
}

// Sizes of the in-memory records the quotes and measurements count.
constexpr std::uint64_t kListHeader = sizeof(std::vector<float>);
constexpr std::uint64_t kAudiotokHandles = sizeof(MimoAudiotokLayer);
constexpr std::uint64_t kInputLocalHandles = sizeof(MimoInputLocalLayer);
constexpr std::uint64_t kDeviceTableHandle = sizeof(ggml_tensor*);

// Each codebook is kept as 4-byte floats, and an F16 source adds 2 bytes an element while it is
// converted. For 1024 entries of length 128 that is 131072 elements: 524288 bytes retained and
// 262144 transient. The transient part is the largest over the codebooks, not their sum, so the
// quote assumes that one is converted at a time.
std::expected<MimoComponentQuote, std::string> quote_host_rvq(const ggml_runtime::GgufTensorIndex& index, const MimoAudioTokenizerConfig& c) {
    // Summed in 128 bits, so that the test at the end can compare the total with UINT64_MAX before
    // it is narrowed.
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
        // Accepted types are F16, F32 and the quantised ones. The upper bound on the type number
        // is tested before the cast, since the ggml calls look the type up.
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

// The 8 and 4 stand beside each list header for the vocabulary size and zero-embedding index that
// the build measures per table. Vocabularies of 1024 and 128 with embedding length 64 hold 1152 *
// 64 = 73728 values, or 294912 bytes, plus two such records.
std::uint64_t speech_table_bytes(const MimoInputLocalConfig& local, std::span<const std::uint32_t> vocabulary_sizes) {
    std::uint64_t values = 0;
    for (std::uint32_t size : vocabulary_sizes) values += std::uint64_t{size} * local.embedding_length;
    return vocabulary_sizes.size() * (kListHeader + 8 + 4) + values * 4;
}

// Capacity is counted instead of size, because it is the allocated room that occupies memory.
std::uint64_t measured_tables(const std::vector<std::vector<float>>& tables) {
    std::uint64_t bytes = tables.capacity() * kListHeader;
    for (const auto& t : tables) bytes += t.capacity() * 4;
    return bytes;
}

}  // namespace

// Treats the parts as built one after another, each reaching its peak on top of what the earlier
// ones keep. Peak and retained of 10/4 followed by 8/6 give max(10, 4 + 8) = 12 and 4 + 6 = 10; in
// the opposite order the peak would be 6 + 10 = 16. The list must therefore follow the build
// order. An empty list gives zeros.
std::expected<MimoComponentQuote, XE> combine_mimo_component_quotes(std::span<const MimoComponentQuote> components) {
    std::uint64_t kept = 0, peak = 0;
    FirstFailure<XE> sum;
    for (const MimoComponentQuote& c : components) {
        sum.refuse_if(c.peak < c.retained, [&] { return prepared(fmt::format("mimo component retained bytes {} exceed peak {}", c.retained, c.peak)); });
        std::uint64_t candidate = 0;
        sum.refuse_if(__builtin_add_overflow(kept, c.peak, &candidate), [] { return prepared("mimo construction peak quote overflowed"); });
        peak = std::max(peak, candidate);
        sum.refuse_if(__builtin_add_overflow(kept, c.retained, &kept), [] { return prepared("mimo retained quote overflowed"); });
    }
    return std::move(sum).result(MimoComponentQuote{peak, kept});
}

std::expected<std::uint64_t, XE> sum_mimo_measured_retained_bytes(std::span<const std::uint64_t> counts) {
    std::uint64_t sum = 0;
    for (std::uint64_t c : counts) {
        if (__builtin_add_overflow(sum, c, &sum)) return std::unexpected(prepared("mimo prepared measured retained bytes overflowed"));
    }
    return sum;
}

std::expected<MimoComponentQuote, XE> quote_mimo_prepared_runtime(const ggml_runtime::RuntimeSource& source, bool device_resident) {
    FirstFailure<XE> run;
    auto metadata = run.value([&] { return ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits); },
                              pack_unreadable);
    auto llm = run.value([&] { return read_mimo_llm_config(*metadata); }, metadata_failed);
    auto local = run.value([&] { return read_mimo_input_local_config(*metadata); }, metadata_failed);
    auto tok = run.value([&] { return read_mimo_audio_tokenizer_config(*metadata); }, metadata_failed);
    auto mel = run.value([&] { return read_mimo_mel_config(*metadata); }, metadata_failed);
    auto reader = run.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); },
                            [&](const auto& e) { return XE{XK::RuntimeOwnership, e.to_string(), "prepared-runtime-quote"}; });
    if (!run) return std::move(run).failure();
    const auto vocabulary = mimo_speech_vocabulary_sizes(*tok);
    run.refuse_if(!vocabulary, [] { return prepared("mimo speech vocabulary size overflowed"); });
    std::vector<MimoComponentQuote> parts;
    // For parts quoted without a transient share, whose peak equals what they retain.
    auto single = [&](std::uint64_t bytes) { parts.push_back({bytes, bytes}); };
    if (auto bytes = run.value([&] { return quote_mimo_tokenizer(*metadata); }, prepared)) single(*bytes);
    if (auto bytes = run.value([&] { return quote_mimo_mel_plan(mel_plan(*mel)); }, prepared)) single(*bytes);
    single(tok->block_count * kAudiotokHandles + tok->codebook_sizes.size() * 4);
    // Counted in any case: whether the audio tokenizer brings its own codebooks shows only once it
    // is built, so the quote may exceed what is loaded.
    if (auto rvq = run.value([&] { return quote_host_rvq(*reader->index, *tok); }, prepared)) parts.push_back(*rvq);
    if (!run) return std::move(run).failure();
    single(device_resident ? 0 : speech_table_bytes(*local, *vocabulary));
    single(local->block_count * kInputLocalHandles + (device_resident ? local->channels * kDeviceTableHandle : 0));
    const auto& binding = qwen_decoder::kMimoAsrDecoderBinding;
    auto contract = run.value(
        [&] { return qwen_decoder::build_qwen_decoder_contract(mimo_backbone_geometry(*llm), binding.layer_names, binding.tail_names, binding.family); },
        [&](const std::string& e) { return prepared(std::string(binding.contract_failure) + e); });
    auto backbone = run.value([&] { return qwen_decoder::quote_qwen_decoder_runtime(*reader->index, *contract, qwen_decoder::qwen3_llm_logits_ggml_enabled()); },
                              prepared);
    if (!run) return std::move(run).failure();
    parts.push_back({backbone->peak, backbone->retained});
    return combine_mimo_component_quotes(parts);
}

// The steps run on one FirstFailure without returning in between, and the failure is handed back
// just before measuring. A step added here must therefore cope with an earlier one having failed,
// either by going through run or by testing it before touching a pointer.
std::expected<MimoBuiltRuntime, XE> build_mimo_prepared_runtime(const ggml_runtime::RuntimeSource& source, bool device_resident) {
    FirstFailure<XE> run;
    auto metadata = run.value([&] { return ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits); },
                              pack_unreadable);
    if (!run) return std::move(run).failure();
    auto rt = std::make_unique<MimoPreparedRuntime>();
    auto read = [&](auto reader, auto& field) { field = run.take([&] { return reader(*metadata); }, metadata_failed); };
    MimoSpecialTokenIds special;
    read(read_mimo_llm_config, rt->llm);
    read(read_mimo_input_local_config, rt->local);
    read(read_mimo_audio_tokenizer_config, rt->tok);
    read(read_mimo_mel_config, rt->mel);
    read(read_mimo_special_token_ids, special);
    rt->tokenizer = run.take([&] { return build_mimo_tokenizer(*metadata, special); }, failed_as<XE>(XK::Tokenizer));
    auto reader = run.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); },
                            [&](const auto& e) { return XE{XK::AudioTokenizer, e.to_string()}; });
    rt->mel_frontend = run.take([&] { return load_mimo_mel_tensors(*reader, mel_plan(rt->mel)); }, failed_as<XE>(XK::MelFrontend));
    rt->audio_tokenizer = run.value([&] { return build_mimo_audiotok_runtime(source, rt->tok, device_resident); }, failed_as<XE>(XK::AudioTokenizer))
                              .value_or(nullptr);
    // An audio tokenizer kept on the host by its scope quantises nothing itself.
    if (run && !rt->audio_tokenizer->codebooks) {
        rt->codebooks = run.value([&] { return load_mimo_rvq_codebooks(*reader, rt->tok); }, failed_as<XE>(XK::RvqEncode));
    }
    run.refuse_if(run && !mimo_speech_vocabulary_sizes(rt->tok), [] { return XE{XK::MetadataContract, "speech vocabulary size overflowed"}; });
    // Loaded for host runtimes alone; run_mimo_asr_job takes the presence of these tables as the
    // sign to sum the embeddings itself.
    if (!device_resident) {
        rt->speech_tables = run.value([&] { return load_mimo_speech_embedding_tables(*reader, rt->local, rt->tok); }, failed_as<XE>(XK::InputLocal));
    }
    rt->input_local = run.value([&] { return build_mimo_input_local_runtime(source, rt->local, device_resident); }, failed_as<XE>(XK::InputLocal)).value_or(nullptr);
    const auto backend = device_resident ? qwen_decoder::BackendClass::Gpu : qwen_decoder::BackendClass::Cpu;
    if (auto backbone = run.value([&] { return load_mimo_backbone(source, rt->llm, backend); }, failed_as<XE>(XK::BackboneDecoder))) {
        rt->backbone = std::make_unique<MimoBackbone>(std::move(*backbone));
    }
    auto mel_bytes = run.value([&] { return quote_mimo_mel_tensors(rt->mel_frontend); }, prepared);
    // Everything below dereferences the parts directly, so no failure may get past this point.
    if (!run) return std::move(run).failure();
    const MimoPreparedRuntime& r = *rt;
    std::uint64_t books = 0, tables = 0;
    if (r.codebooks) books = measured_tables(r.codebooks->codebooks) + r.codebooks->sizes.capacity() * 8;
    if (r.speech_tables) {
        tables = measured_tables(r.speech_tables->tables) + r.speech_tables->vocabulary_sizes.capacity() * 8 + r.speech_tables->zero_embedding_indices.capacity() * 4;
    }
    // Optional parts that were not loaded enter as 0. The total may come out below or above the
    // quote, and build_owner goes on with the larger of the two.
    const std::uint64_t counts[] = {
        r.audio_tokenizer->layers.capacity() * kAudiotokHandles + r.tok.codebook_sizes.capacity() * 4,
        r.input_local->layers.capacity() * kInputLocalHandles + r.input_local->device_tables.capacity() * kDeviceTableHandle,
        r.backbone->decoder.layers.capacity() * 280 + (r.backbone->decoder.logits_head.norm.capacity() + r.backbone->decoder.logits_head.output.capacity()) * 4,
        decoding::measure_gguf_bpe_tokenizer_bytes(r.tokenizer.bpe), books, tables, *mel_bytes};
    // The runtime is moved into the result only once the sum is known to fit; on overflow it is
    // destroyed on return.
    return transform_value(sum_mimo_measured_retained_bytes(counts), [&](std::uint64_t measured) { return MimoBuiltRuntime{std::move(rt), measured}; });
}

}  // namespace vestral::models::mimo_asr
