/*
 * Loads a pack into a ready runtime, and separately quotes the bytes kept for its tokenizer and
 * logits head without building the models. Both paths start from read_records, which parses the
 * metadata once and stops at the first bad record. The build then makes the encoder, adaptor,
 * decoder and token embedding in turn from the same source, and a failure returns text that names
 * the stage.
 */
#include "models/funasr_nano/runtime/prepared_runtime.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "models/qwen_decoder/family_loader.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::funasr_nano {

namespace {

using ggml_runtime::GraphBackendKind;

std::unexpected<std::string> build_failed(std::string_view kind, std::string text) { return std::unexpected(fmt::format("funasr-nano {} failed: {}", kind, text)); }

// What both entry points need from the metadata; the parsed metadata itself is dropped when
// read_records returns.
struct Records {
    FunasrNanoEncoderMetadata encoder;
    FunasrNanoAdaptorMetadata adaptor;
    FunasrNanoLlmMetadata llm;
    FunasrNanoPackTokenizer tokenizer;
};

// The order decides which error is reported when several records are bad: encoder, adaptor,
// language model, then tokenizer.
std::expected<Records, std::string> read_records(const ggml_runtime::RuntimeSource& source) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return build_failed("runtime metadata contract", metadata.error().message);
    auto encoder = read_funasr_nano_encoder_metadata(*metadata);
    if (!encoder) return build_failed("runtime metadata contract", encoder.error().to_string());
    auto adaptor = read_funasr_nano_adaptor_metadata(*metadata);
    if (!adaptor) return build_failed("runtime metadata contract", adaptor.error().to_string());
    auto llm = read_funasr_nano_llm_metadata(*metadata);
    if (!llm) return build_failed("runtime metadata contract", llm.error().to_string());
    auto tokenizer = load_funasr_nano_pack_tokenizer(*metadata);
    if (!tokenizer) return build_failed("tokenizer materialization", std::move(tokenizer.error()));
    return Records{*encoder, *adaptor, *llm, std::move(*tokenizer)};
}

}  // namespace

std::expected<FunasrNanoRuntime, std::string> build_funasr_nano_runtime(const ggml_runtime::RuntimeSource& source, bool accelerated) {
    auto records = read_records(source);
    if (!records) return std::unexpected(std::move(records.error()));
    // Goes to the encoder and adaptor loads; the decoder load below is given no placement.
    const GraphBackendKind placement = accelerated ? GraphBackendKind::Gpu : GraphBackendKind::Cpu;
    auto encoder = build_funasr_nano_encoder_runtime(source, records->encoder, placement);
    if (!encoder) return build_failed("encoder", encoder.error().to_string());
    auto adapter = funasr_adaptor_weights(source, records->adaptor, placement);
    if (!adapter) return build_failed("adapter", adapter.error().to_string());
    auto decoder = qwen_decoder::load_qwen_llm_decoder_runtime(source, records->llm.decoder_geometry(), qwen_decoder::kFunAsrNanoDecoderBinding, {});
    if (!decoder) return build_failed("decoder", decoder.error().to_string());
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return build_failed("decoder", reader.error().to_string());
    // The table is d_model wide with one row per vocabulary entry, and its failures are reported
    // under the decoder.
    auto embedding = decoding::map_token_embedding(*reader, "token_embd.weight", records->llm.d_model, records->llm.vocab_size);
    if (!embedding) return build_failed("decoder", fmt::format("token-embedding gather failed: {}", embedding.error().to_string()));
    // The three metadata records are copied but the tokenizer is moved, so records->tokenizer must
    // not be read after this line. The decoder slot starts empty and is filled next.
    FunasrNanoRuntime rt{records->encoder, records->adaptor, records->llm, std::move(records->tokenizer), std::move(*encoder), std::move(*adapter),
                         std::nullopt, std::move(*embedding)};
    rt.decoder.emplace(std::move(*decoder));
    return rt;
}

std::expected<std::uint64_t, std::string> quote_funasr_nano_runtime(const ggml_runtime::RuntimeSource& source) {
    auto records = read_records(source);
    if (!records) return std::unexpected(std::move(records.error()));
    auto tokenizer = decoding::measure_gguf_bpe_tokenizer_bytes(records->tokenizer.tokenizer, kFunasrNanoTokenizerLabel);
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
    // The decoder's host logits head: its final norm and output matrix in f32.
    const FunasrNanoLlmMetadata& l = records->llm;
    // One row of d_model values per token plus one row for the norm, at 4 bytes a value. A
    // vocab_size of 151936 and a d_model of 1024 give 151937 × 1024 × 4 = 622333952 bytes. The
    // multiplication is done in 128 bits so that a large product does not wrap before the range
    // check.
    const unsigned __int128 head = static_cast<unsigned __int128>(l.vocab_size + 1) * l.d_model * 4;
    const unsigned __int128 total = head + *tokenizer;
    // Has to precede the cast, which would silently drop the high bits.
    if (total > std::numeric_limits<std::uint64_t>::max()) return std::unexpected(std::string("funasr-nano quoted runtime retained bytes overflowed"));
    return static_cast<std::uint64_t>(total);
}

}  // namespace vestral::models::funasr_nano
