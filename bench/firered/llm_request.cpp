// firered_llm_request/threads:N: a 30 s request (fbank, the 16-layer encoder at d 1280, adapter k 4,
// prefill of the speech rows and the prompt, 16 decode steps) at LLM width 3584 (2 layers, 28/4 heads
// of 128, ffn 18,944, head of 151,647 rows), on 1 and 8 threads. Each stage's best time as a share of
// the request's on the slice, and as released_<stage>_share with the slice's layers scaled to the
// model's 28; the last decode step repeated in place (one an iteration) beside a read pass on as many
// threads before each: its weight bytes (layer matrices and head, as stored) over its median time,
// and step_read_share with the host keys and values it reads too; the adapter over the encoder.
#include "firered/llm_request.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../ggml/machine.h"
#include "audio_frontend/kaldi_fbank.h"
#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "ggml_runtime/runner_options.h"
#include "models/firered_aed/encoder/encoder_graph.h"
#include "models/firered_aed/encoder/encoder_runtime.h"
#include "models/firered_aed/frontend/frontend.h"
#include "models/firered_llm/decoder/greedy_decode.h"
#include "models/firered_llm/encoder/adapter_graph.h"
#include "models/firered_llm/import/runtime_contract.h"
#include "models/qwen_decoder/host_kv_admission.h"
#include "packs/runtime_source.h"
#include "shared/random_pack.h"
#include "shared/step_beside_read.h"
#include "shared/thread_counts.h"

namespace bench {
namespace {

using namespace vestral;
using namespace vestral::models;

constexpr std::uint64_t kSteps = 16, kSamples = 480000;
constexpr double kReleasedLlmLayers = 28;

struct LlmCase {
    firered_aed::FireRedConfig encoder;
    firered_llm::FireRedLlmAdapterConfig adapter;
    firered_llm::FireRedLlmDecoderConfig decoder;
    bool smoke = false;
};

LlmCase g_case;
RandomValues random_f32(37);

firered_llm::FireRedLlmDecoderConfig decoder_config(bool smoke) {
    firered_llm::FireRedLlmDecoderConfig c;
    c.n_layers = 2;
    c.d_model = smoke ? 64 : 3584;
    c.n_heads = smoke ? 4 : 28;
    c.n_kv_heads = smoke ? 2 : 4;
    c.head_dim = c.d_model / c.n_heads;
    c.ffn_dim = smoke ? 128 : 18944;
    c.vocab_size = smoke ? 1000 : 151647;
    c.max_positions = 32768;
    c.speech_token_id = static_cast<std::uint32_t>(c.vocab_size - 1);
    return c;
}

// The contract's tensors: rank-1 f32 (gains near 1), the rest f16.
std::filesystem::path write_pack() {
    auto obligations = firered_llm::firered_llm_tensor_obligations(g_case.encoder, g_case.adapter, g_case.decoder);
    if (!obligations) fail(obligations.error());
    std::vector<RandomPackTensor> tensors;
    for (const auto& o : *obligations) {
        std::vector<std::uint64_t> dims;
        if (const auto* e = std::get_if<registry::ExactDims>(&o.rule)) dims = e->dims;
        else if (const auto* v = std::get_if<registry::VectorLen>(&o.rule)) dims = {v->n};
        else fail("unexpected shape rule for " + o.tensor);
        const bool vector = dims.size() == 1;
        const bool gain = o.tensor.ends_with("norm.weight") || o.tensor.ends_with("ln.weight") || o.tensor == "frontend.cmvn.inv_stddev";
        tensors.push_back({o.tensor, dims, !vector, vector ? 0.1f : 1.0f / std::sqrt(float(dims[0])), gain ? 1.0f : 0.0f});
    }
    return write_random_pack("firered-llm", tensors, random_f32);
}

// The self keys and values a step reads from the host cache at `positions`.
double host_kv_bytes(const qwen_decoder::QwenDecoderRuntime& d, std::uint64_t positions) {
    const auto& g = d.geometry;
    const auto row = ggml_runtime::quantized_row_bytes(d.host_kv_element_type, g.head_dim);
    if (!row) fail(row.error());
    return 2.0 * double(g.n_layers) * double(positions) * double(g.n_kv_heads) * double(*row);
}

void request(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    const auto path = write_pack();
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) fail(source.error().message);
    constexpr auto kCpu = ggml_runtime::GraphBackendKind::Cpu;
    auto encoder = firered_aed::build_firered_conformer_encoder_runtime(*source, g_case.encoder, kCpu);
    if (!encoder) fail(encoder.error().to_string());
    auto adapter = firered_llm::build_firered_llm_adapter_runtime(*source, kCpu);
    if (!adapter) fail(adapter.error().to_string());
    auto decoder = firered_llm::build_firered_llm_decoder_runtime(*source, g_case.decoder);
    if (!decoder) fail(decoder.error().to_string());
    const auto fbank = audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_POVEY_OPTIONS);
    const std::vector<float> samples = random_f32(g_case.smoke ? kSamples / 15 : kSamples, 0.3f);
    const std::vector<float> neg_mean(80, -10.0f), inv_stddev(80, 0.2f);
    const auto& g = (*decoder)->decoder.geometry;
    std::optional<audio_frontend::FeatureMatrix> features;
    std::optional<firered_aed::FireRedEncoderOutput> rows;
    std::optional<firered_llm::FireRedLlmAdapterOutput> speech;
    firered_llm::FireRedLlmPrompt prompt;
    // The reservation outlives the decode state that holds its cache.
    std::optional<qwen_decoder::QwenHostKvCacheOwner> kv;
    std::optional<firered_llm::FireRedLlmDecodeState> decode;
    std::vector<std::uint32_t> generated;
    auto run_step = [&] {
        auto logits = decode->run_decoder_step({prompt.ids, generated, generated.size()});
        if (!logits) fail(logits.error().to_string());
        benchmark::DoNotOptimize(logits->logits.data());
    };
    double fbank_s = 1e30, encoder_s = 1e30, adapter_s = 1e30, prefill_s = 1e30, decode_s = 1e30;
    for (int run = 0; run < (g_case.smoke ? 1 : 2); ++run) {
        fbank_s = std::min(fbank_s, seconds_of([&] {
            features.emplace(*audio_frontend::compute_kaldi_fbank(fbank, samples));
            if (!firered_aed::apply_firered_cmvn(features->values, features->width, neg_mean, inv_stddev)) fail("cmvn failed");
        }));
        encoder_s = std::min(encoder_s, seconds_of([&] {
            auto out = firered_aed::run_firered_aed_encoder_graph(**encoder, features->values, features->frames);
            if (!out) fail(out.error().to_string());
            rows.emplace(std::move(*out));
        }));
        adapter_s = std::min(adapter_s, seconds_of([&] {
            auto out = firered_llm::run_firered_llm_adapter_graph(**adapter, rows->data, rows->frames, rows->width, g_case.adapter.downsample_rate,
                                                                  g_case.adapter.llm_dim);
            if (!out) fail(out.error().to_string());
            speech.emplace(std::move(*out));
        }));
        // The ChatML turn's length around the speech rows; the ids themselves do not change the cost.
        prompt.ids.assign(speech->out_frames + 20, 100);
        prompt.speech_start = 5;
        prompt.speech_rows = speech->out_frames;
        decode.reset();
        kv.reset();
        auto cache = qwen_decoder::allocate_qwen_host_kv_cache("bench.firered-llm.self-kv", g.n_layers, prompt.ids.size() + 511, g.n_kv_heads, g.head_dim,
                                                               (*decoder)->decoder.host_kv_element_type, false);
        if (!cache) fail(cache.error());
        kv.emplace(std::move(*cache));
        decode.emplace(**decoder, std::move(kv->cache), prompt, speech->values);
        generated.clear();
        prefill_s = std::min(prefill_s, seconds_of(run_step));
        decode_s = std::min(decode_s, seconds_of([&] {
            for (std::uint64_t n = 0; n < kSteps; ++n) {
                generated.push_back(static_cast<std::uint32_t>(10 + n));
                run_step();
            }
        }));
    }
    // The last step again, its row rewritten in place, with a read pass on as many threads before each.
    const StepBesideRead t = time_step_beside_read(state, threads, run_step);
    const double total = fbank_s + encoder_s + adapter_s + prefill_s + decode_s;
    state.counters["fbank_share"] = fbank_s / total;
    state.counters["encoder_share"] = encoder_s / total;
    state.counters["adapter_share"] = adapter_s / total;
    state.counters["prefill_share"] = prefill_s / total;
    state.counters["decode_share"] = decode_s / total;
    state.counters["adapter_over_encoder"] = adapter_s / encoder_s;
    const double layer_bytes = double((*decoder)->decoder.layer_weight_bytes), head = double(ggml_nbytes((*decoder)->decoder.logits_head.graph_output));
    const double bytes = layer_bytes + head;
    state.counters["step_ms"] = t.step_seconds * 1e3;
    state.counters["step_weight_MB"] = bytes / 1e6;
    state.counters["step_GB_per_s"] = bytes / t.step_seconds / 1e9;
    state.counters["read_GB_per_s_beside"] = t.read_gbs;
    state.counters["step_bandwidth_share"] = bytes / t.step_seconds / 1e9 / t.read_gbs;
    const double kv_bytes = host_kv_bytes((*decoder)->decoder, prompt.ids.size() + generated.size());
    report_step_read_share(state, bytes + kv_bytes, t);
    // The language model's 28 layers, which the slice stands for: the prefill split by its products
    // (every prompt row through the layers, the head on the last), a step by the bytes it reads.
    const double scale = kReleasedLlmLayers / double(g.n_layers);
    report_stage_shares(state, {{"released_fbank", fbank_s},
                                {"released_encoder", encoder_s},
                                {"released_adapter", adapter_s},
                                {"released_prefill", released_by_parts(prefill_s, layer_bytes * double(prompt.ids.size()), head, scale)},
                                {"released_decode", released_by_parts(decode_s, layer_bytes + kv_bytes, head, scale)}});
    decode.reset();
    kv.reset();
    decoder->reset();
    adapter->reset();
    encoder->reset();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

void register_firered_llm_request(const firered_aed::FireRedConfig& encoder, bool smoke) {
    g_case = {encoder, {4, 0}, decoder_config(smoke), smoke};
    // The published encoder's depth, so the adapter and the prefill stand beside a whole encoder.
    if (!smoke) g_case.encoder.encoder_n_layers = 16;
    g_case.adapter.llm_dim = g_case.decoder.d_model;
    bench::over_threads(benchmark::RegisterBenchmark("firered_llm_request", request), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(smoke ? 2 : 16);
}

}  // namespace bench
