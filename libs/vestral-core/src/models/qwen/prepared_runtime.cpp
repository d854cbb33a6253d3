/*
 * Builds the host half of a Qwen3-ASR runtime from a pack, and from that half a decoder runtime on
 * a chosen backend. The metadata and tensor contracts are settled before the mel tables and
 * weights are loaded, because the loaders take their geometry from the config and the decoder
 * contract. Stage failures are turned into Qwen3AsrExecutionError kinds and then into the
 * registry's build error as text. The logits head and layer plans are held through shared
 * pointers, so a decoder built later can use the host's copies. A last function adds up the bytes
 * the host half retains.
 */
#include "models/qwen/prepared_runtime.h"

#include <fmt/format.h>

#include <utility>

#include "arch/builtin_inventory.h"
#include "common/retained_bytes.h"
#include "models/qwen/execution_error.h"
#include "models/qwen_decoder/output_weights.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "registry/inventory_errors.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::qwen {

// The layer naming function and the three tensor names must agree with those used by
// qwen3_asr_decoder_tensor_contract, since a decoder is loaded with this binding together with a
// contract built there.
const qwen_decoder::QwenDecoderFamilyBinding kQwen3AsrDecoderBinding{
    qwen_decoder::QwenDecoderFamily::Qwen3, qwen_decoder::gguf_block_layer_names_qk_norm,
    {"output_norm.weight", "token_embd.weight", "output.weight"}, "qwen3-asr decoder geometry rejected by shared Qwen contract: ",
    "qwen3-asr llm decoder"};

namespace {

using Error = Qwen3AsrExecutionError;

// Each failure under its stage's kind, inside the registry's build failure.
std::unexpected<registry::BuiltinPreparedRuntimeError> build_failed(auto kind) {
    // `kind` may be a single error alternative or the whole variant, as Error is rebuilt from
    // either. Only the rendered text goes into the registry error, so callers cannot inspect the
    // kind afterwards.
    return std::unexpected(registry::BuiltinPreparedRuntimeError{registry::BuiltinPreparedRuntimeError::QwenBuildFailed{Error{std::move(kind)}.to_string()}});
}

std::string contract_text(auto kind) { return registry::RuntimeTensorContractError{std::move(kind)}.to_string(); }

// The values are positional and must follow the field order of QwenAudioEncoderConfig. The weight
// loader and the finished host runtime both get their encoder config from here, which keeps the
// two in agreement. The last value is the language model's width, because the encoder's output
// projection ends there.
QwenAudioEncoderConfig encoder_config_of(const Qwen3AsrModelConfig& c) {
    return {c.n_mels, c.audio_n_layers, c.audio_d_model, c.audio_n_heads, c.llm_d_model};
}

// "qwen3-asr.audio-encoder-weights", "qwen3-asr.decoder-tail", ...
std::string_view qwen3_asr_component_name(Qwen3AsrWeightError::Component component) {
    using Component = Qwen3AsrWeightError::Component;
    switch (component) {
        case Component::AudioEncoderWeights: return "qwen3-asr.audio-encoder-weights";
        case Component::DecoderTail: return "qwen3-asr.decoder-tail";
        case Component::LogitsHead: return "qwen3-asr.logits-head";
        case Component::TokenEmbedding: return "qwen3-asr.token-embedding";
        // Leaves the switch for the return below, which also gives the function a result on each
        // path.
        case Component::LayerAttentionProjections: break;
    }
    return "qwen3-asr.layer-attention-projections";
}

}  // namespace

std::expected<Qwen3AsrHostRuntime, registry::BuiltinPreparedRuntimeError> build_qwen3_asr_host_runtime(const ggml_runtime::RuntimeSource& source) {
    using C = registry::RuntimeTensorContractError;
    const std::string contract_id(registry::kQwen3AsrContractId);
    // The metadata is parsed on its own, under the runtime pack limits, before a tensor reader is
    // opened. A pack with unusable metadata or configuration is thus refused without opening one.
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return build_failed(Error::RuntimeContract{contract_text(C::MetadataParse{contract_id, metadata.error().message})});
    auto config = qwen3_asr_metadata_contract(*metadata);
    if (!config) return build_failed(Error::RuntimeContract{contract_text(C::Validation{contract_id, config.error().to_string()})});
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return build_failed(Error::MetadataRead{reader.error().to_string()});
    // The shapes are checked against the reader's own index, the same one the loaders below work
    // from, and before a weight is loaded.
    auto contract = qwen3_asr_tensor_contract(*reader->index, *config);
    if (!contract) return build_failed(Error::RuntimeContract{contract_text(C::Validation{contract_id, contract.error().to_string()})});

    std::optional<Qwen3AsrTokenizer> tokenizer;
    // A tokenizer that fails to load does not fail the build. The optional just stays empty, and
    // the runtime goes on without one.
    if (auto loaded = load_qwen3_asr_tokenizer(*metadata)) tokenizer = std::move(*loaded);

    // The five values are positional: mel count, transform size, window length, hop length and
    // sample rate.
    auto frontend = load_qwen_mel_tensors(*reader, {config->n_mels, config->n_fft, config->win_length, config->hop_length, config->sample_rate});
    if (!frontend) {
        // The frontend id is looked up only on this failure path, to name the frontend in the
        // error text.
        const std::string frontend_id(arch::find_builtin_descriptor(kQwen3AsrArchitecture)->audio_frontend_id);
        const registry::BuiltinFrontendError failed{registry::BuiltinFrontendError::Failed{frontend_id, frontend.error().to_string()}};
        return build_failed(Error::MelFrontend{failed.to_string()});
    }
    auto components = qwen3_asr_prepared_components(arch::SharedPreparedRuntime::Qwen3Asr, *reader, *config, *contract);
    // The component error is first mapped to the execution error of its stage, and that error's
    // variant is passed on whole, so the stage's kind is kept until the text is rendered.
    if (!components) return build_failed(qwen3_asr_weight_build_error(std::move(components.error())).kind);
    // The metadata contract already refuses a layer count of 0; this tests the plans that were
    // really built, so a host runtime always has at least one layer.
    if (components->decoder_plans->empty()) {
        return build_failed(Error::RuntimeContract{"qwen3-asr runtime exposes zero llm layers; at least 1 is required"});
    }
    // The config is copied, not moved, because encoder_config_of reads it again a few entries
    // later. The initializers are positional and must follow the field order of
    // Qwen3AsrHostRuntime.
    return Qwen3AsrHostRuntime{*config,
                               std::move(tokenizer),
                               std::move(*frontend),
                               encoder_config_of(*config),
                               std::move(components->encoder_weights),
                               std::move(components->embedding),
                               std::move(components->logits_head),
                               std::move(components->decoder_plans),
                               std::move(*contract)};
}

std::string Qwen3AsrWeightError::to_string() const {
    if (const auto* failed = std::get_if<ComponentFailed>(&kind)) {
        return fmt::format("builtin runtime weights materialization failed for '{}': {}", qwen3_asr_component_name(failed->component), failed->message);
    }
    return "a family-owned runtime cannot enter the shared composer registry";
}

Qwen3AsrExecutionError qwen3_asr_weight_build_error(Qwen3AsrWeightError error) {
    using Error = Qwen3AsrExecutionError;
    auto* failed = std::get_if<Qwen3AsrWeightError::ComponentFailed>(&error.kind);
    // A null pointer means the family-owned alternative, which has no component or message of its
    // own; its fixed text is reported as a contract failure.
    if (failed == nullptr) return Error{Error::RuntimeContract{error.to_string()}};
    using Component = Qwen3AsrWeightError::Component;
    // The error was taken by value, so its message can be moved into whichever alternative is
    // chosen below.
    std::string message = std::move(failed->message);
    switch (failed->component) {
        case Component::AudioEncoderWeights: return Error{Error::AudioEncoder{std::move(message)}};
        case Component::DecoderTail: return Error{Error::RuntimeContract{std::move(message)}};
        case Component::LogitsHead: return Error{Error::LogitsHead{std::move(message)}};
        case Component::TokenEmbedding: return Error{Error::TokenEmbeddingPrefill{std::move(message)}};
        case Component::LayerAttentionProjections: break;
    }
    // Layer attention projections end up here and are reported as a decode-step failure, the stage
    // that uses those layers.
    return Error{Error::DecodeStep{std::move(message)}};
}

std::expected<Qwen3AsrPreparedComponents, Qwen3AsrWeightError> qwen3_asr_prepared_components(arch::SharedPreparedRuntime kind,
                                                                                            const ggml_runtime::GgufTensorReader& reader,
                                                                                            const Qwen3AsrModelConfig& config,
                                                                                            const qwen_decoder::QwenDecoderContract& contract) {
    using Component = Qwen3AsrWeightError::Component;
    auto failed = [](Component component, std::string message) {
        return std::unexpected(Qwen3AsrWeightError{Qwen3AsrWeightError::ComponentFailed{component, std::move(message)}});
    };
    // The kind is tested before anything is loaded, so a request for another runtime costs no
    // weight reads.
    if (kind != arch::SharedPreparedRuntime::Qwen3Asr) return std::unexpected(Qwen3AsrWeightError{Qwen3AsrWeightError::FamilyOwned{}});
    auto weights = load_qwen_audio_encoder_weights(reader, encoder_config_of(config));
    if (!weights) return failed(Component::AudioEncoderWeights, weights.error().to_string());
    // One call binds the tail, the logits head and the token embedding, so its error has to say
    // which step failed for the right component to be named.
    auto tail = qwen_decoder::bind_qwen_llm_output_weights(reader, contract, qwen_decoder::kQwenRmsEpsilon);
    if (!tail) {
        using Tail = qwen_decoder::QwenDecoderTailError::Kind;
        const auto step = tail.error().kind;
        // A step that is neither the tail contract nor the logits head is attributed to the token
        // embedding, so a new kind of tail error would land there unless it is given a case.
        const Component component = step == Tail::TailContract ? Component::DecoderTail
                                    : step == Tail::LogitsHead ? Component::LogitsHead
                                                               : Component::TokenEmbedding;
        return failed(component, qwen_decoder::fmt_qwen_decoder_tail_error(tail.error()));
    }
    // Planning takes the tensor index and the contract, not the reader itself.
    auto plans = qwen_decoder::plan_whole_decoder_layers(*reader.index, contract);
    if (!plans) return failed(Component::LayerAttentionProjections, qwen_decoder::fmt_qwen_llm_tensor_error(plans.error()));
    // The head and the plans are wrapped as shared pointers to const, so a host runtime and the
    // decoders built from it can refer to the same data and none of them can change it through
    // these pointers.
    return Qwen3AsrPreparedComponents{std::move(*weights), std::move(tail->token_embedding),
                                      std::make_shared<const qwen_decoder::QwenLogitsHead>(std::move(tail->logits_head)),
                                      std::make_shared<const std::vector<qwen_decoder::QwenLayerPlan>>(std::move(*plans))};
}

// Reuses the contract, plans and head already prepared in `host`, so the pack's contract is not
// worked out again for each decoder. `source` should be the pack that `host` was built from, since
// the plans describe that pack's tensors.
std::expected<qwen_decoder::QwenDecoderRuntime, qwen_decoder::QwenFamilyDecoderError> build_qwen3_asr_decoder(
    const ggml_runtime::RuntimeSource& source, const Qwen3AsrHostRuntime& host, ggml_runtime::GraphBackendKind placement,
    std::uint64_t cpu_threads, bool graph_logits, std::span<const qwen_decoder::QwenLoraTarget> lora) {
    qwen_decoder::QwenDecoderRuntimeOptions options;
    options.cpu_threads = cpu_threads;
    options.backend = placement;
    // The argument can only switch graph logits on; passing false leaves the option's default as
    // it is.
    options.graph_logits = options.graph_logits || graph_logits;
    options.lora_targets = lora;
    // The decoder multiplies the pack's own tensors instead of arena copies of them.
    options.bind_native = &source;
    // A graph head runs the pack's stored matrix; a host head is the host half's, shared.
    auto head = options.graph_logits ? nullptr : host.logits_head;
    // With graph logits the head passed here is null; otherwise it is another reference to the
    // host's head, not a copy of its weights.
    return qwen_decoder::load_qwen_llm_decoder_runtime_prepared(source, host.decoder_contract, host.decoder_plans, std::move(head),
                                                                kQwen3AsrDecoderBinding, options);
}

std::expected<std::uint64_t, std::string> qwen3_asr_host_runtime_retained_bytes(const Qwen3AsrHostRuntime& host) {
    RetainedByteTally sum;
    // Capacity is counted instead of size, since reserved but unused elements still occupy memory.
    // A window with capacity 400 adds 1600 bytes at 4 bytes per float.
    sum.add_capacity("qwen mel window", host.frontend.window.capacity(), sizeof(float));
    sum.add_capacity("qwen mel filters", host.frontend.mel_filters.capacity(), sizeof(float));
    // Each part's own quote, or its failure.
    auto add_term = [&](std::expected<std::uint64_t, std::string> term, std::string_view label) {
        if (term) sum.add_bytes(label, *term);
        else sum.fail(std::move(term.error()));
    };
    // A runtime without a tokenizer adds nothing for it and still gets a total.
    if (host.tokenizer) add_term(qwen3_asr_tokenizer_retained_bytes(*host.tokenizer), "qwen prepared tokenizer");
    add_term(quote_qwen_audio_encoder(host.encoder_weights), "qwen prepared audio weights");
    add_term(decoding::quote_mapped_token_embedding_bytes(host.embedding), "qwen prepared token embedding");
    // The head and the plans are dereferenced without a test, so `host` must hold both;
    // qwen3_asr_prepared_components always sets them.
    add_term(qwen_decoder::qwen_logits_head_retained_bytes(*host.logits_head), "qwen prepared logits");
    add_term(qwen_decoder::quote_qwen_layer_plans(*host.decoder_plans), "qwen prepared decoder plan");
    return sum.total();
}

}  // namespace vestral::models::qwen
