#include "serve_batch.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "execution/native_execution_scope.h"
#include "fixture_pack.h"
#include "models/whisper/executor/request_path.h"
#include "models/whisper/runtime/runner_options.h"
#include "models/whisper/runtime/runtime_materialization.h"
#include "models/whisper/serve_batch/serve_batch_lane.h"
#include "simulated_gpu.h"
#include "shared/scratch_path.h"

namespace bench {

using namespace vestral;
using namespace vestral::models::whisper;
namespace {

using Family = WhisperServeBatchFamily;
using Job = serve_batch::ServeBatchRequest<Family>;
using Reply = serve_batch::ServeBatchReply<Family>;

constexpr std::size_t kRequests = 16;    // per timed round, the same at every width
constexpr std::size_t kTokenBudget = 24;  // below 32, so a reply's context ids are its generated tokens

struct Served {
    std::shared_ptr<const MaterializedWhisperRuntime> runtime;
    std::filesystem::path pack;
    std::vector<WhisperServeBatchRequest> requests;  // one per fixture clip
};

// A request of one clip as a lane takes it: the encoder has run; the decoder runs on the
// accelerator, without a scheduler as the lane requires.
WhisperServeBatchRequest request_for(const Served& s, const WhisperEncoderOutput& encoded, float seconds) {
    WhisperServeBatchRequest r;
    r.runtime_identity = "tiny-whisper";
    r.runtime_label = "whisper:Gpu";
    r.pack_path = s.pack;
    r.runner_options = whisper_runner_options(ggml_runtime::GraphBackendKind::Gpu);
    r.runner_options.use_scheduler = false;
    r.gpu_class = true;
    r.greedy = {.prompt_tokens = {50258, 50259, 50359, 50363}, .extra_stop_token_ids = {}, .first_step_suppressed_ids = {},
                .suppressed_ids = {}, .phrase_bias = {}, .vocab_size = s.runtime->metadata.vocab_size,
                .max_generated_tokens = kTokenBudget, .eot_token_id = 50257};
    r.model = s.runtime;
    r.dims = whisper_decoder_dims(s.runtime->binding.decoder, encoded.frames);
    r.state = {{448, 448, 448}, {1500, 1536, 1536}};
    r.semantic_context = 448;
    r.encoder_output = std::make_shared<const std::vector<float>>(encoded.values);
    r.encoder_frames = encoded.frames;
    r.encoder_width = encoded.hidden;
    r.duration_seconds = seconds;
    r.context_tokens = std::vector<std::uint32_t>{};  // hands the generated tokens back
    return r;
}

// The fixture pack, materialised once, and the encoder output of its four short clips.
const Served* served() {
    static const std::optional<Served> cached = []() -> std::optional<Served> {
        Served s;
        s.pack = bench::scratch_path("whisper-serve-batch.vstr");
        if (!import_fixture_pack(s.pack)) return std::nullopt;
        auto pack = load_whisper_pack(s.pack);
        if (!pack) return std::nullopt;
        auto runtime = materialize_whisper_runtime(*pack);
        std::filesystem::remove(s.pack);  // the path stays the requests' identity
        if (!runtime) return std::nullopt;
        s.runtime = std::make_shared<const MaterializedWhisperRuntime>(std::move(*runtime));
        auto decoder = WhisperPersistentDecoder::build(s.runtime->binding.decoder, DecoderMaterializationSeam(s.runtime->decoder),
                                                       s.runtime->metadata.encoder_context_length,
                                                       whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu));
        if (!decoder) return std::nullopt;
        WhisperEncoderSession session;
        for (const char* file : {"s1_digits.wav", "s2_number.wav", "s3_sentence.wav", "s4_mixed.wav"}) {
            std::vector<float> samples = fixture_clip(file);
            const float seconds = static_cast<float>(samples.size()) / 16000.0f;
            const audio::AudioBuffer audio{audio::AudioSamples::shared(std::move(samples)), 16000, 1};
            WhisperRequestOptions options;
            options.language = "en";
            WhisperEncoderOutput encoded;
            if (!run_whisper_request_path(*s.runtime, audio, session, *decoder, options, &encoded)) return std::nullopt;
            s.requests.push_back(request_for(s, encoded, seconds));
        }
        return s;
    }();
    return cached ? &*cached : nullptr;
}

// Sends one round of requests and waits for every reply; the tokens generated, or none when a
// request failed.
std::optional<std::size_t> serve_round(const Served& s, const ChannelSender<Job>& sender,
                                       const std::optional<execution::NativeExecutionScope>& scope) {
    std::vector<ChannelReceiver<Reply>> replies;
    for (std::size_t i = 0; i < kRequests; ++i) {
        auto [reply, answer] = make_reply_channel<Reply>();
        replies.push_back(std::move(answer));
        if (sender.send(Job{scope, std::move(reply), s.requests[i % s.requests.size()], ggml_runtime::new_job_cancel_token()}))
            return std::nullopt;
    }
    std::size_t tokens = 0;
    for (auto& answer : replies) {
        auto got = answer.receive();
        if (!got || !*got) return std::nullopt;
        tokens += (*got)->context_tokens.value_or(std::vector<std::uint32_t>{}).size();
    }
    return tokens;
}

std::map<std::int64_t, double> g_tokens_per_second;  // width -> tokens/s

// The engine on an owner thread of its own with `max_batch` = width, fed 16 requests at once:
// an untimed round builds the runtimes of every width the round uses, then each iteration times a
// round. Tokens/s counts generated tokens over the round's wall time.
void serve_batch_width(benchmark::State& state) {
    const Served* s = served();
    if (!s) return state.SkipWithError("tiny-whisper fixture not found, or its import or encoding failed");
    const auto width = state.range(0);
    // A simulated accelerator computing with the CPU kernels; the decoder runners open it.
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 8ull << 30);
    const auto scope = execution::current_native_execution_scope();
    serve_batch::ServeBatchConfig config;
    config.max_batch = static_cast<std::size_t>(width);
    auto [sender, receiver] = make_channel<Job>();
    std::thread owner([&, receiver = std::move(receiver)]() mutable {
        std::optional<execution::PreviousNativeExecutionScope> previous;
        if (scope) previous.emplace(execution::enter_native_execution_scope(*scope));
        serve_batch::run_serve_batch_engine<Family>(std::move(receiver), config, std::make_shared<serve_batch::ServeBatchLeaseHandoff>(),
                                                    serve_batch::ServeBatchResidentRuntime<Family>{});
    });
    std::optional<std::size_t> tokens = serve_round(*s, sender, scope);
    double seconds = 0;
    std::size_t total = 0;
    for (auto _ : state) {
        if (!tokens) break;
        const auto start = std::chrono::steady_clock::now();
        tokens = serve_round(*s, sender, scope);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += tokens.value_or(0);
    }
    sender.close();
    owner.join();
    if (!tokens) return state.SkipWithError("a serve-batch request failed");
    const double rate = static_cast<double>(total) / seconds;
    g_tokens_per_second[width] = rate;
    state.counters["tokens/s"] = rate;
    state.counters["tokens_per_round"] = static_cast<double>(total) / static_cast<double>(state.iterations());
    if (auto one = g_tokens_per_second.find(1); one != g_tokens_per_second.end()) state.counters["ratio_to_width_1"] = rate / one->second;
}

}  // namespace

void register_serve_batch_benchmarks(bool smoke) {
    if (smoke) return;
    benchmark::RegisterBenchmark("serve_batch", serve_batch_width)
        ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("width")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
}

}  // namespace bench
