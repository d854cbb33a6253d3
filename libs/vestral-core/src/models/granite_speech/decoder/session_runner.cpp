/*
 * Opens a decode session: it copies the config, opens the runner with the loaded weights, binds
 * the weight handles by name and records how decoding will run. The steps share one failure
 * collector, and the session is handed out only through its result. A separate quote gives the
 * bytes of the per-layer handle records, so they can be counted without opening anything.
 */
#include "models/granite_speech/decoder/session_runner.h"

#include <fmt/format.h>

#include <array>

#include "common/first_failure.h"
#include "execution/weight_placement.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using GE = GraniteDecoderError;

namespace {

constexpr std::array<const char*, 9> kLayerSuffixes = {
    "input_layernorm.weight",          "self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight", "self_attn.o_proj.weight",
    "post_attention_layernorm.weight", "mlp.gate_proj.weight",    "mlp.up_proj.weight",      "mlp.down_proj.weight"};

}  // namespace

std::expected<std::uint64_t, std::string> quote_granite_decoder_handles(std::uint64_t num_hidden_layers) {
    std::uint64_t bytes = 0;
    // Covers the layer records only; the final norm and head handles are not in the product. If a
    // record is nine 8-byte pointers, 40 layers quote 2880 bytes.
    if (__builtin_mul_overflow(num_hidden_layers, sizeof(GraniteLayerWeights), &bytes)) {
        return std::unexpected(std::string("granite loaded decoder handle quote overflowed"));
    }
    return bytes;
}

std::expected<std::unique_ptr<GraniteDecodeSession>, GE> init_granite_session_runner(const GraniteDecoderConfig& config, const RuntimeSource& pack,
                                                                                     const std::optional<GraniteEmbeddingDescriptor>& embedding,
                                                                                     GraphBackendKind placement, bool device_argmax,
                                                                                     bool device_decode) {
    auto session = std::make_unique<GraniteDecodeSession>();
    session->config = config;
    FirstFailure<GE> ready;
    // Must precede the bindings, which look their names up through `session->loaded`.
    open_granite_audio_runner(ready, *session, pack, placement, kGraniteDecoderNodes, "session_load_gguf_weight_context", "session_runner_init");
    // Each layer's nine tensors in order, then the final norm and the head; the first absent name fails.
    GraniteDecoderHandles& h = session->handles;
    h.layers = bind_loaded_layers<GraniteLayerWeights>(ready, session->loaded.get(), "language_model.model.layers", config.num_hidden_layers, kLayerSuffixes,
                                                       &GE::missing);
    h.final_norm = bind_loaded(ready, session->loaded.get(), "language_model.model.norm.weight", &GE::missing);
    h.lm_head = bind_loaded(ready, session->loaded.get(), "language_model.lm_head.weight", &GE::missing);
    if (embedding) {
        // The extents have to match in this order, hidden_size first, so that one token's values
        // lie next to each other. With hidden_size 4 and a vocabulary of 10, 4x10 passes and 10x4
        // is refused.
        ready.refuse_if(embedding->ne0 != config.hidden_size || embedding->ne1 != config.vocab_size, [&] {
            return GE::shape(
                fmt::format("granite device token embedding is {}x{}, expected {}x{}", embedding->ne0, embedding->ne1, config.hidden_size, config.vocab_size));
        });
        session->token_embedding = bind_loaded(ready, session->loaded.get(), embedding->name, &GE::missing);
        session->vocab_size = embedding->ne1;
    } else {
        // Host decoding can do without the tensor because its step is given the embedding row by
        // the caller; device decoding gathers rows from the bound embedding. `vocab_size` is set
        // only on the other branch.
        ready.require(!device_decode, GE::shape("reusable Granite decode requires a canonical token-major embedding tensor"));
    }
    session->device_argmax = device_argmax;
    session->device_decode = device_decode;
    return std::move(ready).result(std::move(session));
}

}  // namespace vestral::models::granite_speech
