// vestral-bench-granite: one Granite decoder step on seeded random weights (matrices f16) at the released
// language model's width (hidden 2048, 32/8 heads of 64, ffn 8192, two layers, vocabulary 100,353) with
// 300 cached positions, 8 threads, beside the machine's read bandwidth.
//   decode_step/reusable   the device path's one-token graph over the resident arena (built once, re-run):
//                          the bytes one step reads (weights, head, cached keys and values) over its time
//                          as a share of the read bandwidth
//   decode_step/host       the host-KV step, which uploads the whole cached history every step: the same
//                          share, and the history upload's share of the bytes the step moves
// Full run: vestral-bench-granite; --smoke runs a hidden 64 slice over 20 positions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ggml_runtime/runner_options.h"
#include "models/granite_speech/decoder/session_runner.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "shared/model_bench_main.h"
#include "shared/random_pack.h"
#include "shared/smoke_flag.h"

namespace {

using namespace vestral;
using namespace vestral::models::granite_speech;
using bench::fail;

bench::Machine g_machine;
bool g_smoke = false;
bench::RandomValues random_f32(74);
constexpr const char* kEmbedding = "language_model.model.embed_tokens.weight";

GraniteDecoderConfig config() {
    if (g_smoke) return {64, 2, 4, 2, 16, 128, 1000, 1e-5f, 10000.0f, 0.0625f, 12.0f, 0.22f, 8.0f};
    return {2048, 2, 32, 8, 64, 8192, 100353, 1e-5f, 10000.0f, 0.015625f, 12.0f, 0.22f, 8.0f};
}
std::uint64_t cached() { return g_smoke ? 20 : 300; }

std::filesystem::path write_pack() {
    const GraniteDecoderConfig c = config();
    const std::uint64_t d = c.hidden_size, qd = c.num_attention_heads * c.head_dim, kvd = c.num_key_value_heads * c.head_dim, f = c.intermediate_size;
    const float w = 1.0f / std::sqrt(float(d));
    std::vector<bench::RandomPackTensor> tensors;
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        const std::string p = "language_model.model.layers." + std::to_string(l) + ".";
        tensors.push_back({p + "input_layernorm.weight", {d}, false, 0.1f, 1.0f});
        tensors.push_back({p + "self_attn.q_proj.weight", {d, qd}, true, w});
        tensors.push_back({p + "self_attn.k_proj.weight", {d, kvd}, true, w});
        tensors.push_back({p + "self_attn.v_proj.weight", {d, kvd}, true, w});
        tensors.push_back({p + "self_attn.o_proj.weight", {qd, d}, true, 1.0f / std::sqrt(float(qd))});
        tensors.push_back({p + "post_attention_layernorm.weight", {d}, false, 0.1f, 1.0f});
        tensors.push_back({p + "mlp.gate_proj.weight", {d, f}, true, w});
        tensors.push_back({p + "mlp.up_proj.weight", {d, f}, true, w});
        tensors.push_back({p + "mlp.down_proj.weight", {f, d}, true, 1.0f / std::sqrt(float(f))});
    }
    tensors.push_back({"language_model.model.norm.weight", {d}, false, 0.1f, 1.0f});
    tensors.push_back({kEmbedding, {d, c.vocab_size}, true, 0.1f});
    tensors.push_back({"language_model.lm_head.weight", {d, c.vocab_size}, true, w});
    return bench::write_random_pack("granite", tensors, random_f32);
}

struct Pack {
    std::filesystem::path path;
    ggml_runtime::RuntimeSource source;
    ggml_runtime::GgufTensorReader reader;
    decoding::MappedTokenEmbedding host_embedding;
};
std::optional<Pack> g_pack;

const Pack& pack() {
    if (!g_pack) {
        auto path = write_pack();
        auto source = ggml_runtime::open_runtime_source(path);
        if (!source) fail(source.error().message);
        auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
        if (!reader) fail(reader.error().to_string());
        auto embedding = decoding::map_token_embedding(*reader, kEmbedding, config().hidden_size, config().vocab_size);
        if (!embedding) fail(embedding.error().to_string());
        g_pack.emplace(Pack{path, std::move(*source), std::move(*reader), std::move(*embedding)});
    }
    return *g_pack;
}

// The f16 weights one step reads (every layer matrix, the head, one embedding row) and the cached keys
// and values it attends over, f32.
double weight_bytes() {
    const GraniteDecoderConfig c = config();
    const double d = double(c.hidden_size), qd = double(c.num_attention_heads * c.head_dim), kvd = double(c.num_key_value_heads * c.head_dim);
    const double layer = 2 * d * qd + 2 * d * kvd + 3 * d * double(c.intermediate_size);
    return 2 * (double(c.num_hidden_layers) * layer + d * double(c.vocab_size) + d);
}
double history_bytes() {
    const GraniteDecoderConfig c = config();
    return 2.0 * double(c.num_hidden_layers) * double(cached()) * double(c.num_key_value_heads * c.head_dim) * 4;
}

// A prompt of `cached()` text tokens, prefilled; then steps each feeding back a token, the fastest timed.
void decode_step(benchmark::State& state) {
    const bool reusable = state.range(0) == 1;
    const ggml_runtime::JobCpuThreadsGuard guard(8);
    const GraniteDecoderConfig c = config();
    auto session = init_granite_session_runner(c, pack().source, reusable ? std::optional(GraniteEmbeddingDescriptor{kEmbedding, c.hidden_size, c.vocab_size}) : std::nullopt,
                                               ggml_runtime::GraphBackendKind::Cpu, false, reusable);
    if (!session) fail(session.error().to_string());
    std::vector<std::int32_t> prompt(cached());
    for (std::uint64_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::int32_t>(7 + i % 500);
    const std::vector<std::uint32_t> ids(prompt.begin(), prompt.end());
    const std::uint64_t span = prompt.size() + 255;
    double best = 1e30;
    for (auto _ : state) {
        GraniteAudioDecoderStep step(**session, pack().host_embedding, prompt, {}, span, span);
        std::vector<std::uint32_t> generated;
        for (std::size_t i = 0; i < 5; ++i) {
            auto out = bench::seconds_of([&] {
                auto o = step.step(ids, generated, i);
                if (!o) fail(o.error());
                benchmark::DoNotOptimize(o->logits.data());
            });
            // The prefill and the first step (which builds the reusable graph) are not timed.
            if (i > 1) best = std::min(best, out);
            generated.push_back(11 + static_cast<std::uint32_t>(i));
        }
        reset_granite_decode_session(**session);
    }
    const double moved = weight_bytes() + history_bytes();
    state.counters["step_us"] = best * 1e6;
    state.counters["bandwidth_share"] = moved / best / 1e9 / g_machine.read_gbs_all;
    if (!reusable) state.counters["upload_share"] = history_bytes() / moved;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::ModelBenchMachine measured;
    bench::run_model_bench(std::move(args), g_smoke, measured, [&] {
        g_machine = measured.machine;
        benchmark::RegisterBenchmark("decode_step/host", decode_step)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(g_smoke ? 1 : 3);
        benchmark::RegisterBenchmark("decode_step/reusable", decode_step)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(g_smoke ? 1 : 3);
    });
    std::error_code ignored;
    if (g_pack) std::filesystem::remove(g_pack->path, ignored);
    return 0;
}
