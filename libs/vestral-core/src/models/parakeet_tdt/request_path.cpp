/*
 * Quotes a pack, builds its runtime under that quote and runs requests on it. The accelerated flag
 * decides which decoder is counted and built, so a runtime holds either a device decoder or the
 * host predictor and joint weights. A request looks at which one is present to pick its decoding
 * route; encoding before it and text and word times after it are shared. Failures come back as
 * strings, and a request stops at the first one.
 */
#include "models/parakeet_tdt/request_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/first_failure.h"
#include "execution/request_inputs.h"
#include "models/fastconformer/encoder_graph.h"
#include "models/parakeet/encoder_builds.h"
#include "models/parakeet/encoder_weights.h"
#include "models/parakeet/measured_build.h"
#include "models/parakeet_tdt/tdt_quote.h"
#include "models/parakeet_tdt/weights.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"
#include "registry/env_switch.h"

namespace vestral::models::parakeet_tdt {

std::expected<QuotedParakeetTdtPack, std::string> quote_parakeet_tdt_pack(const ggml_runtime::RuntimeSource& source, bool accelerated,
                                                                         bool resident_predictor_state) {
    return parakeet::quote_parakeet_pack(source, parakeet::check_parakeet_tdt_metadata,
                                         [&](const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index,
                                             const ParakeetTdtRuntimeConfig& config, std::string_view content_id) {
                                             return quote_parakeet_tdt_prepared_runtime(metadata, index, config, content_id, accelerated,
                                                                                        resident_predictor_state);
                                         });
}

bool use_tdt_resident_predictor_state(const ggml_runtime::GraphRunnerOptions& options) {
    if (options.backend_kind != ggml_runtime::GraphBackendKind::Gpu || options.use_scheduler) return false;
    if (ggml_runtime::current_native_execution_mode() != ggml_runtime::NativeExecutionMode::FullDevice) return false;
    const ggml_runtime::LaneDevice lane = execution::current_request_inputs().graph_backend;
    // A lane holding anything but an exact device pin gives null here, which turns resident state
    // off.
    const auto* pin = std::get_if<ggml_runtime::ExactDevicePin>(&lane);
    if (pin == nullptr || pin->provider != ggml_runtime::BackendProvider::Vulkan) return false;
    // Any value but Off counts as on, so the switch can only veto what the checks above allow.
    return registry::read_env_switch(registry::kParakeetTdtResidentPredictorState) != registry::SwitchValue::Off;
}

std::expected<ParakeetTdtPreparedRuntime, std::string> build_parakeet_tdt_prepared_runtime(const QuotedParakeetTdtPack& quoted,
                                                                                           const ggml_runtime::RuntimeSource& source,
                                                                                           bool accelerated, bool resident_predictor_state) {
    const auto& [metadata, config, reader, quote] = quoted;
    using Measured = host_memory::MeasuredHostState<ParakeetTdtPreparedRuntime>;
    // Nothing is read where this lambda is defined. admit_parakeet_build gets it together with the
    // host quote, so the reads and the graph build stay behind admission.
    auto build_measure = [&]() -> std::expected<Measured, std::string> {
        auto read = [&] { return parakeet::read_parakeet_tdt_encoder_weights(reader, config); };
        auto build = [&](const fastconformer::FastConformerEncoderWeights& weights) {
            return parakeet::build_tdt_encoder_runtime(weights, config, source, accelerated);
        };
        auto built_encoder = parakeet::build_measured_encoder(parakeet::ParakeetVariant::Tdt, metadata, read, build);
        if (!built_encoder) return std::unexpected(std::move(built_encoder.error()));
        // A reference into built_encoder, so the move into the runtime further down empties that
        // member. The byte sums over built_encoder have to come before it.
        auto& encoder = built_encoder->encoder;
        std::optional<ParakeetTdtDeviceDecoder> device;
        TdtPredictorWeights predictor;
        TdtJointWeights joint;
        std::uint64_t predictor_bytes = 0, joint_bytes = 0;
        FirstFailure<std::string> f;
        if (accelerated) {
            // A decoder failure is the encoder build's own: both share the runner and the weights.
            using EncoderError = fastconformer::FastConformerEncoderError;
            constexpr auto kTdt = parakeet::ParakeetVariant::Tdt;
            // The host route does not need loaded, but the device decoder is built from
            // *encoder->loaded, so this must be tested before the dereference below.
            if (!encoder->loaded) {
                return std::unexpected(EncoderError::shape(kTdt, "accelerated predictor/joint requires the verified loaded-weight context").to_string());
            }
            // The encoder runtime lives behind a unique_ptr, so moving that pointer into the
            // prepared runtime later does not change the address of the runner or weights the
            // decoder was built on.
            auto built = build_tdt_device_decoder(*encoder->runner, *encoder->loaded, config, resident_predictor_state);
            if (!built) return std::unexpected(EncoderError::graph_build(kTdt, "device_predictor_joint", built.error()).to_string());
            const std::uint64_t bytes = f.take(measure_tdt_device_decoder_retained_bytes(*built));
            // The device decoder's host state counts with the graph records.
            if (f.ok() && __builtin_add_overflow(built_encoder->descriptor_bytes, bytes, &built_encoder->descriptor_bytes)) {
                f.fail("parakeet-tdt graph retained bytes overflowed");
            }
            device.emplace(std::move(*built));
        } else {
            // Each step is skipped once an earlier one has failed, so a failed predictor read is
            // not measured and the joint tensors are not read for a build that is already lost.
            predictor = f.then([&] { return read_parakeet_tdt_predictor_weights(reader, config); });
            predictor_bytes = f.then([&] { return measure_tdt_predictor_retained_bytes(predictor); });
            joint = f.then([&] { return read_parakeet_tdt_joint_weights(reader, config); });
            joint_bytes = f.then([&] { return measure_tdt_joint_retained_bytes(joint); });
        }
        // On the accelerated route predictor_bytes and joint_bytes are still zero, and the
        // decoder's host bytes are already inside descriptor_bytes.
        const auto bytes = f.then([&] {
            return parakeet::measured_build_bytes(parakeet::ParakeetVariant::Tdt, *built_encoder, predictor_bytes, joint_bytes, quote.encoder_peak_bytes);
        });
        // Failures from both branches surface here, before anything is moved out of built_encoder.
        if (!f.ok()) return f.failure();
        // Aggregate initialization follows the member order of the struct. The leading empty
        // braces are the admission, and a member added or moved there must be added or moved here
        // as well.
        ParakeetTdtPreparedRuntime runtime{{},
                                           config,
                                           std::move(built_encoder->tokenizer),
                                           parakeet::parakeet_mel_config(config.n_mels),
                                           std::move(encoder),
                                           std::move(device),
                                           std::move(predictor),
                                           std::move(joint)};
        return Measured{std::move(runtime), bytes.peak, bytes.retained};
    };
    return parakeet::admit_parakeet_build(quote.host, build_measure);
}

std::expected<ParakeetTdtRequestResult, std::string> run_parakeet_tdt_request(ParakeetTdtPreparedRuntime& runtime,
                                                                              std::span<const float> samples, bool word_timestamps,
                                                                              const TdtCancelQuery& cancelled, const TdtProgress& progress) {
    auto features = parakeet::encode_parakeet_samples(runtime.frontend, *runtime.encoder, samples);
    if (!features) return std::unexpected(std::move(features.error()));
    // The decoders below get flat values and a frame count but no width, so the encoder's width
    // has to be matched here against the config they are given.
    if (features->width != runtime.config.joint_hidden) {
        return std::unexpected(
            fmt::format("parakeet-tdt encoder emitted joint width {}, metadata declares {}", features->width, runtime.config.joint_hidden));
    }
    std::expected<std::vector<parakeet::ParakeetTdtToken>, std::string> tokens;
    if (runtime.device_decoder) {
        ParakeetTdtDeviceDecoder& device = *runtime.device_decoder;
        // The callbacks hold device by reference and work on the one decoder inside the runtime,
        // so steps must not outlive this block and requests on a runtime must run one after
        // another.
        TdtDecoderSteps steps{device.logits.size(), [&](std::uint32_t t) { return reset_device_predictor(device, t); },
                              [&](std::uint32_t t) { return advance_device_predictor(device, t); },
                              [&](std::span<const float> frame) { return device_joint_logits(device, frame); }};
        tokens = decode_tdt_greedy(features->values, features->frames, runtime.config, steps, cancelled, progress);
    } else {
        tokens = decode_tdt_greedy_host(features->values, features->frames, runtime.config, runtime.predictor, runtime.joint, cancelled, progress,
                                        execution::request_cpu_threads());
    }
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    std::vector<std::uint32_t> ids;
    ids.reserve(tokens->size());
    for (const auto& t : *tokens) ids.push_back(t.token_id);
    auto text = parakeet::parakeet_token_text(runtime.tokenizer, ids);
    if (!text) return std::unexpected(std::move(text.error()));
    ParakeetTdtRequestResult out{std::move(*text), {}};
    // Without word_timestamps the words stay empty, so an empty list alone does not tell a caller
    // that no words were found.
    if (!word_timestamps) return out;
    // The fixed divisor turns the sample count into seconds and so requires 16 kHz input: 40000
    // samples give 2.5 seconds.
    auto words = parakeet::parakeet_timed_words(runtime.tokenizer, *tokens, static_cast<float>(samples.size()) / 16000.0f, features->frames);
    if (!words) return std::unexpected(std::move(words.error()));
    out.words = std::move(*words);
    return out;
}

}  // namespace vestral::models::parakeet_tdt
