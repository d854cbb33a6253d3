/*
 * Builds the host model of a pack and accounts for its memory, before and after the build. The
 * quote walks the tensor index and charges names, dims and the values of host-owned tensors; the
 * build then reads hyperparameters, checks the contract, opens a reader and loads tokenizer, front
 * end, encoder and decoder in that order. Afterwards the retained bytes of the real parts are
 * summed. The ownership predicate links quote and build: it must name the tensors whose values the
 * weights really keep on the host.
 */
#include "models/cohere/prepared_runtime.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "models/cohere/switches.h"
#include "models/cohere/tensor_contract.h"
#include "packs/tensor_reader_open.h"
#include "registry/prepared_runtime_quote.h"

namespace vestral::models::cohere {
namespace {

using RuntimeKind = CoherePreparedRuntimeError::Kind;

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
    for (auto e : endings) {
        if (name.ends_with(e)) return true;
    }
    return false;
}

}  // namespace

// The switch is read once here, so a clock stays on or off for its whole life, and start_ is left
// unused when off.
CohereStageClock::CohereStageClock(const char* kind) : kind_(kind), on_(cohere_switch_present(kCohereDebugTimings)) {
    if (on_) start_ = std::chrono::steady_clock::now();
}

// Each line covers the time since the previous call, or since construction for the first. With
// calls at 5 ms and 12 ms after construction, the lines report 5.00 and 7.00. The new start is the
// time taken before printing, so the cost of writing a line counts toward the next stage.
void CohereStageClock::done(const char* stage, const std::string& detail) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - start_).count();
    std::fputs(fmt::format("vestral cohere {}: stage={} elapsed_ms={:.2f}{}{}\n", kind_, stage, ms, detail.empty() ? "" : " ", detail).c_str(), stderr);
    start_ = now;
}

std::string CoherePreparedRuntimeError::to_string() const {
    switch (kind) {
        case RuntimeKind::ContractCheck: return fmt::format("cohere-transcribe runtime contract check failed: {}", message);
        case RuntimeKind::TensorReader: return fmt::format("cohere-transcribe runtime tensor reader build failed: {}", message);
        case RuntimeKind::Tokenizer: return fmt::format("cohere-transcribe tokenizer materialization failed: {}", message);
        case RuntimeKind::FrontendPlan: return fmt::format("cohere-transcribe frontend plan build failed: {}", message);
        case RuntimeKind::EncoderWeights: return fmt::format("cohere-transcribe encoder weight build failed: {}", message);
        case RuntimeKind::DecoderWeights: return fmt::format("cohere-transcribe decoder weight build failed: {}", message);
    }
    // Reached only for a value outside the enum, as every named kind returns above.
    return {};
}

// The steps share one failure holder, and later lambdas dereference earlier results such as *h and
// *reader. That is sound only because a step is skipped once an earlier one has failed, so keep
// those dereferences inside the lambdas. The first failure is the one returned, tagged with the
// kind of its step.
std::expected<CoherePreparedRuntime, CoherePreparedRuntimeError> build_cohere_prepared_runtime(const CoherePackSource& pack) {
    FirstFailure<CoherePreparedRuntimeError> built;
    const auto as = [](RuntimeKind kind) { return [kind](const auto& e) { return CoherePreparedRuntimeError{kind, e.to_string()}; }; };
    const auto h = built.value([&] { return read_cohere_hyperparameters(pack.metadata); }, as(RuntimeKind::ContractCheck));
    built.take([&] { return check_cohere_tensor_contract(*pack.index, *h); }, as(RuntimeKind::ContractCheck));
    // The reader's error is wrapped in an open error first, so that its message carries the pack's
    // path.
    const auto reader = built.value([&] { return ggml_runtime::new_gguf_tensor_reader(pack.source, pack.metadata, pack.index); }, [&](const auto& e) {
        return CoherePreparedRuntimeError{RuntimeKind::TensorReader, ggml_runtime::TensorReaderOpenError{pack.source.path_text(), e.to_string()}.to_string()};
    });

    // Started after the contract check and reader, so their time is not charged to the tokenizer
    // stage.
    CohereStageClock clock("prepared-runtime");
    auto tokenizer = built.value([&] { return load_cohere_tokenizer(pack.metadata); }, as(RuntimeKind::Tokenizer));
    if (built) clock.done("tokenizer");

    auto frontend = built.value([&] { return load_cohere_frontend_tensors(*reader, {h->n_mels, h->n_fft, h->hop_length, h->win_length, h->sample_rate}); },
                                as(RuntimeKind::FrontendPlan));
    if (built) clock.done("frontend_plan");

    auto encoder = built.value([&] { return build_cohere_encoder_weights(*reader, *h); }, as(RuntimeKind::EncoderWeights));
    auto decoder = built.value([&] { return build_cohere_decoder_weights(*reader, *h); }, as(RuntimeKind::DecoderWeights));
    // Must precede the return below, which dereferences all four parts without a further check.
    // Encoder and decoder weights share the single "weights" timing line.
    if (!built) return std::move(built).failure();
    clock.done("weights");

    return CoherePreparedRuntime{std::move(*frontend), std::make_shared<const CohereTokenizer>(std::move(*tokenizer)),
                                 std::make_shared<const CohereEncoderWeights>(std::move(*encoder)),
                                 std::make_shared<const CohereDecoderWeights>(std::move(*decoder)), *h};
}

// The tokenizer's bytes seed the sum, and the other three parts are added under their own labels,
// which name the part whose addition failed. Tokenizer, encoder and decoder are dereferenced, so
// the runtime must be fully built.
std::expected<std::uint64_t, std::string> quote_cohere_prepared_runtime(const CoherePreparedRuntime& runtime) {
    auto tokenizer = quote_cohere_tokenizer(*runtime.tokenizer);
    if (!tokenizer) return tokenizer;
    RetainedByteSum sum(*tokenizer);
    FirstFailure<std::string> added;
    auto add = [&](auto quote_part, std::string_view label) {
        added.take([&] { return and_then(quote_part(), [&](std::uint64_t part) { return sum.add_bytes(label, part); }); });
    };
    add([&] { return quote_cohere_frontend(runtime.frontend); }, "cohere prepared frontend");
    add([&] { return quote_cohere_encoder_weights(*runtime.encoder); }, "cohere prepared encoder weights");
    add([&] { return quote_cohere_decoder_weights(*runtime.decoder); }, "cohere prepared decoder weights");
    return added.result(sum.total());
}

// Decides by name alone. For example, "enc.pre.conv.0.bias" is owned but "enc.pre.conv.0.weight"
// is not, and "enc.blk.2.conv.dw.weight" is owned through its ending. Names outside the listed
// ones and these two encoder prefixes return false. A tensor newly kept on the host has to be
// added here, or the quote will leave out its values.
bool cohere_prepared_runtime_owns_tensor(std::string_view name) {
    if (name == "fe.mel_fb" || name == "fe.window" || name == "enc.proj.bias" || name == "enc.pre.out.bias" || name == "enc.pre.out.weight") {
        return true;
    }
    if (name.starts_with("enc.pre.conv.")) return name.ends_with(".bias");
    if (!name.starts_with("enc.blk.")) return false;
    // The dots on both sides matter: "enc.blk.0.norm.weight" matches, while
    // "enc.blk.0.norm_x.weight" does not.
    return name.find(".norm.") != std::string_view::npos ||
           ends_with_any(name, {".bias", ".mean", ".var", "attn.pos.weight", "attn.pos_bias_u", "attn.pos_bias_v", "conv.dw.weight"});
}

// Every tensor is charged for its bookkeeping, even when its values stay in the pack. One with a
// 10-byte name, a 3-byte type name and rank 2 adds 20 bytes, 3 bytes and three arrays of two
// 64-bit dims. Only owned tensors are charged for values too, under the F32Values rule.
std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> cohere_owned_tensor_names(const ggml_runtime::GgufMetadata& metadata,
                                                                                              const ggml_runtime::GgufTensorIndex& index,
                                                                                              std::string_view label) {
    registry::PreparedRuntimeQuote quote{registry::prepared_runtime_resource_id(registry::PreparedRuntimeType::CohereTranscribe, label)};
    FirstFailure<ggml_runtime::StageFailure> quoted;
    quoted.take([&] { return registry::quote_prepared_piece_tables(quote, metadata); });
    for (const auto& t : index.tensors()) {
        if (!quoted) break;
        const std::uint64_t dims = t.dims.size();
        quoted.take([&] { return registry::add_prepared_runtime_component(quote, 2 * t.name.size(), "cohere owned tensor names"); });
        quoted.take([&] { return registry::add_prepared_runtime_component(quote, t.type_name.size(), "cohere owned tensor type name"); });
        for (auto part : {"cohere weight dims", "cohere payload dims", "cohere payload metadata dims"}) {
            quoted.take([&] { return registry::quote_u64_elements(quote, dims, part); });
        }
        if (cohere_prepared_runtime_owns_tensor(t.name)) {
            quoted.take([&] { return registry::require_prepared_runtime_tensor(quote, index, t.name, registry::TensorByteRule::F32Values); });
        }
    }
    // The quote is finished, and moved from, only when every addition succeeded.
    return and_then(std::move(quoted).result(), [&] { return registry::finish_prepared_runtime_quote(std::move(quote)); });
}

}  // namespace vestral::models::cohere
