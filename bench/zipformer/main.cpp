// vestral-bench-zipformer: the Zipformer transducer on seeded random f16 weights at the published
// six-stack shape (widths 192, 256, 512, 768, 512, 256; one layer per stack; joiner 512, vocabulary
// 500) over 30 s of audio, beside the machine's measured FMA peak.
//   utterance/threads:N/chunks:B
//                         the whole road (log-mel rows, the chunks through the streaming encoder
//                         B at a time, the last few alone; greedy search): real-time factor, the
//                         encoder's share of it, the emissions per encoder frame, the graph builds
//                         (one per shape: B chunks and one),
//                         the layers' weight products in GFLOP/s over the encoder's time and as a
//                         share of the FMA peak on as many threads, their weights' megabytes and
//                         the rate the encoder's time reads them at (on one thread also as a share
//                         of the machine's one-thread read rate), and the 8/1 speed-up beside
//                         the machine's 8/1 peak ratio
//   live/threads:N        30 s pushed in 20 ms frames into the live decoder, then finished: its
//                         real-time factor, its processor time on all threads per second of audio
//                         (cpu_per_audio_second), and outside_share, the stream's own time beside
//                         the runtime's jobs (the chunks, the search, the token text) over the whole
//   symbol                the host decoder and joiner of one emitted symbol: the decoder vector,
//                         its projection and the joiner's logits
//   request_30s/threads:N one 30 s request at the large model's depth (2, 2, 4, 5, 4 and 2 layers
//                         per stack, the widths above; a pack of its own), its stages as the
//                         utterance road runs them, each timed: the front end (0.8 s of silence
//                         appended, log-mel rows), the encoder (the chunks sixteen at a time, the
//                         last few alone) and the host greedy search over each batch's frames:
//                         front_end_share, encoder_share and decode_share
//   decode_step/threads:N the same symbol as `symbol`, each after a read pass on N threads: the
//                         bytes it reads (the context's embedding rows, the decoder convolution,
//                         the decoder projection and the joiner's output linear, all f32 on the
//                         host) over its median time as a share of that pass. The host search runs
//                         on the calling thread at any thread count.
// The joiner's blank bias is raised so that every frame ends in a blank, the search's least work:
// the random weights would otherwise emit the eight-symbol cap at every frame, and the one-thread
// host search would hide the encoder's scaling. `symbol` prices what each emission adds.
// Full run: vestral-bench-zipformer; --smoke runs the tiny two-stack shape over 1 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "execution/native_execution_scope.h"
#include "ggml.h"
#include "ggml_runtime/runner_options.h"
#include "models/xasr_zipformer/executor/live_decoder.h"
#include "models/xasr_zipformer/executor/utterance.h"
#include "models/xasr_zipformer/frontend/fbank.h"
#include "models/xasr_zipformer/import/metadata.h"
#include "models/xasr_zipformer/import/tensor_contract.h"
#include "packs/gguf_write.h"
#include "packs/pack_metadata.h"
#include "packs/runtime_source.h"
#include "shared/model_bench_main.h"
#include "shared/process_cpu.h"
#include "shared/random_values.h"
#include "shared/scratch_path.h"
#include "shared/smoke_flag.h"
#include "shared/step_beside_read.h"

namespace {

using namespace vestral;
using namespace vestral::models::xasr_zipformer;
using Clock = std::chrono::steady_clock;

bench::Machine g_machine;
bench::FmaPeaks g_fma;
bool g_smoke = false;
std::map<std::int64_t, double> g_seconds_1;  // by chunks at a time

struct Shape {
    XasrZipformerConfigJson config;
    std::vector<std::uint64_t> feed_forward, pos_heads;
};

// `deep`: the large model's layer counts in place of one layer per stack (the smoke run keeps its own).
Shape shape(bool deep = false) {
    XasrZipformerConfigJson c;
    if (g_smoke) {
        c = {{1, 1}, {32, 48}, {8, 8}, {4, 4}, {2, 2}, {5, 5}, {48, 24}, {1, 2}, 80, 32, 128, 2, 24, 0};
        return {c, {64, 64}, {4, 4}};
    }
    c = {deep ? std::vector<std::uint32_t>{2, 2, 4, 5, 4, 2} : std::vector<std::uint32_t>{1, 1, 1, 1, 1, 1}, {192, 256, 512, 768, 512, 256}, {32, 32, 32, 32, 32, 32}, {12, 12, 12, 12, 12, 12}, {4, 4, 4, 8, 4, 4},
         {31, 31, 15, 15, 15, 31}, {128, 64, 32, 16, 32, 64}, {1, 2, 4, 8, 4, 2}, 80, 32, 512, 2, 500, 0};
    return {c, {512, 768, 1536, 2048, 1536, 768}, {4, 4, 4, 4, 4, 4}};
}

// The widths the contract leaves to the pack, by tensor: the feed-forward, attention and
// nonlinear-attention projections.
std::vector<std::uint64_t> dims_of(const XasrTensorRequirement& r, const Shape& s) {
    if (const auto* exact = std::get_if<XasrExact>(&r.expectation)) return exact->dims;
    if (const auto* vector = std::get_if<XasrVectorLen>(&r.expectation)) return {vector->n};
    const std::string& name = r.name;
    const std::size_t stack = static_cast<std::size_t>(std::stoul(name.substr(std::string("encoder.encoders.").size())));
    const XasrZipformerConfigJson& c = s.config;
    const std::uint64_t d = c.encoder_dims[stack], heads = c.num_heads[stack], pos = heads * s.pos_heads[stack];
    std::uint64_t hidden = s.feed_forward[stack];
    if (name.find("self_attn_weights.in_proj") != std::string::npos) hidden = 2 * heads * c.query_head_dims[stack] + pos;
    if (name.find("self_attn_weights.linear_pos") != std::string::npos) return {48, pos};
    if (name.find(".self_attn1.") != std::string::npos || name.find(".self_attn2.") != std::string::npos) hidden = heads * c.value_head_dims[stack];
    if (name.find("nonlin_attention") != std::string::npos) hidden = 3 * (3 * d / 4);
    const bool out = name.find("out_proj") != std::string::npos;
    if (name.find("nonlin_attention.out_proj") != std::string::npos) hidden = 3 * d / 4;
    if (name.ends_with(".bias")) return {hidden};
    return out ? std::vector<std::uint64_t>{hidden, d} : std::vector<std::uint64_t>{d, hidden};
}

struct LayerProducts {
    double flops = 0;    // multiply-adds, two FLOPs each
    double weight_bytes = 0;  // f16, each read once per chunk
};

// The layers' weight products in one chunk: every rank-2 layer weight over its stack's frames, the
// positional projection over its table's rows.
LayerProducts layer_products_per_chunk(const XasrZipformerMetadata& m, std::uint64_t embed_frames) {
    const Shape s = shape();
    LayerProducts p;
    for (const XasrTensorRequirement& r : xasr_runtime_tensor_requirements(m)) {
        if (!r.name.starts_with("encoder.encoders.") || !r.name.ends_with(".weight")) continue;
        const std::vector<std::uint64_t> dims = dims_of(r, s);
        if (dims.size() != 2) continue;  // the depthwise convolutions' kernels
        const std::size_t stack = static_cast<std::size_t>(std::stoul(r.name.substr(std::string("encoder.encoders.").size())));
        const std::uint64_t f = m.downsampling_factors[stack], frames = (embed_frames + f - 1) / f;
        const bool table = r.name.find("linear_pos") != std::string::npos;
        p.flops += 2.0 * double(dims[0]) * double(dims[1]) * double(table ? m.left_context_len[stack] + 2 * frames - 1 : frames);
        p.weight_bytes += double(dims[0]) * double(dims[1]) * sizeof(ggml_fp16_t);
    }
    return p;
}

std::map<bool, std::filesystem::path> g_packs;  // by depth
constexpr float kBlankBias = 1.0f;

std::filesystem::path write_pack(bool deep) {
    const Shape s = shape(deep);
    const auto path = bench::scratch_path(deep ? "zipformer-deep.gguf" : "zipformer.gguf");
    std::filesystem::remove(path);
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("xasr-zipformer-transducer");
    put_xasr_metadata(metadata, s.config);
    std::vector<std::string> tokens{"<blk>"};
    for (std::uint32_t i = 1; i < s.config.vocab_size; ++i) tokens.push_back(fmt::format("\u2581t{}", i));
    ggml_runtime::put_pack_metadata_string_array(metadata, "tokenizer.ggml.tokens", std::move(tokens));
    ggml_runtime::GgufMetadata as_read;  // the geometry keys as a pack reader sees them
    for (const auto& [key, value] : metadata) {
        if (const auto* text = std::get_if<std::string>(&value.v)) as_read.values[key].v = *text;
        if (const auto* number = std::get_if<std::uint32_t>(&value.v)) as_read.values[key].v = *number;
    }
    auto geometry = read_xasr_metadata(as_read);
    if (!geometry) bench::fail(geometry.error().to_string());
    bench::RandomValues random(68);
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    const auto requirements = xasr_runtime_tensor_requirements(*geometry);
    payloads.reserve(requirements.size());
    for (const XasrTensorRequirement& r : requirements) {
        const std::vector<std::uint64_t> dims = dims_of(r, s);
        std::uint64_t n = 1;
        for (std::uint64_t x : dims) n *= x;
        const bool matrix = dims.size() == 2 && r.name.ends_with(".weight") && r.name != "decoder.embedding.weight";
        std::vector<float> values = random(n, matrix ? 1.0f / std::sqrt(float(dims[0])) : 0.1f, r.name.find("scale") != std::string::npos ? 0.5f : 0.0f);
        if (r.name == "joiner.output_linear.bias") values[s.config.blank_id] += kBlankBias;
        std::vector<unsigned char> bytes;
        if (matrix) {
            bytes.resize(values.size() * sizeof(ggml_fp16_t));
            ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), static_cast<std::int64_t>(values.size()));
        } else {
            bytes.resize(values.size() * 4);
            std::memcpy(bytes.data(), values.data(), bytes.size());
        }
        payloads.push_back(std::move(bytes));
        tensors.push_back({compact_xasr_tensor_name(r.name), dims, payloads.back(),
                           matrix ? ggml_runtime::GgufPackTensorType::F16 : ggml_runtime::GgufPackTensorType::F32});
    }
    if (auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors); !ok) bench::fail(ok.error().to_string());
    return path;
}

// The runner's thread count is taken when it is built.
XasrZipformerPreparedRuntime load(int threads, bool deep = false) {
    deep = deep && !g_smoke;  // the smoke shape has one depth
    if (!g_packs.contains(deep)) g_packs[deep] = write_pack(deep);
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto source = ggml_runtime::open_runtime_source(g_packs[deep]);
    if (!source) bench::fail(source.error().message);
    auto opened = quote_xasr_pack(*source);
    if (!opened) bench::fail(opened.error());
    auto runtime = build_xasr_prepared_runtime(*opened, *source, ggml_runtime::GraphBackendKind::Cpu);
    if (!runtime) bench::fail(runtime.error());
    return std::move(*runtime);
}

std::uint64_t window_rows(const XasrZipformerPreparedRuntime& runtime) { return runtime.metadata.decode_chunk_len + kXasrChunkLookahead; }

// The chunks of `seconds` of audio with the tail's silence.
std::uint64_t chunks_of(const XasrZipformerPreparedRuntime& runtime, double seconds) {
    return (static_cast<std::uint64_t>(seconds * 16000) + kXasrTailSilenceSamples) / 160 / runtime.metadata.decode_chunk_len;
}

// The encoder over `chunks` windows continuing one stream, `at_once` of them at a time while that
// many are left, then one by one, as the chunk driver feeds a whole utterance; `each` is handed
// every batch's output and its chunk count.
template <class Each>
void encode_stream(XasrZipformerPreparedRuntime& runtime, std::span<const float> window, std::uint64_t chunks, std::uint64_t at_once, Each&& each) {
    std::vector<float> windows;
    for (std::uint64_t j = 0; j < at_once; ++j) windows.insert(windows.end(), window.begin(), window.end());
    std::optional<XasrEncoderStreamState> stream;
    for (std::uint64_t c = 0; c < chunks;) {
        const std::uint64_t n = chunks - c >= at_once ? at_once : 1;
        auto chunk = run_xasr_encoder_chunk(*runtime.encoder, std::span(windows).first(n * window.size()), window_rows(runtime), stream ? &*stream : nullptr, false, n);
        if (!chunk) bench::fail(chunk.error());
        each(*chunk, n);
        stream = std::move(chunk->state);
        c += n;
    }
}

void utterance(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const std::uint64_t at_once = static_cast<std::uint64_t>(state.range(1));
    XasrZipformerPreparedRuntime runtime = load(threads);
    const double seconds = g_smoke ? 1.0 : 30.0;
    bench::RandomValues random(7);
    const std::vector<float> audio = random(static_cast<std::uint64_t>(seconds * 16000), 0.1f);
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    double best = 1e30, encoder_share = 0, per_frame = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto decoded = decode_xasr_utterance(runtime, audio, {}, at_once);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!decoded) bench::fail(decoded.error());
        if (took < best) {
            best = took;
            per_frame = double(decoded->emissions.tokens.size()) / double(decoded->encoder_frames);
        }
        benchmark::DoNotOptimize(decoded->emissions.tokens.data());
    }
    // The encoder alone over the same number of windows, continuing one stream, as many at a time.
    {
        const std::uint64_t rows = window_rows(runtime);
        const std::vector<float> window = random(rows * 80, 1.0f);
        const std::uint64_t chunks = chunks_of(runtime, seconds);
        const auto t0 = Clock::now();
        // The layer products are the ones with f16 weights (the embed's convolution kernels are f32).
        const double product_seconds = bench::product_node_seconds(GGML_TYPE_F16, [&] {
            encode_stream(runtime, window, chunks, at_once, [](const auto&, std::uint64_t) {});
        });
        const double encoder_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        encoder_share = encoder_seconds / best;
        // Over the whole encoder's time (embed, attention products and norms included): a floor.
        const LayerProducts products = layer_products_per_chunk(runtime.metadata, (rows - 7) / 2 - 3);
        const double gemm_gflops = products.flops * double(chunks) / encoder_seconds / 1e9;
        // The layer weights pass through once per chunk; past the last-level cache they come from memory, a
        // floor under the encoder's time beside the multiply-adds.
        state.counters["layer_weight_MB"] = products.weight_bytes / 1e6;
        state.counters["layer_weight_GB_per_s"] = products.weight_bytes * double(chunks) / encoder_seconds / 1e9;
        if (threads == 1) state.counters["layer_weight_read_share_1t"] = state.counters["layer_weight_GB_per_s"] / g_machine.read_gbs_1;
        const double peak = g_fma.at(threads);
        state.counters["layer_gemm_GFLOP_per_s"] = gemm_gflops;
        state.counters[bench::thread_counter("layer_gemm_fma_peak_share", threads)] = gemm_gflops / peak;
        // The same flops over the f16 product nodes' own wall time alone (the embed's output projection
        // is among them without its flops: a floor too).
        state.counters[bench::thread_counter("layer_gemm_nodes_fma_peak_share", threads)] =
            products.flops * double(chunks) / product_seconds / 1e9 / peak;
    }
    if (threads == 1) g_seconds_1[state.range(1)] = best;
    state.counters["real_time_factor"] = best / seconds;
    state.counters["encoder_share"] = encoder_share;
    state.counters["emissions_per_frame"] = per_frame;
    state.counters["graph_builds"] = static_cast<double>(runtime.encoder->graph_builds);
    if (threads > 1 && g_seconds_1.contains(state.range(1))) {
        const std::string over = "_" + std::to_string(threads) + "_over_1";
        state.counters["speedup" + over] = g_seconds_1[state.range(1)] / best;
        state.counters["peak_ratio" + over] = g_fma.at(threads) / g_fma.at(1);
    }
}

// One emitted symbol on the host, as the greedy search runs it after a non-blank: the decoder over
// the new context and its projection, then the joiner's logits over a fixed frame's projection.
class SymbolStep {
  public:
    SymbolStep() : runtime_(load(1)), scratch_(new_xasr_joiner_scratch(decoding().joiner)), context_(blank_xasr_decoder_context(decoding())) {
        bench::RandomValues random(11);
        const std::vector<float> frame = random(runtime_.metadata.max_encoder_dim(), 1.0f);
        const XasrLinear& projection = decoding().joiner.encoder_proj;
        if (auto ok = xasr_linear_matvec(projection.weight, frame, projection.bias, scratch_.encoder_projection); !ok) bench::fail(ok.error());
    }

    const XasrHostDecoding& decoding() const { return *runtime_.decoding; }

    void operator()() {
        context_.push(next_);  // a new symbol: the decoder runs again
        next_ = next_ % (runtime_.metadata.vocab_size - 1) + 1;
        if (auto ok = project_xasr_decoder(decoding(), scratch_, context_.ids); !ok) bench::fail(ok.error());
        auto token = select_xasr_joiner_token(decoding().joiner, scratch_);
        if (!token) bench::fail(token.error());
        benchmark::DoNotOptimize(*token);
    }

  private:
    XasrZipformerPreparedRuntime runtime_;
    XasrJoinerScratch scratch_;
    XasrDecoderContext context_;
    std::uint32_t next_ = 1;
};

void symbol(benchmark::State& state) {
    SymbolStep step;
    const ggml_runtime::JobCpuThreadsGuard guard(1);
    for (auto _ : state) step();
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void request_30s(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    XasrZipformerPreparedRuntime runtime = load(threads, true);
    const double seconds = g_smoke ? 1.0 : 30.0;
    bench::RandomValues random(7);
    const std::vector<float> audio = random(static_cast<std::uint64_t>(seconds * 16000), 0.1f);
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    const XasrFbankFrontend frontend = new_xasr_fbank_frontend();
    double front_end = 0, encoder = 0, decode = 0;
    std::size_t tokens = 0;
    auto request = [&] {
        auto start = Clock::now();
        std::vector<float> padded(audio);
        padded.resize(audio.size() + kXasrTailSilenceSamples, 0.0f);
        auto rows = compute_xasr_fbank_range(frontend, padded, 0, 0, xasr_fbank_frame_count(padded.size()));
        front_end += since(start);
        if (!rows) bench::fail(rows.error().to_string());
        // Every window costs the same whatever its rows; the first one's stand for all.
        const std::span<const float> window = std::span<const float>(*rows).first(window_rows(runtime) * kXasrFbankBins);
        XasrDecodeState decoded = init_xasr_decode_state(runtime);
        double searching = 0;
        start = Clock::now();
        encode_stream(runtime, window, chunks_of(runtime, seconds), kXasrUtteranceChunks, [&](const XasrEncoderChunk& out, std::uint64_t n) {
            const auto search = Clock::now();
            const std::uint64_t frames = out.frames / n;
            for (std::uint64_t j = 0; j < n; ++j) {
                const XasrGreedyChunk part{std::span<const float>(out.output).subspan(j * frames * out.width, frames * out.width), frames, out.width,
                                           decoded.encoder_frames};
                auto emitted = decode_xasr_greedy_host(part, *runtime.decoding, kXasrMaxSymbolsPerFrame, decoded.emissions, {});
                if (!emitted) bench::fail(emitted.error());
                decoded.encoder_frames += frames;
            }
            searching += since(search);
        });
        encoder += since(start) - searching;
        decode += searching;
        tokens = decoded.emissions.tokens.size();
    };
    request();  // builds both graphs
    front_end = encoder = decode = 0;
    for (auto _ : state) request();
    const double n = double(state.iterations());
    bench::report_stage_shares(state, {{"front_end", front_end / n}, {"encoder", encoder / n}, {"decode", decode / n}});
    state.counters["tokens"] = double(tokens);
}

// A live stream as a session drives it: 30 s of audio pushed in 20 ms frames, then finished. The
// runtime's jobs run on the calling thread (a session sends them to the runtime owner's thread)
// and are timed: outside_share is the stream's own work beside them (frames, log-mel rows, the
// rows and samples it keeps) over the stream's whole time.
void live(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    XasrZipformerPreparedRuntime runtime = load(threads);
    const double seconds = g_smoke ? 1.0 : 30.0;
    bench::RandomValues random(7);
    const std::vector<float> audio = random(static_cast<std::uint64_t>(seconds * 16000), 0.1f);
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    constexpr std::size_t kFrame = 320;
    double whole = 0, jobs = 0, cpu = 0;
    auto stream = [&] {
        const auto start = Clock::now();
        const double cpu_start = bench::process_cpu_seconds();
        auto decoder = XasrLiveDecoder::open([&](const std::function<void(XasrZipformerPreparedRuntime&)>& job) -> std::expected<void, std::string> {
            const auto begin = Clock::now();
            job(runtime);
            jobs += since(begin);
            return {};
        });
        if (!decoder) bench::fail(decoder.error());
        for (std::size_t at = 0; at + kFrame <= audio.size(); at += kFrame) {
            if (auto pushed = (*decoder)->push(std::span(audio).subspan(at, kFrame)); !pushed) bench::fail(pushed.error());
        }
        if (auto finished = (*decoder)->finish(); !finished) bench::fail(finished.error());
        whole += since(start);
        cpu += bench::process_cpu_seconds() - cpu_start;
    };
    stream();  // builds the chunk graph
    whole = jobs = cpu = 0;
    for (auto _ : state) stream();
    state.counters["real_time_factor"] = whole / double(state.iterations()) / seconds;
    state.counters["cpu_per_audio_second"] = cpu / double(state.iterations()) / seconds;
    state.counters["outside_share"] = (whole - jobs) / whole;
}

double matrix_bytes(const XasrWeightMatrix& m) { return double(m.values.size()) * sizeof(float); }

// What one symbol reads: the context's embedding rows, the decoder convolution, the decoder
// projection and the joiner's output linear with their biases, and the two projected vectors.
double symbol_bytes(const XasrHostDecoding& d) {
    const XasrJoinerWeights& j = d.joiner;
    double bytes = double(d.context_size * d.decoder.embedding.input_dim) * sizeof(float);
    bytes += double(d.decoder.conv.values.size()) * sizeof(float);
    bytes += matrix_bytes(j.decoder_proj.weight) + double(j.decoder_proj.bias.size()) * sizeof(float);
    bytes += matrix_bytes(j.output_linear.weight) + double(j.output_linear.bias.size()) * sizeof(float);
    return bytes + double(j.encoder_proj.weight.output_dim + j.decoder_proj.weight.output_dim) * sizeof(float);
}

void decode_step(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    SymbolStep step;
    const ggml_runtime::JobCpuThreadsGuard guard(1);
    const bench::StepBesideRead t = bench::time_step_beside_read(state, threads, step);
    bench::report_step_read_share(state, symbol_bytes(step.decoding()), t);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::run_bench_in_scope(std::move(args), [&] {
        g_machine = bench::measure_machine(g_smoke);
        g_fma = bench::FmaPeaks(g_machine.fma_gflops_1, bench::thread_counts({1, 8}), g_smoke ? 0.02 : 0.3);
        std::printf("machine: FMA peak %.1f GFLOP/s (1 thread)%s\n", g_machine.fma_gflops_1, g_fma.describe().c_str());
        auto* utterances = benchmark::RegisterBenchmark("utterance", utterance);
        for (std::int64_t chunks : {std::int64_t{1}, std::int64_t{kXasrUtteranceChunks}}) {
            for (int threads : bench::thread_counts({1, 8})) utterances->Args({threads, chunks});
        }
        utterances->ArgNames({"threads", "chunks"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 2);
        bench::over_threads(benchmark::RegisterBenchmark("live", live), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 2);
        benchmark::RegisterBenchmark("symbol", symbol)->Unit(benchmark::kMicrosecond)->Iterations(g_smoke ? 10 : 2000);
        bench::over_threads(benchmark::RegisterBenchmark("request_30s", request_30s), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 2);
        bench::over_threads(benchmark::RegisterBenchmark("decode_step", decode_step), {1, 8})->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(g_smoke ? 3 : 300);
    });
    std::error_code ignored;
    for (const auto& [deep, path] : g_packs) std::filesystem::remove(path, ignored);
    return 0;
}
