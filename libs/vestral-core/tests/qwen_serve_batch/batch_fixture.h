#pragma once
// The Qwen3-ASR pack of the qwen3_asr tests on a simulated GPU (CPU compute): clips encoded once,
// each clip's single-request decode on the split route's decoder as the reference, and the
// serve-batch requests of the same clips.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../qwen3_asr/checkpoint_fixture.h"
#include "../qwen3_asr/prepared_fixture.h"
#include "models/qwen/prepared_runtime.h"
#include "models/qwen/serve_batch_route.h"
#include "models/qwen_decoder/reuse_graph.h"
#include "models/qwen_decoder/serve_batch/run.h"
#include "models/qwen_decoder/serve_batch/slots.h"
#include "simulated_gpu.h"

namespace vestral::models::qwen_decoder::test {

using qwen::Qwen3AsrRequestResult;

// "<tokens>|<text>|<word@start-end~confidence>..." or the error's text: the confidences tell
// decodes of one text apart.
template <class Error>
inline std::string rendered(const std::expected<Qwen3AsrRequestResult, Error>& r) {
    if (!r) {
        if constexpr (std::is_same_v<Error, std::string>) return r.error();
        else return r.error().to_string();
    }
    std::string s;
    for (std::uint32_t t : r->tokens) s += std::to_string(t) + ",";
    s += "|" + r->text + "|";
    for (const auto& w : r->words) s += fmt::format("{}@{:.4f}-{:.4f}~{:.4f};", w.word, w.start, w.end, w.confidence.value_or(-1.0f));
    return s;
}

inline std::string rendered(const QwenServeBatchReply& r) {
    if (!r) return qwen_serve_batch_error_text(r.error());
    return rendered(std::expected<Qwen3AsrRequestResult, std::string>(Qwen3AsrRequestResult{r->text, r->words, r->tokens}));
}

// Clip 0 and 1 are the pack's 1.0 s and 1.01 s chirps, 2 a quieter 1.0 s chirp, 3 noise of 1.0 s,
// 4 the first 0.6 s of the chirp.
inline std::vector<float> clip(int which) {
    const auto folder = models::qwen::test::checkpoint_folder().folder();
    std::vector<float> s = models::qwen::test::wav_samples(folder / (which == 1 ? "chirp_1_01.wav" : "chirp_1_0.wav"));
    if (which == 2) for (float& v : s) v *= 0.5f;
    if (which == 3) for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.4f * std::sin(float(i * i % 977));
    if (which == 4) s.resize(9600);
    return s;
}

// One simulated device for the whole program: a thread keeps the backends it opened cached until
// it ends, so the test thread's would otherwise outlive a device made per test.
inline ggml_test_device* program_simulated_gpu() {
    static const vestral::testing::TestDevice device = vestral::testing::make_simulated_gpu("CUDA0", 8ull << 30);
    return device.get();
}

class QwenServeBatchFixture : public ::testing::Test {
protected:
    static constexpr int kClips = 5;
    static inline float kNoiseScale = 8.0f;

    void SetUp() override {
        if (!models::qwen::test::torch_available()) GTEST_SKIP() << "torch is not installed";
        auto opened = ggml_runtime::open_runtime_source(models::qwen::test::imported_pack());
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
        auto host = models::qwen::build_qwen3_asr_host_runtime(*source);
        ASSERT_TRUE(host) << host.error().to_string();
        shared_host = std::make_shared<const models::qwen::Qwen3AsrHostRuntime>(std::move(*host));
        auto single = models::qwen::test::build_qwen3_asr_prepared_runtime(*source, BackendClass::Gpu, 1);
        ASSERT_TRUE(single) << single.error();
        split.emplace(std::move(*single));
        prepared = models::qwen::qwen3_asr_serve_batch_prepared(shared_host, *source, 1);
        for (int c = 0; c < kClips; ++c) {
            samples[c] = clip(c);
            auto mel = models::qwen::qwen3_asr_features(*split, samples[c]);
            ASSERT_TRUE(mel) << mel.error().to_string();
            auto rows = models::qwen::run_qwen3_asr_encoder(*split, split->encoder, *mel);
            ASSERT_TRUE(rows) << rows.error().to_string();
            encoded[c] = std::move(*rows);
        }
        // Clips 2 to 4 hear seeded noise in place of the encoder's rows, which the model has never
        // heard: their texts follow their rows closely.
        for (int c = 2; c < kClips; ++c) {
            for (std::size_t i = 0; i < encoded[c].values.size(); ++i) encoded[c].values[i] = kNoiseScale * std::sin(float((i * i + 7 * c) % 977));
        }
    }

    // The model hears little but its text: phrase biases of their own set clips 2 to 4 apart.
    static registry::TranscriptionOptions options(int c) {
        registry::TranscriptionOptions o;
        o.word_timestamps = true;
        static const char* const kPhrases[kClips] = {nullptr, nullptr, nullptr, "zebra", "Quack"};
        if (kPhrases[c] != nullptr) {
            o.hotwords = std::vector<std::string>{kPhrases[c]};
            o.hotword_boost = 40.0f;
        }
        return o;
    }

    // The clip decoded alone on the split route's decoder.
    std::string single(int c) {
        auto out = models::qwen::decode_qwen3_asr_request(*split, split->decoder, samples[c].size(), encoded[c], options(c), nullptr);
        release_qwen_decoder_working_set(split->decoder);
        return rendered(out);
    }

    QwenServeBatchRequest request(int c) {
        models::qwen::Qwen3AsrServeBatchInputs inputs{prepared, "tiny-qwen3-asr", source->path(), BackendClass::Gpu, samples[c].size(),
                                                      ggml_runtime::new_job_cancel_token(), nullptr};
        auto r = models::qwen::qwen3_asr_serve_batch_request(*split, inputs, encoded[c], options(c));
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        return std::move(*r);
    }

    // A request whose budget is `budget` tokens, its plan measured to match.
    QwenServeBatchRequest budgeted(int c, std::uint64_t budget) {
        QwenServeBatchRequest r = request(c);
        r.greedy.max_generated_tokens = budget;
        r.planned_positions = r.greedy.prompt_tokens.size() + budget - 1;
        return r;
    }

    struct Sent {
        std::vector<QwenServeBatchJob> jobs;
        std::vector<ChannelReceiver<QwenServeBatchReply>> replies;
    };
    static void add(Sent& sent, QwenServeBatchRequest request) {
        auto [reply, answer] = make_reply_channel<QwenServeBatchReply>();
        sent.jobs.push_back({std::nullopt, std::move(reply), std::move(request)});
        sent.replies.push_back(std::move(answer));
    }
    // Each reply as rendered text; "no reply" for a dropped job, "pending" for one not answered yet.
    static std::vector<std::string> answers(Sent& sent) {
        std::vector<std::string> out;
        for (auto& answer : sent.replies) {
            auto got = answer.try_receive();
            out.push_back(got ? rendered(*got) : "pending");
        }
        return out;
    }

    // One run over `first` with `late` waiting in the channel; stderr is kept in `trace`.
    std::vector<std::string> run(std::vector<QwenServeBatchRequest> first, std::vector<QwenServeBatchRequest> late, std::uint64_t width,
                                 QwenServeBatchDeferred* deferred = nullptr, QwenServeBatchState* owner = nullptr) {
        Sent now, later;
        for (auto& r : first) add(now, std::move(r));
        for (auto& r : late) add(later, std::move(r));
        auto [sender, receiver] = make_channel<QwenServeBatchJob>();
        for (auto& job : later.jobs) EXPECT_FALSE(sender.send(std::move(job)));
        QwenServeBatchState fresh;
        ::testing::internal::CaptureStderr();
        QwenServeBatchDeferred back = run_qwen_serve_batch(owner ? *owner : fresh, std::move(now.jobs), receiver, width, true);
        trace = ::testing::internal::GetCapturedStderr();
        if (deferred) *deferred = std::move(back);
        std::vector<std::string> out = answers(now);
        for (auto& a : answers(later)) out.push_back(a);
        return out;
    }

    ggml_test_device* const device = program_simulated_gpu();
    std::optional<ggml_runtime::RuntimeSource> source;
    models::qwen::SharedQwen3AsrHost shared_host;
    std::optional<models::qwen::test::Qwen3AsrPreparedRuntime> split;
    std::shared_ptr<const QwenServeBatchPrepared> prepared;
    std::vector<float> samples[kClips];
    models::qwen::QwenAudioEncoderOutput encoded[kClips];
    std::string trace;
};

}  // namespace vestral::models::qwen_decoder::test
