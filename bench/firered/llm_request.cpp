// firered_llm_request: a 30 s request (fbank, the 16-layer encoder at d 1280, adapter k 4, prefill
// of the speech rows and the prompt, 16 decode steps) at LLM width 3584 (2 layers, 28/4 heads of
// 128, ffn 18,944, head of 151,647 rows), 8 threads. Each stage's time as a share of the request's;
// the decode step's weight bytes (layer matrices and head, f16) over its median time beside the
// median read bandwidth on 8 threads measured between the steps; the adapter over the encoder.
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

namespace bench {
namespace {

using namespace vestral;
using namespace vestral::models;

constexpr std::uint64_t kSteps = 16, kSamples = 480000;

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void request(benchmark::State& state) {
    const ggml_runtime::JobCpuThreadsGuard guard(8);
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
    std::optional<audio_frontend::FeatureMatrix> features;
    std::optional<firered_aed::FireRedEncoderOutput> rows;
    std::optional<firered_llm::FireRedLlmAdapterOutput> speech;
    firered_llm::FireRedLlmPrompt prompt;
    double fbank_s = 1e30, encoder_s = 1e30, adapter_s = 1e30, prefill_s = 1e30;
    std::vector<double> steps, reads;  // each step after the first, and a read pass after each
    // The read bandwidth on as many threads, measured between the steps: both see the same load.
    static ReadPass read;
    for (auto _ : state) {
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
        const auto& g = (*decoder)->decoder.geometry;
        auto cache = qwen_decoder::allocate_qwen_host_kv_cache("bench.firered-llm.self-kv", g.n_layers, prompt.ids.size() + 511, g.n_kv_heads, g.head_dim,
                                                               (*decoder)->decoder.host_kv_element_type, false);
        if (!cache) fail(cache.error());
        firered_llm::FireRedLlmDecodeState decode(**decoder, std::move(cache->cache), prompt, speech->values);
        std::vector<std::uint32_t> generated;
        auto run_step = [&] {
            auto logits = decode.run_decoder_step({prompt.ids, generated, generated.size()});
            if (!logits) fail(logits.error().to_string());
            benchmark::DoNotOptimize(logits->logits.data());
        };
        prefill_s = std::min(prefill_s, seconds_of(run_step));
        for (std::uint64_t n = 0; n < kSteps; ++n) {
            generated.push_back(static_cast<std::uint32_t>(10 + n));
            const double s = seconds_of(run_step);
            if (n == 0) continue;
            steps.push_back(s);
            reads.push_back(read.seconds(8));
        }
    }
    const double step_s = median(steps), read_gbs = double(read.bytes()) / median(reads) / 1e9;
    const double decode_s = step_s * kSteps, total = fbank_s + encoder_s + adapter_s + prefill_s + decode_s;
    state.counters["fbank_share"] = fbank_s / total;
    state.counters["encoder_share"] = encoder_s / total;
    state.counters["adapter_share"] = adapter_s / total;
    state.counters["prefill_share"] = prefill_s / total;
    state.counters["decode_share"] = decode_s / total;
    state.counters["adapter_over_encoder"] = adapter_s / encoder_s;
    const double bytes = double((*decoder)->decoder.layer_weight_bytes) + double(ggml_nbytes((*decoder)->decoder.logits_head.graph_output));
    state.counters["step_ms"] = step_s * 1e3;
    state.counters["step_weight_MB"] = bytes / 1e6;
    state.counters["step_GB_per_s"] = bytes / step_s / 1e9;
    state.counters["read_GB_per_s_beside"] = read_gbs;
    state.counters["step_bandwidth_share"] = bytes / step_s / 1e9 / read_gbs;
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
    benchmark::RegisterBenchmark("firered_llm_request", request)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(smoke ? 1 : 2);
}

}  // namespace bench
