#include "models/granite_speech/projector/qformer_runtime.h"

#include <fmt/format.h>

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"
#include "models/granite_speech/import/checkpoint_import.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using ProjectorError = GraniteSpeechProjectorError;

namespace {
constexpr std::uint64_t kProjectorNodes = 8192;
constexpr const char* kProjectorQueryName = "projector.query";
}  // namespace

std::string GraniteSpeechProjectorError::to_string() const {
    switch (kind) {
        case Kind::Shape: return fmt::format("granite-speech projector shape error: {}", subject);
        case Kind::MissingWeight: return fmt::format("granite-speech projector missing weight tensor '{}'", subject);
        case Kind::WeightRead: return fmt::format("granite-speech projector weight '{}' could not be read: {}", subject, detail);
        case Kind::Ggml: return fmt::format("granite-speech projector GGML backend failed at {}: {}", subject, detail);
    }
    return {};
}

ggml_tensor* lookup_granite_projector_weight(const LoadedWeightSet& weights, std::string_view name) {
    return weights.find(granite_speech_pack_tensor_name(name));
}

std::expected<std::unique_ptr<GraniteSpeechProjectorRuntime>, ProjectorError> build_granite_projector_runtime(const RuntimeSource& source,
                                                                                                 const GraniteSpeechProjectorMetadata& m,
                                                                                                 GraphBackendKind placement) {
    GraphRunnerOptions options = resolved_runner_options(placement, {1, 1});
    options.node_capacity = kProjectorNodes;
    options.context_bytes = graph_context_bytes(kProjectorNodes);
    redefault_cpu_threads(options, 1);
    auto rt = std::make_unique<GraniteSpeechProjectorRuntime>();
    auto runner = init_graph_runner_backend(options);
    if (!runner) return std::unexpected(ProjectorError::ggml("runner_init", runner.error()));
    rt->runner.emplace(std::move(*runner));
    auto loaded = load_gguf_weights_to_backend(*rt->runner, source);
    if (!loaded) return std::unexpected(ProjectorError::ggml("load_gguf_weight_context", loaded.error()));
    rt->loaded = std::move(*loaded);
    auto reader = open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(ProjectorError::weight_read(kProjectorQueryName, reader.error().to_string()));
    const std::uint64_t h = m.encoder_hidden_size, nq = m.window_size / m.downsample_rate;
    const std::uint64_t dims[] = {1, nq, h};
    auto values = read_gguf_tensor_values(*reader, kProjectorQueryName, dims);
    if (!values) return std::unexpected(ProjectorError::weight_read(kProjectorQueryName, values.error().to_string()));
    auto arena = create_static_tensor_arena_context(*rt->runner, graph_context_bytes(8));
    if (!arena) return std::unexpected(ProjectorError::ggml("query_static_tensor_arena", arena.error()));
    rt->arena.emplace(std::move(*arena));
    auto query = arena_new_tensor_2d_f32(*rt->arena, h, nq, "granite_speech_projector_query");
    if (!query) return std::unexpected(ProjectorError::ggml("query_alloc", query.error()));
    rt->query = *query;
    if (auto ok = upload_static_f32(*rt->arena, rt->query, *values, "granite_speech_projector_query"); !ok) {
        return std::unexpected(ProjectorError::ggml("query_upload", ok.error()));
    }
    return rt;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> quote_granite_projector_query(const GraniteSpeechProjectorMetadata& m) {
    std::uint64_t elements = 0;
    if (__builtin_mul_overflow(m.window_size / m.downsample_rate, m.encoder_hidden_size, &elements) || elements > (std::uint64_t{1} << 62) - 1) {
        return std::unexpected("granite projector query quote overflowed");
    }
    return std::pair{elements * 4, std::uint64_t{0}};
}

}  // namespace vestral::models::granite_speech
