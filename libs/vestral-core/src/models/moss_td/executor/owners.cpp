/*
 * Quotes and builds the owners that the executor's pools hand out. A quote works out the host
 * bytes an owner will keep and carries the pack, prepared runtime and runner options; the matching
 * build function then creates the state under that quote's admission and reports what it really
 * retains. The unified owner is put together from the same two state builders as the separate
 * ones, under one admission. The byte formulas in the quotes and the measurements in the state
 * builders describe the same data and must change together.
 */
#include "models/moss_td/executor/owners.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "decoding/token_embedding_matrix.h"
#include "execution/native_execution_scope.h"
#include "models/moss_td/decoder/llm_decoder.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::moss_td {

namespace {

// Describes a host admission failure of the `kind` owner.
auto ownership_failure(std::string_view kind) {
    // The returned function keeps only a view of `kind`, so the text must outlive it; the callers
    // here pass string literals.
    return [kind](const host_memory::StageFailure& f) { return fmt::format("moss-transcribe-diarize {} runtime ownership failed: {}: {}", kind, f.stage, f.detail); };
}

std::expected<MossTdOwnerQuote, std::string> owner_quote(std::string_view kind, std::string_view resource, std::uint64_t bytes, registry::PackHandle pack,
                                                         std::shared_ptr<const MossTdPreparedRuntime> prepared, const ggml_runtime::GraphRunnerOptions& options) {
    // The content id in the name sets packs apart, and it has to be read before the pack is moved
    // into the quote below.
    auto host = host_memory::new_host_state_quote(fmt::format("{}:{}", resource, ggml_runtime::runtime_source_content_id(pack.source)), bytes, bytes);
    return transform_value(transform_error(std::move(host), ownership_failure(kind)), [&](host_memory::HostStateQuote quote) {
        return MossTdOwnerQuote{std::move(quote), bytes, std::move(pack), std::move(prepared), options};
    });
}

// Builds the owner's state under its quote's host admission; `measure` reads what it retains.
template <class Owner, class Build>
std::expected<Owner, std::string> admitted_owner(std::string_view kind, const MossTdOwnerQuote& quote, Build build) {
    auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Owner>, std::string> {
        // When the build fails, `built` is only a placeholder, and result returns the failure in
        // its place.
        FirstFailure<std::string> run;
        Owner built = run.take(build);
        // Read before the next line moves the owner away.
        const std::uint64_t retained = built.retained_host_bytes;
        return std::move(run).result(host_memory::MeasuredHostState<Owner>{std::move(built), retained, retained});
    };
    execution::ProvisionalCohortGuard cohort;
    auto admitted = host_memory::admit_measured_host_state(quote.host_state, build_measure, ownership_failure(kind), host_memory::HostAdmissionClock::system());
    return transform_value(std::move(admitted), [](auto done) {
        Owner owner = std::move(done.state);
        // The admission moves into the owner, so it is held for as long as the owner itself
        // exists.
        owner.admission = std::move(done.admission);
        return owner;
    });
}

// Counts capacity, not size, since that is what the vector has allocated: room for 1,024 floats is
// 4,096 bytes even if fewer are in use.
template <class T>
std::uint64_t capacity_bytes(const std::vector<T>& v) { return v.capacity() * sizeof(T); }

}  // namespace

// Both option sets go into the key in a fixed order, so two unified owners that differ only in
// their decoder options get different keys.
void feed_extras(execution::KeyStream& stream, const MossTdStageOptions& options) {
    pools::feed_runner_options(stream, options.stage);
    pools::feed_runner_options(stream, options.decoder);
}

std::expected<MossTdOwnerQuote, std::string> quote_moss_td_encoder_owner(registry::PackHandle pack, std::shared_ptr<const MossTdPreparedRuntime> prepared,
                                                                        const ggml_runtime::GraphRunnerOptions& options) {
    const std::uint64_t in = prepared->metadata.adaptor.input_dim, d = prepared->metadata.llm.d_model;
    // Off the CPU the adaptor runs as a graph over the loaded weights.
    if (options.backend_kind != ggml_runtime::GraphBackendKind::Cpu) return owner_quote("encoder", "moss-td-cpu-adaptor", 0, std::move(pack), std::move(prepared), options);
    // One in x d matrix, one d x d matrix and four vectors of d (two biases, the norm's weight and
    // bias), at 4 bytes a float. With in = 4096 and d = 1024 that is 5,246,976 values, or
    // 20,987,904 bytes. The 128-bit arithmetic lets a total past UINT64_MAX reach the check below
    // and not wrap at 64 bits.
    unsigned __int128 bytes = (static_cast<unsigned __int128>(in) * d + static_cast<unsigned __int128>(d) * d + 4 * static_cast<unsigned __int128>(d)) * 4;
    if (bytes > UINT64_MAX) return std::unexpected(std::string("moss-transcribe-diarize encoder failed: CPU adaptor byte count overflowed"));
    return owner_quote("encoder", "moss-td-cpu-adaptor", static_cast<std::uint64_t>(bytes), std::move(pack), std::move(prepared), options);
}

std::expected<MossTdOwnerQuote, std::string> quote_moss_td_decoder_owner(registry::PackHandle pack, std::shared_ptr<const MossTdPreparedRuntime> prepared,
                                                                        const ggml_runtime::GraphRunnerOptions& options) {
    std::uint64_t bytes = 0;
    // The quote covers the table of per-layer weight structs, the same thing decoder_state
    // measures once the decoder is loaded. The layer count comes from the pack, so the product is
    // checked for overflow.
    if (__builtin_mul_overflow(prepared->metadata.llm.n_layers, sizeof(nn::LlmDecoderLayerWeights), &bytes)) {
        return std::unexpected(std::string("moss-transcribe-diarize decoder runtime ownership failed: decoder layer table byte count overflowed"));
    }
    return owner_quote("decoder", "moss-td-decoder-runtime", bytes, std::move(pack), std::move(prepared), options);
}

std::expected<MossTdOwnerQuote, std::string> quote_moss_td_unified_owner(registry::PackHandle pack, std::shared_ptr<const MossTdPreparedRuntime> prepared,
                                                                        const ggml_runtime::GraphRunnerOptions& encoder,
                                                                        const ggml_runtime::GraphRunnerOptions& decoder) {
    // Direct GPU stages are what makes the byte count below right: off the CPU the encoder quotes
    // no host bytes for its adaptor, so the decoder's figure is the total for both.
    auto direct = [](const ggml_runtime::GraphRunnerOptions& o) { return o.backend_kind == ggml_runtime::GraphBackendKind::Gpu && !o.use_scheduler; };
    if (!direct(encoder) || !direct(decoder)) {
        return std::unexpected(std::string("moss-transcribe-diarize unified-runtime runtime ownership failed: MOSS unified runtime quote requires direct GPU stages"));
    }
    // The decoder quote serves only for its byte count and overflow check. Its pack and prepared
    // runtime are moved on into the unified quote, which has its own resource name.
    return and_then(quote_moss_td_decoder_owner(std::move(pack), std::move(prepared), encoder), [&](MossTdOwnerQuote quote) {
        auto host = owner_quote("unified-runtime", "moss-td-unified-runtime", quote.retained_bytes, std::move(quote.pack), std::move(quote.prepared), encoder);
        // `options` holds the encoder's set and `decoder_options` the decoder's;
        // build_moss_td_unified_owner relies on this split.
        if (host) host->decoder_options = decoder;
        return host;
    });
}

namespace {

// Takes the options apart from the quote, as the unified build does for each half.
std::expected<MossTdEncoderOwner, std::string> encoder_state(const MossTdOwnerQuote& quote, const ggml_runtime::GraphRunnerOptions& options) {
    auto runtime = transform_error(build_moss_td_encoder_runtime(quote.prepared->metadata, quote.pack.source, options),
                                   [](const MossTdEncoderError& e) { return fmt::format("moss-transcribe-diarize encoder failed: {}", e.to_string()); });
    return transform_value(std::move(runtime), [](std::unique_ptr<MossTdEncoderRuntime> built) {
        const MossTdAdaptorWeights& a = built->adaptor;
        // Off the CPU these host vectors are left empty, so the sum is 0, in line with the quote.
        const std::uint64_t retained = capacity_bytes(a.linear1) + capacity_bytes(a.bias1) + capacity_bytes(a.linear2) + capacity_bytes(a.bias2) +
                                       capacity_bytes(a.norm_w) + capacity_bytes(a.norm_b);
        return MossTdEncoderOwner{{}, std::move(built), retained};
    });
}

std::expected<MossTdDecoderOwner, std::string> decoder_state(const MossTdOwnerQuote& quote, const ggml_runtime::GraphRunnerOptions& options) {
    const MossTdLlmMetadata& llm = quote.prepared->metadata.llm;
    FirstFailure<std::string> run;
    MossTdDecoderOwner owner;
    run.put(owner.decoder, [&] { return load_moss_td_decoder(quote.pack.source, llm, options); });
    // A reader of its own for the embedding table, needed only while this function runs.
    std::optional<ggml_runtime::GgufTensorReader> reader;
    run.put(reader, [&] { return ggml_runtime::open_gguf_tensor_reader(quote.pack.source); }, prefixed("moss prepared tensor reader failed: "));
    owner.embedding = run.take([&] { return decoding::load_token_embedding_matrix(*reader, kMossTdDecoderTail.token_embd, llm.d_model, llm.vocab_size); },
                               prefixed("moss prepared token embedding failed: "));
    // Guarded because the decoder pointer may be null after a failed step.
    if (run) owner.retained_host_bytes = owner.decoder->layers.size() * sizeof(nn::LlmDecoderLayerWeights);
    return std::move(run).result(std::move(owner));
}

}  // namespace

std::expected<MossTdEncoderOwner, std::string> build_moss_td_encoder_owner(MossTdOwnerQuote quote) {
    // The lambda refers to `quote`, which this function owns by value, so it stays valid for the
    // whole admitted build.
    return admitted_owner<MossTdEncoderOwner>("encoder", quote, [&] { return encoder_state(quote, quote.options); });
}

std::expected<MossTdDecoderOwner, std::string> build_moss_td_decoder_owner(MossTdOwnerQuote quote) {
    return admitted_owner<MossTdDecoderOwner>("decoder", quote, [&] { return decoder_state(quote, quote.options); });
}

std::expected<MossTdUnifiedOwner, std::string> build_moss_td_unified_owner(MossTdOwnerQuote quote) {
    return admitted_owner<MossTdUnifiedOwner>("unified-runtime", quote, [&]() -> std::expected<MossTdUnifiedOwner, std::string> {
        FirstFailure<std::string> run;
        // Calls the state builders directly and not the public build functions, which would each
        // ask for an admission of their own; the host memory of both halves is admitted once, as
        // their sum.
        auto encoder = run.take([&] { return encoder_state(quote, quote.options); });
        auto decoder = run.take([&] { return decoder_state(quote, quote.decoder_options); });
        const std::uint64_t retained = encoder.retained_host_bytes + decoder.retained_host_bytes;
        return std::move(run).result(MossTdUnifiedOwner{{}, std::move(encoder), std::move(decoder), retained});
    });
}

}  // namespace vestral::models::moss_td
