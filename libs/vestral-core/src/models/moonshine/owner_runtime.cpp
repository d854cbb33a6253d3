#include "models/moonshine/owner_runtime.h"

#include <fmt/format.h>

#include "models/moonshine/tensor_contract.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::moonshine {

namespace {

using XK = MoonshineExecutorError::Kind;

std::unexpected<MoonshineExecutorError> owner_failure(XK kind, std::string m) { return std::unexpected(MoonshineExecutorError{kind, std::move(m)}); }

}  // namespace

std::expected<MoonshineOwnerRuntime, MoonshineExecutorError> build_moonshine_owner_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                          lora::ResolvedAdapter adapter) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return owner_failure(XK::RuntimePreparation, metadata.error().message);
    auto index = ggml_runtime::parse_gguf_tensor_index(source, ggml_runtime::kRuntimePackParseLimits);
    if (!index) return owner_failure(XK::RuntimePreparation, index.error().message);
    auto geometry = read_moonshine_geometry(*metadata);
    if (!geometry) return owner_failure(XK::RuntimePreparation, fmt::format("moonshine runtime contract check failed: {}", geometry.error().to_string()));
    if (auto ok = check_moonshine_tensor_contract(*index, *geometry); !ok) {
        return owner_failure(XK::RuntimePreparation, fmt::format("moonshine runtime contract check failed: {}", ok.error().to_string()));
    }
    auto tokenizer = load_moonshine_tokenizer(*metadata);
    if (!tokenizer) return owner_failure(XK::RuntimePreparation, tokenizer.error());
    auto kernels = read_moonshine_stem_kernels(source);
    if (!kernels) return owner_failure(XK::RuntimePreparation, fmt::format("moonshine encoder weight build failed: {}", kernels.error()));
    auto runtime = build_moonshine_runtime(*geometry, *kernels, source, ggml_runtime::GraphBackendKind::Cpu, adapter.get());
    if (!runtime) return owner_failure(XK::Encoder, runtime.error().to_string());
    return MoonshineOwnerRuntime{std::move(*tokenizer), std::move(adapter), std::move(*runtime)};
}

std::expected<MoonshineGreedyResult, MoonshineExecutorError> run_moonshine_owner_request(MoonshineOwnerRuntime& owner, const MoonshineOwnerRequest& request,
                                                                                        const ggml_runtime::JobCancelToken& control) {
    const MoonshineGeometry& geo = owner.runtime->geometry;
    auto mono = audio::audio_to_mono_at_rate(request.audio, geo.sample_rate);
    if (!mono) {
        const audio::AudioError& e = mono.error();
        using AK = audio::AudioError::Kind;
        return owner_failure(XK::Frontend, e.kind == AK::SampleRateMismatch
                                       ? fmt::format("moonshine frontend received unexpected sample rate {} (expected {})", e.got, e.expected)
                                   : e.kind == AK::Empty ? std::string("moonshine frontend received empty audio")
                                                         : std::string("moonshine frontend received non-finite samples"));
    }
    auto rows = run_moonshine_encoder(*owner.runtime, audio::audio_samples_slice(*mono));
    if (!rows) return owner_failure(XK::Encoder, rows.error().to_string());
    auto decoded = moonshine_greedy_decode(*owner.runtime, owner.tokenizer, *rows, request.decode, control);
    if (!decoded) return owner_failure(XK::Decoder, decoded.error().to_string());
    return std::move(*decoded);
}

}  // namespace vestral::models::moonshine
