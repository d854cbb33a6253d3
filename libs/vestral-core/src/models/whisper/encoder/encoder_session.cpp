/*
 * Copies the encoder's weights into a static arena tied to a graph runner, then runs the encoder
 * graph on that runner, rebuilding both when the request no longer matches the session. A builder
 * walks the plan layer by layer, creates tensors by name and queues their data. The queue is
 * uploaded once the whole walk has succeeded. Linear weights that the pack already holds in a
 * usable form are borrowed instead of copied. The finished set and its runner live in the
 * session's state, which later requests reuse until it is replaced or torn down.
 */
#include "models/whisper/encoder/encoder_session.h"

#include <fmt/format.h>

#include <variant>

#include "actors/job_steps.h"
#include "common/env.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "execution/loaded_weight_set.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/trace_output.h"
#include "models/whisper/encoder/linear_weight_f16.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/runtime/runner_options.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;
using EK = WhisperExecutorError::Kind;

namespace {

// Holds references to the arena and the name map of the result being built, so that result must
// stay where it is while the builder is in use. It is filled as an aggregate, so the order of its
// fields must match the initialiser in build_resident_encoder_weights. Each step returns at once
// after a refusal, which lets the caller chain steps and check for failure at the end.
struct ResidentBuilder {
    StaticTensorArena& arena;
    const MaterializedEncoderIndex& index;
    std::unordered_map<std::string, ggml_tensor*>& created;
    const LoadedWeightSet* loaded = nullptr;
    bool use_loaded_f16 = false;
    std::vector<std::pair<ggml_tensor*, StaticPayload>> uploads;
    std::uint64_t reused = 0;

    // The loaded tensor that holds this weight as stored in input-output order, when it may be used in place.
    ggml_tensor* loaded_linear(const MaterializedWhisperTensor& m, const LinearProjectionBinding& b) const {
        // The arena layout has input_dim as ne[0], so a transposed binding can't be borrowed as it
        // stands. With input_dim 384 and output_dim 1536 the loaded tensor must be 384 x 1536 x 1
        // x 1; any other shape gives null and the caller makes a copy.
        ggml_tensor* t = loaded && !b.transposed ? loaded->find(b.name) : nullptr;
        if (t == nullptr || t->ne[0] != static_cast<std::int64_t>(b.input_dim) ||
            t->ne[1] != static_cast<std::int64_t>(b.output_dim) || t->ne[2] != 1 || t->ne[3] != 1) {
            return nullptr;
        }
        // A quantized weight is borrowed whatever use_loaded_f16 says, provided the loaded type is
        // the one the materialised bytes are in.
        if (const auto* q = std::get_if<QuantizedTensorBytes>(&m.values)) return t->type == static_cast<ggml_type>(q->ggml_type) ? t : nullptr;
        // Being f16 is not enough: the source dims must also read input then output, or the loaded
        // bytes would be in a different order from the one the graph is given.
        const bool stored_f16 = m.ggml_type == GGML_TYPE_F16 && m.source_dims == std::vector<std::uint64_t>{b.input_dim, b.output_dim};
        return use_loaded_f16 && stored_f16 && t->type == GGML_TYPE_F16 ? t : nullptr;
    }

    // The first refusal; nothing more is made once there is one.
    FirstFailure<WhisperExecutorError> failure;

    void refuse(std::string message) { failure.fail(WhisperExecutorError::of(EK::EncoderExecution, std::move(message))); }
    void refuse_op(const char* label, const GgmlCpuGraphError& error) { failure.fail(whisper_op_failure_error(label, error)); }

    void vector_f32(const MaterializedWhisperTensor& tensor, std::uint64_t n, const char* label) {
        // A name that was already created is skipped, so a tensor shared between bindings is made
        // and uploaded once, at the length of its first use.
        if (!failure.ok() || created.contains(tensor.name)) return;
        // The values are read before the tensor is made, so an unreadable weight leaves nothing in
        // the map or the queue.
        auto values = read_tensor_tail_f32(tensor, n);
        if (!values) return refuse(values.error());
        auto t = arena_new_tensor_1d_f32(arena, n, label);
        if (!t) return refuse_op("ggml_new_static_tensor_1d(f32)", t.error());
        created.emplace(tensor.name, *t);
        uploads.emplace_back(*t, std::move(*values));
    }

    const MaterializedWhisperTensor* lookup(const std::string& name) {
        auto found = lookup_materialized_encoder_tensor(index, name);
        if (!found) refuse(found.error());
        // A missing name has been recorded as a refusal by now; callers just skip the null.
        return found.value_or(nullptr);
    }

    void norm(const LayerNormBinding& b, const char* label) {
        if (!failure.ok()) return;
        // Guards the back() below, which is undefined on an empty vector.
        if (b.weight.dims.empty()) return refuse(fmt::format("norm tensor '{}' is missing dims", b.weight.name));
        // The bias takes its length from the weight's last dimension: weight dims of {384} give
        // 384 values for both.
        for (const std::string* name : {&b.weight.name, &b.bias.name}) {
            if (const MaterializedWhisperTensor* t = lookup(*name)) vector_f32(*t, b.weight.dims.back(), label);
        }
    }

    void linear(const LinearProjectionBinding& b, const char* label) {
        if (!failure.ok() || created.contains(b.name)) return;
        const MaterializedWhisperTensor* found = lookup(b.name);
        if (found == nullptr) return;
        const MaterializedWhisperTensor& m = *found;
        std::uint64_t product = 0;
        // Without this check a wrapped product could equal element_count by chance and let wrong
        // dims through.
        if (__builtin_mul_overflow(b.input_dim, b.output_dim, &product)) return refuse(linear_dims_overflow_error(b));
        if (product != m.element_count) {
            return refuse(fmt::format("linear projection '{}' has {} values but expected {}", b.name, m.element_count, product));
        }
        // Borrowing is tried before any copy. A borrowed tensor goes into the map but not into the
        // queue, so nothing is uploaded for it and it adds nothing to the byte total.
        if (ggml_tensor* in_place = loaded_linear(m, b)) {
            created.emplace(b.name, in_place);
            ++reused;
            return;
        }
        if (const auto* q = std::get_if<QuantizedTensorBytes>(&m.values)) {
            auto tensor = arena_new_tensor_2d(arena, static_cast<ggml_type>(q->ggml_type), b.input_dim, b.output_dim, label);
            if (!tensor) return refuse_op("ggml_new_static_tensor_2d(quantized)", tensor.error());
            // Quantized blocks run along ne[0], so swapping the two dimensions would mean decoding
            // and encoding again; such a weight is refused.
            if (b.transposed) return refuse(fmt::format("quantized linear projection '{}' requires input-output layout", b.name));
            created.emplace(b.name, *tensor);
            uploads.emplace_back(*tensor, std::make_shared<const std::vector<std::uint8_t>>(q->bytes.begin(), q->bytes.end()));
            return;
        }
        auto tensor = arena_new_tensor_2d(arena, GGML_TYPE_F16, b.input_dim, b.output_dim, label);
        if (!tensor) return refuse_op("ggml_new_static_tensor_2d(f16)", tensor.error());
        // If the conversion below fails, this entry has no data behind it. That refusal makes the
        // whole build return an error, so the map is not handed out.
        created.emplace(b.name, *tensor);
        auto values = encoder_linear_weight_f16(m, b);
        if (!values) return refuse(values.error());
        uploads.emplace_back(*tensor, std::move(*values));
    }
};

// Scans layer tensors and stops at the first quantized one; the answer decides whether loading the
// pack is worthwhile when f16 borrowing is off.
bool encoder_has_quantized_weights(const MaterializedWhisperEncoder& weights) {
    for (const MaterializedWhisperEncoderLayer& layer : weights.layers) {
        for (const MaterializedWhisperTensor& t : layer.tensors) {
            if (std::holds_alternative<QuantizedTensorBytes>(t.values)) return true;
        }
    }
    return false;
}

}  // namespace

bool whisper_resident_encoder_weights_enabled() {
    const auto value = env_var("VESTRAL_WHISPER_GGML_RESIDENT_ENCODER_WEIGHTS");
    if (!value) return true;
    // Text that is not UTF-8 keeps its malformed bytes through the trim, so it matches no off spelling.
    const std::string_view v = trim_unicode_whitespace(*value);
    // The match is exact and case-sensitive: "FALSE" turns residency off, while "False" or "OFF"
    // leaves it on.
    return !(v == "0" || v == "no" || v == "off" || v == "false" || v == "FALSE");
}

std::expected<ResidentEncoderWeights, WhisperExecutorError> build_resident_encoder_weights(
    GgmlGraphRunner& runner, const MaterializedWhisperEncoder& weights, const WhisperEncoderPlan& plan, WhisperPackWeights pack_weights) {
    const auto start = std::chrono::steady_clock::now();
    const MaterializedEncoderIndex index = index_materialized_encoder_weights(weights);
    // Room for 15 tensors a layer (two norms at 2 each, four attention weights with 3 biases, two
    // mlp weights with 2 biases) plus 2 for the final norm, so 4 layers need 62. Adding a weight
    // to the loop below means raising this count.
    auto arena = create_static_tensor_arena_context(runner, graph_context_bytes(15 * plan.layers.size() + 2));
    if (!arena) return std::unexpected(whisper_op_failure_error("ggml_static_tensor_arena", arena.error()));
    ResidentEncoderWeights out{std::move(*arena), {}, 0, nullptr, 0};
    // Loaded only when something could be used in place: f16 weights may be, or some are quantized.
    if (pack_weights.pack && (pack_weights.use_loaded_f16 || encoder_has_quantized_weights(weights))) {
        auto set = load_gguf_weights_to_backend(runner, *pack_weights.pack);
        if (!set) return cause_failure(EK::EncoderExecution, "could not load encoder weight context", set.error());
        // The result owns the loaded set, because borrowed tensors in its map point into it and
        // must not outlive it.
        out.loaded = std::move(*set);
    }
    ResidentBuilder b{out.arena, index, out.tensors, out.loaded.get(), pack_weights.use_loaded_f16, {}, 0, {}};
    // Every step is a no-op once one has failed; the layers stop there.
    for (std::size_t i = 0; i < plan.layers.size() && b.failure.ok(); ++i) {
        const EncoderLayerPlan& lp = plan.layers[i];
        // The plan's own layer_index picks the weights, not the loop position, so it needs its own
        // bounds check.
        if (lp.layer_index >= weights.layers.size()) {
            return encoder_failure(fmt::format("missing encoder materialized layer {} for resident weights", lp.layer_index));
        }
        const auto& L = weights.layers[lp.layer_index].tensors;
        b.norm(lp.self_attn_layer_norm, "resident_self_attn_norm");
        b.linear(lp.q_proj, "resident_self_attn_q");
        b.vector_f32(L[kEncQueryBias], lp.q_proj.output_dim, "resident_self_attn_q_bias");
        // Whisper's key projection has no bias, so none follows here as it does for the query and
        // value.
        b.linear(lp.k_proj, "resident_self_attn_k");
        b.linear(lp.v_proj, "resident_self_attn_v");
        b.vector_f32(L[kEncValueBias], lp.v_proj.output_dim, "resident_self_attn_v_bias");
        b.linear(lp.out_proj, "resident_self_attn_out");
        b.vector_f32(L[kEncOutBias], lp.out_proj.output_dim, "resident_self_attn_out_bias");
        b.norm(lp.final_layer_norm, "resident_mlp_norm");
        b.linear(lp.fc1, "resident_mlp_fc1");
        b.vector_f32(L[kEncFc1Bias], lp.fc1.output_dim, "resident_mlp_fc1_bias");
        b.linear(lp.fc2, "resident_mlp_fc2");
        b.vector_f32(L[kEncFc2Bias], lp.fc2.output_dim, "resident_mlp_fc2_bias");
    }
    b.norm(plan.final_norm, "resident_final_norm");
    if (auto ok = b.failure.status(); !ok) return std::unexpected(ok.error());
    out.reused = b.reused;
    // Nothing is uploaded until every tensor has been created without a refusal. The bytes counted
    // are those of the copies alone.
    for (const auto& [tensor, payload] : b.uploads) {
        auto ok = upload_static_payload(out.arena, tensor, payload, "resident_encoder_weight");
        if (!ok) return std::unexpected(whisper_op_failure_error("resident_encoder_weight", ok.error()));
        out.bytes += ggml_nbytes(tensor);
    }
    // The variable only has to be set: a value of "0" turns the trace on too.
    if (env_var("VESTRAL_WHISPER_GGML_TRACE")) {
        write_trace_line(fmt::format(
            "vestral_whisper_ggml_trace stage=encoder_resident_weights event=detail status=ok upload_count={} "
            "upload_bytes={} borrowed_count={} total_ms={}",
            b.uploads.size(), out.bytes, out.reused, elapsed_ms(start)));
    }
    return out;
}

std::uint64_t whisper_encoder_session_bytes(const WhisperEncoderSession& session) {
    if (!session.state) return 0;
    const auto& state = *session.state;
    return state.resident ? kept_runner_bytes(state.runner, state.resident->arena) : kept_runner_bytes(state.runner);
}

std::expected<WhisperEncoderOutput, WhisperExecutorError> run_whisper_encoder_session(
    const WhisperTracer& tracer, WhisperEncoderSession& session, const WhisperEncoderGraphRequest& request,
    const WhisperEncoderSessionRun& run) {
    const GraphRunnerOptions options = whisper_runner_options(request.placement);
    const auto& s = session.state;
    // Options, f16 choice, layer count and hidden size must all match; a 4-layer session is
    // rebuilt for a 6-layer plan. The residency switch is not compared, so changing it takes
    // effect at the next rebuild.
    const bool reuse = run.keep_session && s && s->options == options && s->use_loaded_f16 == request.pack_weights.use_loaded_f16 &&
                       s->layers == request.plan.layers.size() && s->hidden == request.plan.hidden_size && request.attention_heads != 0;
    if (reuse) {
        if (env_var("VESTRAL_WHISPER_GGML_TRACE")) {
            write_trace_line(
                "vestral_whisper_ggml_trace stage=encoder_resident_weights event=detail status=reused upload_count=0 "
                "upload_bytes=0 total_ms=0");
        }
    } else {
        auto runner = init_graph_runner_backend(options);
        if (!runner) return cause_failure(EK::EncoderExecution, "could not initialize ggml cpu graph runner", runner.error());
        std::optional<ResidentEncoderWeights> resident;
        if (whisper_resident_encoder_weights_enabled()) {
            auto built = build_resident_encoder_weights(*runner, request.weights, request.plan, request.pack_weights);
            if (!built) return std::unexpected(built.error());
            resident.emplace(std::move(*built));
        }
        // The old state is dropped after the new runner and weights exist. A failed build
        // therefore leaves the earlier session intact, at the price of holding both for a moment.
        session.state.reset();
        session.state.emplace(WhisperEncoderSession::State{options, std::move(*runner), std::move(resident), request.plan.layers.size(),
                                                           request.plan.hidden_size, request.pack_weights.use_loaded_f16});
    }
    auto& state = *session.state;
    // A kept session gives its scheduler working set back after each run and keeps its weights.
    auto out = actors::run_and_release_scheduler(
        [&] {
            return run_traced_stage(tracer, "encoder_run", [&] {
                // A null pointer tells the graph that there are no resident weights to use.
                return whisper_encoder_graph(request, state.runner, state.resident ? &*state.resident : nullptr);
            });
        },
        [&]() -> std::expected<void, GgmlCpuGraphError> {
            // A run that doesn't keep its session skips the release; its working set goes when the
            // state is destroyed or replaced.
            if (!run.keep_session) return {};
            return release_runner_scheduler(state.runner);
        },
        [](const char*, const GgmlCpuGraphError& cause) {
            return whisper_cause_error(EK::EncoderExecution, "could not release transient encoder working set", cause);
        });
    // Applies after a failed run as well. Teardown is separate from keep_session: with both false
    // the state stays in the slot, and a later run that keeps its session may reuse it.
    if (run.teardown_after_run) session.state.reset();
    return out;
}

}  // namespace vestral::models::whisper
