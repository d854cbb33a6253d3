// The Qwen serve batch's owner and the rules it runs by: gathering keeps incompatible jobs in
// order for later batches, a cancel during decode answers its own row only, a pack without a
// tokenizer answers its ids in decimal one blank apart, a failed decode step fails every live row,
// the decode-cycle observer brackets the cycles only, chunks and widths follow their rules.
#include <atomic>
#include <latch>
#include <thread>

#include "batch_fixture.h"
#include "models/qwen_decoder/serve_batch/owner.h"
#include "models/qwen_decoder/serve_batch/prefill.h"
#include "models/qwen_decoder/serve_batch/seeding.h"

namespace vestral::models::qwen_decoder::test {
namespace {

// The pack's prepared view with one of its answers changed.
class Altered final : public QwenServeBatchPrepared {
public:
    explicit Altered(std::shared_ptr<const QwenServeBatchPrepared> real) : real_(std::move(real)) {}
    std::expected<std::vector<float>, std::string> token_embedding_row(std::uint32_t id) const override {
        if (on_replay) on_replay();
        return real_->token_embedding_row(id);
    }
    std::optional<std::expected<std::string, std::string>> token_text(std::span<const std::uint32_t> ids) const override {
        if (no_tokenizer) return std::nullopt;
        return real_->token_text(ids);
    }
    std::expected<QwenDecoderRuntime, std::string> build_decoder(BackendClass backend_class) const override {
        if (on_build) on_build();
        auto decoder = build ? build(backend_class) : real_->build_decoder(backend_class);
        if (decoder && one_token_row) decoder->device_token_rows = 1;
        return decoder;
    }
    std::function<void()> on_replay, on_build;
    std::function<std::expected<QwenDecoderRuntime, std::string>(BackendClass)> build;
    bool no_tokenizer = false;
    bool one_token_row = false;  // every generated id is then outside the device embedding

private:
    std::shared_ptr<const QwenServeBatchPrepared> real_;
};

using QwenServeBatchOwner = QwenServeBatchFixture;

// Jobs of two packs queued before the owner starts: the first pack's two run together, the
// other's after them; closing the channel with a job deferred still runs it.
TEST_F(QwenServeBatchOwner, IncompatibleJobsWaitInOrderAndRunAfterTheChannelCloses) {
    QwenServeBatchRequest other = request(3);
    other.runtime_key.pack = "another-pack";
    Sent sent;
    add(sent, request(0));
    add(sent, std::move(other));
    add(sent, request(4));
    auto [sender, receiver] = make_channel<QwenServeBatchJob>();
    for (auto& job : sent.jobs) ASSERT_FALSE(sender.send(std::move(job)));
    sender.close();
    QwenServeBatchOwnerConfig config;
    config.max_batch = 8;
    config.trace = true;
    ::testing::internal::CaptureStderr();
    run_qwen_serve_batch_owner(std::move(receiver), config, std::make_shared<serve_batch::ServeBatchLeaseHandoff>());
    trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answers(sent), (std::vector<std::string>{single(0), single(3), single(4)}));
    const auto together = trace.find("vestral qwen serve batch: drained 2 request(s)\n");
    EXPECT_NE(together, std::string::npos) << trace;
    EXPECT_NE(trace.find("vestral qwen serve batch: drained 1 request(s)\n", together), std::string::npos) << trace;
}

// Cancelled while the batch replays its rows for a narrower width, a row is answered Canceled at
// the next step; the others decode as they do alone.
TEST_F(QwenServeBatchOwner, ACancelDuringDecodeAnswersThatRowOnly) {
    auto altered = std::make_shared<Altered>(prepared);
    std::vector<QwenServeBatchRequest> jobs{request(0), request(2), budgeted(1, 3), request(3), request(4)};
    const ggml_runtime::JobCancelToken target = jobs[0].control;
    altered->on_replay = [target] { ggml_runtime::request_cancel(target); };
    for (auto& job : jobs) job.prepared_runtime = altered;
    const std::vector<std::string> got = run(std::move(jobs), {}, 8);
    EXPECT_EQ(got, (std::vector<std::string>{"qwen serve batch canceled by transcription control", single(2),
                                             "qwen serve batch decode failed: seq2seq greedy decode reached max_generated_tokens=3 before EOT",
                                             single(3), single(4)}));
    EXPECT_NE(trace.find("vestral qwen serve batch: shrank 8->4 slot(s)"), std::string::npos) << trace;
}

// Without a tokenizer the text is the ids in decimal, as the split route gives it.
TEST_F(QwenServeBatchOwner, APackWithoutTokenizerAnswersDecimalIds) {
    std::optional<qwen::Qwen3AsrTokenizer> tokenizer = std::exchange(split->tokenizer, std::nullopt);
    auto altered = std::make_shared<Altered>(prepared);
    altered->no_tokenizer = true;
    std::vector<QwenServeBatchRequest> jobs{request(0), request(1)};
    for (auto& job : jobs) job.prepared_runtime = altered;
    const std::vector<std::string> expected{single(0), single(1)};
    const std::vector<std::string> got = run(std::move(jobs), {}, 8);
    split->tokenizer = std::move(tokenizer);
    EXPECT_EQ(got, expected);
    EXPECT_NE(got[0].find("107,|107|"), std::string::npos) << got[0];
}

// Several ids without a tokenizer are one blank apart: a batch row prompted by the tokenizer but
// answered without it, and a single request whose end id is not the model's end, which it keeps.
TEST_F(QwenServeBatchOwner, IdsWithoutTokenizerAreJoinedBySingleBlanks) {
    auto altered = std::make_shared<Altered>(prepared);
    altered->no_tokenizer = true;
    QwenServeBatchRequest batched = request(0);
    batched.prepared_runtime = altered;
    const std::vector<std::string> got = run({std::move(batched)}, {}, 8);
    split->tokenizer.reset();
    split->config.eos_token_id = 0;
    const std::pair<std::string, std::string> cases[] = {
        {got[0], "256,32,81,117,105,99,107,|256 32 81 117 105 99 107|"},
        {single(0), "107,151645,|107 151645|"},
    };
    for (const auto& [result, text] : cases) EXPECT_TRUE(result.starts_with(text)) << result;
}

// The prompt spliced on the host: its ids' embedding rows with the audio rows over their positions.
QwenServeBatchHostPrompt host_rows(const QwenServeBatchRequest& r) {
    const auto& device = std::get<QwenServeBatchDevicePrompt>(r.prompt);
    const std::uint64_t d = r.geometry.d_model;
    std::vector<float> rows;
    for (std::uint32_t id : device.token_ids) {
        auto row = r.prepared_runtime->token_embedding_row(id);
        EXPECT_TRUE(row);
        rows.insert(rows.end(), row->begin(), row->end());
    }
    for (std::size_t k = 0; k < device.audio_positions.size(); ++k) {
        std::copy_n(device.audio_rows.begin() + static_cast<std::ptrdiff_t>(k * d), d, rows.begin() + static_cast<std::ptrdiff_t>(device.audio_positions[k] * d));
    }
    return {std::move(rows), device.token_ids.size(), d};
}

// A decode step that fails (every generated id outside the device embedding) answers every live
// row with its text; prompts spliced on the host prefill as the device's do.
TEST_F(QwenServeBatchOwner, AFailedDecodeStepFailsEveryLiveRow) {
    auto altered = std::make_shared<Altered>(prepared);
    std::vector<QwenServeBatchRequest> jobs{request(0), request(1), request(3)};
    for (auto& job : jobs) job.prompt = host_rows(job);
    const std::vector<std::string> spliced = run(jobs, {}, 8);
    EXPECT_EQ(spliced, (std::vector<std::string>{single(0), single(1), single(3)}));
    altered->one_token_row = true;
    for (auto& job : jobs) job.prepared_runtime = altered;
    const std::vector<std::string> got = run(std::move(jobs), {}, 8);
    ASSERT_EQ(got.size(), 3u);
    for (const std::string& g : got) {
        EXPECT_TRUE(g.starts_with("qwen serve batch decode failed: qwen serve batch decode failed: ggml cpu graph input tensors are unsupported: ")) << g;
        EXPECT_EQ(g, got[0]);
    }
}

// The tokens and text of a rendered result, without its words' times and confidences.
std::string tokens_and_text(const std::string& r) { return r.substr(0, r.rfind('|')); }

// On a decoder whose logits head is a graph of its own runner, a one-row step gives logits in place
// of its hidden row and a wider one its live rows' hidden rows to one head product: a lone job that
// a late one widens, and four rows of which the short clip's leaves a free row before live ones,
// decode as they do alone.
TEST_F(QwenServeBatchOwner, ADecoderWithAGraphLogitsHeadDecodesAtEveryWidth) {
    auto altered = std::make_shared<Altered>(prepared);
    altered->build = [this](BackendClass backend) -> std::expected<QwenDecoderRuntime, std::string> {
        auto decoder = qwen::build_qwen3_asr_decoder(*source, *split, backend, 1, true);
        if (!decoder) return std::unexpected(decoder.error().to_string());
        decoder->native_gqa_lane = true;
        return std::move(*decoder);
    };
    std::vector<QwenServeBatchRequest> first{request(1)}, late{request(2)};
    first[0].prepared_runtime = late[0].prepared_runtime = altered;
    const std::vector<std::string> got = run(std::move(first), std::move(late), 8);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(tokens_and_text(got[0]), tokens_and_text(single(1)));
    EXPECT_EQ(tokens_and_text(got[1]), tokens_and_text(single(2)));
    EXPECT_NE(trace.find("rebucketed 1->2"), std::string::npos) << trace;
    const int four[] = {4, 1, 2, 1};
    std::vector<QwenServeBatchRequest> rows;
    for (int c : four) {
        rows.push_back(request(c));
        rows.back().prepared_runtime = altered;
    }
    const std::vector<std::string> together = run(std::move(rows), {}, 8);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tokens_and_text(together[i]), tokens_and_text(single(four[i]))) << "clip " << four[i];
}

// A full queue refuses after the submit wait; the queued job is answered once the owner is free.
TEST_F(QwenServeBatchOwner, AFullQueueIsRefusedAfterTheSubmitWait) {
    auto altered = std::make_shared<Altered>(prepared);
    std::latch building(1), release(1);
    altered->on_build = [&] {
        building.count_down();
        release.wait();
    };
    QwenServeBatchOwnerConfig config;
    config.max_batch = 1;
    config.queue_capacity = 1;
    config.submit_deadline = std::chrono::milliseconds(20);
    auto lane = serve_batch::start_serve_batch_lane<QwenServeBatchFamily>(config, "qwen-serve-batch-test");
    ASSERT_TRUE(lane) << lane.error();
    auto with_altered = [&](int c) {
        QwenServeBatchRequest r = request(c);
        r.prepared_runtime = altered;
        return r;
    };
    std::string first;
    std::thread a([&, r = with_altered(0)]() mutable { first = rendered(serve_batch::submit_serve_batch_job<QwenServeBatchFamily>(**lane, r, r.control)); });
    building.wait();
    // While the owner builds, one job fills the queue of one; the next waits its 20 ms and is refused.
    auto [reply, answer] = make_reply_channel<QwenServeBatchReply>();
    ASSERT_FALSE((*lane)->worker.send(QwenServeBatchJob{std::nullopt, std::move(reply), with_altered(3)}));
    const std::string refused = rendered(serve_batch::submit_serve_batch_job<QwenServeBatchFamily>(**lane, with_altered(4), {}));
    release.count_down();
    a.join();
    auto queued = answer.receive();
    ASSERT_TRUE(queued);
    EXPECT_EQ(refused, "qwen serve batch queue is full");
    EXPECT_EQ(first, single(0));
    EXPECT_EQ(rendered(*queued), single(3));
    (*lane)->stop();
    EXPECT_FALSE((*lane)->live());
}

// A failure that poisons the decoder (a lost device) ends the owner once its job is answered: the
// job still queued is dropped, so its submitter reads a gone owner and retries on a new lane.
TEST_F(QwenServeBatchOwner, APoisonedDecoderEndsTheLane) {
    auto altered = std::make_shared<Altered>(prepared);
    std::latch building(1), release(1);
    altered->on_build = [&] {
        building.count_down();
        release.wait();
    };
    // Every compute after the decoder is built finds the device lost.
    altered->build = [&](BackendClass backend) {
        auto decoder = prepared->build_decoder(backend);
        ggml_test_faults faults{};
        faults.compute_status = GGML_STATUS_DEVICE_LOST;
        ggml_test_device_set_faults(device, &faults);
        return decoder;
    };
    QwenServeBatchOwnerConfig config;
    config.max_batch = 1;
    auto lane = serve_batch::start_serve_batch_lane<QwenServeBatchFamily>(config, "qwen-serve-batch-test");
    ASSERT_TRUE(lane) << lane.error();
    QwenServeBatchRequest first = request(0), queued = request(3);
    first.prepared_runtime = queued.prepared_runtime = altered;
    std::string answered;
    std::thread a([&, r = std::move(first)]() mutable { answered = rendered(serve_batch::submit_serve_batch_job<QwenServeBatchFamily>(**lane, r, r.control)); });
    building.wait();
    auto [reply, answer] = make_reply_channel<QwenServeBatchReply>();
    ASSERT_FALSE((*lane)->worker.send(QwenServeBatchJob{std::nullopt, std::move(reply), std::move(queued)}));
    release.count_down();
    a.join();
    EXPECT_TRUE(answered.starts_with("qwen serve batch decode failed: ")) << answered;
    EXPECT_FALSE(answer.receive().has_value());
    const ggml_test_faults healthy{};
    ggml_test_device_set_faults(device, &healthy);
}

// The decode-cycle observer is told of each cycle, start then end, after the decoder is built
// and the row prefilled: a budget of three is the prefill's pick, two cycles' picks and a third
// cycle that answers the row.
TEST_F(QwenServeBatchOwner, TheDecodeCycleObserverBracketsEachCycleAfterThePrefill) {
    auto altered = std::make_shared<Altered>(prepared);
    std::string events;
    altered->on_build = [&] { events += "build "; };
    QwenServeBatchRequest r = budgeted(1, 3);
    r.prepared_runtime = altered;
    Sent sent;
    add(sent, std::move(r));
    auto [sender, receiver] = make_channel<QwenServeBatchJob>();
    ASSERT_FALSE(sender.send(std::move(sent.jobs.front())));
    sender.close();
    QwenServeBatchOwnerConfig config;
    config.max_batch = 2;
    config.decode_cycle_observer = [&](bool started) { events += started ? "[" : "] "; };
    run_qwen_serve_batch_owner(std::move(receiver), config, std::make_shared<serve_batch::ServeBatchLeaseHandoff>());
    EXPECT_EQ(events, "build [] [] [] ");
    EXPECT_EQ(answers(sent), (std::vector<std::string>{"qwen serve batch decode failed: seq2seq greedy decode reached max_generated_tokens=3 before EOT"}));
}

TEST(QwenServeBatchRules, ChunksFollowTheChunkRowsAndTheEvenChunkRule) {
    struct Case {
        std::uint64_t rows, chunk_rows;
        bool even;
        std::vector<std::uint64_t> plan;
    };
    const Case cases[] = {{40, 8, false, {8, 8, 8, 8, 8}},       {37, 8, false, {8, 8, 8, 8, 5}}, {37, 8, true, {8, 8, 8, 8, 4, 1}},
                          {13, 8, true, {8, 4, 1}},              {3, 1, false, {1, 1, 1}},        {0, 8, false, {}}};
    for (const Case& c : cases) EXPECT_EQ(qwen_prefill_chunk_plan(c.rows, c.chunk_rows, c.even), c.plan) << c.rows << " rows";
}

TEST(QwenServeBatchRules, WidthsAreBucketWidths) {
    const std::uint64_t w8[][2] = {{1, 1}, {2, 2}, {3, 4}, {5, 8}, {8, 8}, {9, 9}};
    for (const auto& [n, w] : w8) EXPECT_EQ(serve_batch::serve_batch_width_for(n, 8), w) << n;
    EXPECT_EQ(serve_batch::serve_batch_width_for(3, 6), 4u);
    EXPECT_EQ(serve_batch::serve_batch_width_for(5, 6), 6u);
}

TEST(QwenServeBatchRules, AReplayCoversThePromptAndEveryGeneratedTokenButTheLast) {
    QwenSlotDecodeState state;
    state.prompt_length = 12;
    EXPECT_EQ(qwen_replay_target(state), 12u);
    state.tokens = {5, 6, 7, 8, 9};
    EXPECT_EQ(qwen_replay_target(state), 16u);
    QwenSlots empty(4);
    auto seeds = build_dummy_seeds_for_empty_slots(empty, 64);
    ASSERT_FALSE(seeds);
    EXPECT_EQ(qwen_serve_batch_error_text(seeds.error()), "qwen serve batch owner failed: qwen serve batch cannot build dummy seed without an active slot");
    auto seed = build_qwen_serve_batch_dummy_seed({2, 64, 4, 2, 32, 96, 128}, BackendClass::Gpu, 64);
    ASSERT_TRUE(seed);
    ASSERT_EQ(seed->cache.size(), 2u);
    for (const QwenHostKvLayer& layer : seed->cache) {
        EXPECT_EQ(layer.written_positions, 1u);
        const auto& keys = std::get<std::vector<float>>(layer.keys);
        EXPECT_TRUE(std::ranges::all_of(keys, [](float v) { return v == 0.0f; }));
    }
}

}  // namespace
}  // namespace vestral::models::qwen_decoder::test
