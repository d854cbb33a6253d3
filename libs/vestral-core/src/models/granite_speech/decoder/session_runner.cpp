#include "models/granite_speech/decoder/session_runner.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "ggml_runtime/runner_options.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using GE = GraniteDecoderError;

namespace {

constexpr std::array<const char*, 9> kLayerSuffixes = {
    "input_layernorm.weight",          "self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight", "self_attn.o_proj.weight",
    "post_attention_layernorm.weight", "mlp.gate_proj.weight",    "mlp.up_proj.weight",      "mlp.down_proj.weight"};

}  // namespace

std::expected<GraniteDecoderHandles, GE> bind_granite_decoder_handles(const LoadedWeightSet& loaded, std::uint64_t layers) {
    GraniteDecoderHandles h;
    h.layers.reserve(layers);
    for (std::uint64_t n = 0; n < layers; ++n) {
        std::array<ggml_tensor*, kLayerSuffixes.size()> slots{};
        for (std::size_t s = 0; s < slots.size(); ++s) {
            const std::string name = fmt::format("language_model.model.layers.{}.{}", n, kLayerSuffixes[s]);
            slots[s] = loaded.find(name);
            if (slots[s] == nullptr) return std::unexpected(GE::missing(name));
        }
        GraniteLayerWeights w;
        std::memcpy(&w, slots.data(), sizeof w);
        h.layers.push_back(w);
    }
    for (auto [slot, name] : {std::pair{&h.final_norm, "language_model.model.norm.weight"}, std::pair{&h.lm_head, "language_model.lm_head.weight"}}) {
        *slot = loaded.find(name);
        if (*slot == nullptr) return std::unexpected(GE::missing(name));
    }
    return h;
}

std::expected<std::unique_ptr<GraniteDecodeSession>, GE> init_granite_session_runner(const GraniteDecoderConfig& config, const RuntimeSource& pack,
                                                                                     const std::optional<GraniteEmbeddingDescriptor>& embedding,
                                                                                     GraphBackendKind placement, bool device_argmax,
                                                                                     bool device_decode) {
    GraphRunnerOptions options = resolved_runner_options(placement, {1, 1});
    options.node_capacity = kGraniteDecoderNodes;
    options.context_bytes = graph_context_bytes(kGraniteDecoderNodes);
    redefault_cpu_threads(options, 1);
    auto session = std::make_unique<GraniteDecodeSession>();
    session->config = config;
    auto runner = init_graph_runner_backend(options);
    if (!runner) return std::unexpected(GE::graph("session_runner_init", runner.error()));
    session->runner.emplace(std::move(*runner));
    auto loaded = load_gguf_weights_to_backend(*session->runner, pack);
    if (!loaded) return std::unexpected(GE::graph("session_load_gguf_weight_context", loaded.error()));
    session->loaded = std::move(*loaded);
    auto handles = bind_granite_decoder_handles(*session->loaded, config.num_hidden_layers);
    if (!handles) return std::unexpected(handles.error());
    session->handles = std::move(*handles);
    if (embedding) {
        if (embedding->ne0 != config.hidden_size || embedding->ne1 != config.vocab_size) {
            return std::unexpected(GE::shape(fmt::format("granite device token embedding is {}x{}, expected {}x{}", embedding->ne0, embedding->ne1,
                                                         config.hidden_size, config.vocab_size)));
        }
        session->token_embedding = session->loaded->find(embedding->name);
        if (session->token_embedding == nullptr) return std::unexpected(GE::missing(embedding->name));
        session->vocab_size = embedding->ne1;
    } else if (device_decode) {
        return std::unexpected(GE::shape("reusable Granite decode requires a canonical token-major embedding tensor"));
    }
    session->device_argmax = device_argmax;
    session->device_decode = device_decode;
    return session;
}

}  // namespace vestral::models::granite_speech
