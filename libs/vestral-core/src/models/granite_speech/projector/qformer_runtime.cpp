/*
 * Builds the projector's lasting state and quotes the host memory its query upload needs. The
 * build opens the runner, reads the learned queries from the pack and uploads them into an arena
 * made on that runner, in this order because each step uses what the earlier ones left. The first
 * failing step decides the error, and the runtime is handed over only when all of them succeed.
 */
#include "models/granite_speech/projector/qformer_runtime.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using ProjectorError = GraniteSpeechProjectorError;

namespace {
constexpr std::uint64_t kProjectorNodes = 8192;
constexpr const char* kProjectorQueryName = "projector.query";
}  // namespace

std::expected<std::unique_ptr<GraniteSpeechProjectorRuntime>, ProjectorError> build_granite_projector_runtime(const RuntimeSource& source,
                                                                                                 const GraniteSpeechProjectorMetadata& m,
                                                                                                 GraphBackendKind placement) {
    auto rt = std::make_unique<GraniteSpeechProjectorRuntime>();
    const std::uint64_t h = m.encoder_hidden_size, nq = m.window_size / m.downsample_rate;
    // The pack's query tensor carries an extra dimension of 1. The element count is still nq · h,
    // so the values fit the two-dimensional tensor allocated below.
    const std::uint64_t dims[] = {1, nq, h};
    const auto unreadable = [](const auto& e) { return ProjectorError::weight_read(kProjectorQueryName, e.to_string()); };
    FirstFailure<ProjectorError> built;
    // Works on *rt directly; the arena below dereferences the runner, so this has to come before
    // it.
    open_granite_audio_runner(built, *rt, source, placement, kProjectorNodes);
    const auto reader = built.value([&] { return open_gguf_tensor_reader(source); }, unreadable);
    const auto values = built.value([&] { return read_gguf_tensor_values(*reader, kProjectorQueryName, dims); }, unreadable);
    built.put(rt->arena, [&] { return create_static_tensor_arena_context(*rt->runner, graph_context_bytes(8)); }, ProjectorError::at("query_static_tensor_arena"));
    rt->query = built.take([&] { return arena_new_tensor_2d_f32(*rt->arena, h, nq, "granite_speech_projector_query"); }, ProjectorError::at("query_alloc"));
    built.take([&] { return upload_static_f32(*rt->arena, rt->query, *values, "granite_speech_projector_query"); }, ProjectorError::at("query_upload"));
    return std::move(built).result(std::move(rt));
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> quote_granite_projector_query(const GraniteSpeechProjectorMetadata& m) {
    std::uint64_t elements = 0;
    // The bound is 2^62 - 1 elements because four bytes each then come to at most 2^64 - 4, which
    // still fits. With 3 queries of width 1024 the quote is 3072 · 4 = 12288 bytes.
    if (__builtin_mul_overflow(m.window_size / m.downsample_rate, m.encoder_hidden_size, &elements) || elements > (std::uint64_t{1} << 62) - 1) {
        return std::unexpected("granite projector query quote overflowed");
    }
    return std::pair{elements * 4, std::uint64_t{0}};
}

}  // namespace vestral::models::granite_speech
