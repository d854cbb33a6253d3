/*
 * Builds the complete runtime an owner keeps, and quotes the host memory that takes, each after
 * parsing the pack's records. Both are chains over one FirstFailure: a step uses what earlier
 * steps produced and is skipped once one has failed, so the first failing stage supplies the error
 * text. The build makes the tokenizer, the embedding, the audio encoder and the decoder session in
 * that order. The quote follows the same order to find the peak, so a part added to the build, or
 * moved within it, needs the same change in the quote.
 */
#include "models/granite_speech/executor/prepared_runtime.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/granite_speech/decoder/session_runner.h"
#include "models/granite_speech/executor/request.h"
#include "models/granite_speech/import/pack_metadata.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::granite_speech {

namespace {

// The mapping, the device lookup and the byte quote all use this one name, so they refer to the
// same tensor.
constexpr std::string_view kGraniteEmbeddingName = "language_model.model.embed_tokens.weight";

// The raw metadata stays beside the typed records because the tokenizer is loaded and quoted from
// it after the parse.
struct GranitePackRecords {
    ggml_runtime::GgufMetadata metadata;
    GraniteSpeechEncoderMetadata encoder;
    GraniteSpeechProjectorMetadata projector;
    GraniteSpeechDecoderMetadata decoder;
};

// Describes a failure of the runtime's ownership quote.
std::string ownership_failure(const std::string& text) { return fmt::format("granite-speech prepared-runtime-quote runtime ownership failed: {}", text); }
// The same for a failure of the runtime's own sums.
std::string prepared_failure(std::string_view text) { return fmt::format("granite-speech prepared-runtime runtime ownership failed: {}", text); }

// Parses the pack's header within the runtime limits, then reads the three typed records from that
// one parse. Every failure here is reported under the metadata contract stage, whichever record
// caused it.
std::expected<GranitePackRecords, std::string> read_granite_records(const ggml_runtime::RuntimeSource& source) {
    const auto contract = [](const GraniteSpeechPackError& e) { return granite_stage_failure("metadata contract", fmt_granite_pack_error(e)); };
    FirstFailure<std::string> read;
    auto metadata = read.value([&] { return ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits); },
                               [](const auto& e) { return granite_stage_failure("metadata contract", e.message); });
    auto encoder = read.value([&] { return read_granite_encoder_metadata(*metadata); }, contract);
    auto projector = read.value([&] { return read_granite_speech_metadata(*metadata); }, contract);
    auto decoder = read.value([&] { return read_granite_decoder_metadata(*metadata); }, contract);
    // The metadata is moved out last, after the three readers have used it. The function passed in
    // runs on success alone, so each optional holds a value when it is dereferenced.
    return std::move(read).result([&] { return GranitePackRecords{std::move(*metadata), *encoder, *projector, *decoder}; });
}

}  // namespace

std::expected<GraniteSpeechPreparedRuntime, std::string> build_granite_speech_runtime(const ggml_runtime::RuntimeSource& source, bool accelerated) {
    const auto placement = accelerated ? ggml_runtime::GraphBackendKind::Gpu : ggml_runtime::GraphBackendKind::Cpu;
    FirstFailure<std::string> built;
    auto records = built.value([&] { return read_granite_records(source); });
    auto tokenizer = built.value([&] { return load_granite_tokenizer(records->metadata); }, at_stage("tokenizer"));
    auto reader = built.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); },
                              [&](const auto& e) { return granite_stage_failure("decode", e.to_string()); });
    // The pack's own hidden and vocabulary sizes are passed along as the shape expected of the
    // tensor. This embedding is made for both placements, even when the device gets its own lookup
    // below.
    auto embedding = built.value(
        [&] { return decoding::map_token_embedding(*reader, kGraniteEmbeddingName, records->decoder.hidden_size, records->decoder.vocab_size); },
        at_stage("decode"));
    auto audio = built.value([&] { return build_granite_speech_audio_encoder(source, records->encoder, records->projector, placement); }, granite_audio_failure);
    // On a device the decoder keeps its cache resident and looks its tokens up there; the logits still
    // come back to the greedy driver.
    std::optional<GraniteEmbeddingDescriptor> device_embedding;
    // This line is not a step of the chain and runs after a failure too, so it has to test records
    // itself before reading the sizes.
    if (accelerated && records) device_embedding = GraniteEmbeddingDescriptor{std::string(kGraniteEmbeddingName), records->decoder.hidden_size, records->decoder.vocab_size};
    // On the CPU the descriptor stays empty and the last flag is false, so the session has no
    // token lookup of its own there.
    auto session = built.value(
        [&] { return init_granite_session_runner(records->decoder, source, device_embedding, placement, false, accelerated); },
        at_stage("decode"));
    // The struct is filled by position, so this order has to follow its field declarations.
    return std::move(built).result([&] {
        return GraniteSpeechPreparedRuntime{records->decoder, std::move(*tokenizer), std::move(*embedding), std::move(*audio), std::move(*session)};
    });
}

// Adds the parts one at a time and tests each addition, so a total past 64 bits is an error and
// not a small wrapped number. Parts of 10, 2, 1, 3 and 4 bytes give 20.
std::expected<std::uint64_t, std::string> quote_granite_prepared_retained(std::uint64_t tokenizer, std::uint64_t embedding, std::uint64_t encoder,
                                                                          std::uint64_t projector, std::uint64_t decoder_handles) {
    std::uint64_t total = 0;
    for (std::uint64_t part : {tokenizer, embedding, encoder, projector, decoder_handles}) {
        if (__builtin_add_overflow(total, part, &total)) return std::unexpected(prepared_failure("granite prepared retained quote overflowed"));
    }
    return total;
}

// Takes no placement, so one figure stands for both CPU and device builds. No runtime is built:
// the sizes come from the records and the tensor index.
std::expected<host_memory::HostStateQuote, std::string> quote_granite_speech_runtime(const ggml_runtime::RuntimeSource& source) {
    FirstFailure<std::string> quote;
    auto records = quote.value([&] { return read_granite_records(source); });
    const std::uint64_t tokenizer = quote.then([&] { return quote_granite_tokenizer(records->metadata); }, at_stage("tokenizer"));
    auto reader = quote.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); },
                              [](const auto& e) { return granite_stage_failure("decode", e.to_string()); });
    const auto embedding = quote.then(
        [&] { return decoding::quote_owned_tensor_bytes(*reader->index, kGraniteEmbeddingName, records->decoder.hidden_size, records->decoder.vocab_size); },
        [](const std::string& e) { return granite_stage_failure("decode", e); });
    const auto encoder = quote.then([&] { return quote_granite_encoder_handles(records->encoder); }, ownership_failure);
    // The pair is unpacked by position, the construction peak first and the retained bytes second;
    // swapping them would still compile.
    const auto [projector_peak, projector] = quote.then([&] { return quote_granite_projector_query(records->projector); }, ownership_failure);
    const std::uint64_t handles = quote.then([&] { return quote_granite_decoder_handles(records->decoder.num_hidden_layers); }, ownership_failure);
    const std::uint64_t retained =
        quote.then([&] { return quote_granite_prepared_retained(tokenizer, embedding.retained, encoder.retained_handle_bytes, projector, handles); });
    // Each part is built while the ones before it are kept.
    std::uint64_t embedding_stage = 0, encoder_stage = 0, projector_stage = 0;
    // The tokenizer has no stage of its own. Its bytes are counted in each stage because it is
    // built first and kept throughout.
    quote.require(!__builtin_add_overflow(tokenizer, embedding.peak, &embedding_stage), prepared_failure("granite embedding construction quote overflowed"));
    quote.require(!__builtin_add_overflow(tokenizer, embedding.retained, &encoder_stage) &&
                      !__builtin_add_overflow(encoder_stage, encoder.construction_peak_bytes, &encoder_stage),
                  prepared_failure("granite encoder construction quote overflowed"));
    // By now the encoder's construction buffers are gone, so its retained handles are added here
    // in place of its peak.
    quote.require(!__builtin_add_overflow(tokenizer, embedding.retained, &projector_stage) &&
                      !__builtin_add_overflow(projector_stage, encoder.retained_handle_bytes, &projector_stage) &&
                      !__builtin_add_overflow(projector_stage, projector_peak, &projector_stage),
                  prepared_failure("granite projector construction quote overflowed"));
    // The sums above are worked out even after a failed step and may then mean nothing, so the
    // chain is tested before they are used.
    if (!quote) return std::move(quote).failure();
    // Take a tokenizer of 10, an embedding of peak 8 and retained 2, an encoder of 30 and 1, a
    // projector of 6 and 3, and handles of 4. The stages are 18, 42 and 19, retained is 20, and
    // the peak is 42. Retained takes part because the decoder's handles belong to no stage: with
    // handles of 40 it would be 56, above every stage.
    const std::uint64_t peak = std::max({embedding_stage, encoder_stage, projector_stage, retained});
    // The content id in the name ties the quote to the pack's contents.
    return transform_error(host_memory::new_host_state_quote("granite-speech-runtime:" + ggml_runtime::runtime_source_content_id(source), peak, retained),
                           [](const ggml_runtime::StageFailure& e) { return prepared_failure(e.stage + ": " + e.detail); });
}

}  // namespace vestral::models::granite_speech
