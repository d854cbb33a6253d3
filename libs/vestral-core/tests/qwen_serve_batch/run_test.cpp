// Runs of the Qwen serve batch on the simulated GPU: rows decoded together, refilled, widened and
// shrunk give each request exactly what it gets decoded alone; every refusal reaches its job.
#include <ggml-backend.h>

#include <algorithm>

#include "batch_fixture.h"
#include "memory_admission/receipt_digest.h"
#include "models/qwen_decoder/serve_batch/seeding.h"
#include "models/qwen_decoder/serve_batch/slots.h"
#include "registry/native_execution_services.h"

namespace vestral::models::qwen_decoder::test {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using QwenServeBatchRun = QwenServeBatchFixture;

// Three jobs at W = 8 run at width 4, the free fourth row taken by a job that waited in the
// channel: zeroed and seeded in place, without a replay.
TEST_F(QwenServeBatchRun, ThreeJobsRunAtWidthFourAndAWaitingJobIsRefilledIntoTheFreeRow) {
    const std::vector<std::string> got = run({request(0), request(3), request(4)}, {request(2)}, 8);
    EXPECT_EQ(got, (std::vector<std::string>{single(0), single(3), single(4), single(2)}));
    EXPECT_TRUE(has(trace, "vestral qwen serve batch: refilled slot 3\n")) << trace;
    EXPECT_FALSE(has(trace, "rebucketed")) << trace;
}

// A lone job runs at width 1; one that arrives after its first step widens the batch.
TEST_F(QwenServeBatchRun, AJobArrivingAfterTheFirstStepWidensTheBatchFromOneToTwo) {
    const std::vector<std::string> got = run({request(1)}, {request(2)}, 8);
    EXPECT_EQ(got, (std::vector<std::string>{single(1), single(2)}));
    EXPECT_TRUE(has(trace, "vestral qwen serve batch: rebucketed 1->2 slot(s)\n")) << trace;
}

// Six rows spend a budget of five tokens; the two left shrink the batch to width 2 and go on.
TEST_F(QwenServeBatchRun, RowsThatSpendTheirBudgetFailAndTheRestShrinkTheBatch) {
    std::vector<QwenServeBatchRequest> jobs{request(0), request(2)};
    for (int i = 0; i < 6; ++i) jobs.push_back(budgeted(i % 2 == 0 ? 3 : 1, 5));
    const std::vector<std::string> got = run(std::move(jobs), {}, 8);
    EXPECT_EQ(got[0], single(0));
    EXPECT_EQ(got[1], single(2));
    for (std::size_t i = 2; i < got.size(); ++i) {
        EXPECT_EQ(got[i], "qwen serve batch decode failed: seq2seq greedy decode reached max_generated_tokens=5 before EOT");
    }
    EXPECT_TRUE(has(trace, "vestral qwen serve batch: shrank 8->2 slot(s)\n")) << trace;
}

// Refusals at seating and at the first pick reach their own job only.
TEST_F(QwenServeBatchRun, RefusedJobsAreAnsweredAndTheOthersDecode) {
    QwenServeBatchRequest no_budget = budgeted(1, 1);
    no_budget.greedy.max_generated_tokens = 0;
    QwenServeBatchRequest other_reserve = request(1);
    other_reserve.stable_reserve += 1;
    QwenServeBatchRequest empty_prompt = request(1);
    empty_prompt.prompt = QwenServeBatchHostPrompt{{}, 0, empty_prompt.geometry.d_model};
    QwenServeBatchRequest unplanned = request(1);
    unplanned.planned_positions += 1;
    const std::vector<std::string> got =
        run({request(0), no_budget, other_reserve, empty_prompt, unplanned, budgeted(0, 1)}, {}, 8);
    EXPECT_EQ(got[0], single(0));
    EXPECT_EQ(got[1], "qwen serve batch decode failed: qwen serve batch max-position calculation failed: causal decoder generation budget must "
                      "contain at least one step");
    EXPECT_EQ(got[2], "qwen serve batch decode failed: qwen serve batch resident span does not match the job's stable reserve");
    EXPECT_EQ(got[3], "qwen serve batch decode failed: qwen serve batch prefill token count is zero");
    EXPECT_TRUE(has(got[4], "qwen serve batch decode failed: causal decoder runtime measured ")) << got[4];
    EXPECT_EQ(got[5], "qwen serve batch decode failed: seq2seq greedy decode reached max_generated_tokens=1 before EOT");
}

// A waiting job longer than the run's span goes back to the owner; a seated one fails.
TEST_F(QwenServeBatchRun, AJobBeyondTheSharedSpanIsDeferredWhenWaitingAndRefusedWhenSeated) {
    QwenServeBatchRequest narrow = request(1);
    narrow.stable_reserve = narrow.planned_positions;
    QwenServeBatchRequest longer = request(0);
    longer.greedy.max_generated_tokens += 50;
    longer.planned_positions += 50;
    longer.stable_reserve = narrow.stable_reserve;
    QwenServeBatchDeferred deferred;
    const std::vector<std::string> got = run({narrow}, {longer}, 8, &deferred);
    EXPECT_EQ(got[0], single(1));
    EXPECT_EQ(got[1], "pending");
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred.front().request.planned_positions, longer.planned_positions);
    const std::vector<std::string> seated = run({narrow, longer}, {}, 8);
    EXPECT_EQ(seated[1], "qwen serve batch decode failed: qwen serve batch shared max-position span is smaller than this slot");
}

// An owner holding only one of its two caches fails every seated job and keeps its caches.
TEST_F(QwenServeBatchRun, AnOwnerWithOneOfItsTwoCachesFailsEverySeatedJob) {
    QwenServeBatchState owner;
    const QwenLogitsHead head;
    owner.logits = &head;
    const std::vector<std::string> got = run({request(0), request(1)}, {}, 8, nullptr, &owner);
    const std::string text = "qwen serve batch owner failed: qwen serve batch owner failed: qwen serve batch decoder/logits runtime cache is inconsistent";
    EXPECT_EQ(got, (std::vector<std::string>{text, text}));
    EXPECT_FALSE(owner.decoder.has_value());
}

// The owner's two runtimes are recorded in its receipt once, decoder first, and stay recorded
// while the owner keeps them.
TEST_F(QwenServeBatchRun, TheOwnersRuntimesAreRecordedInItsReceiptOnce) {
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services);
    const execution::MemoryLeaseLedgerHandle& log = (*services)->lease_ledger();
    std::optional<QwenServeBatchState> owner(std::in_place);
    owner->receipt = log;
    for (int batch = 0; batch < 2; ++batch) (void)run({budgeted(0, 1)}, {}, 8, nullptr, &*owner);
    std::vector<execution::LabelHash> kinds;
    for (const execution::LeaseEvent& e : log.ledger->journal()) {
        if (e.kind == execution::LeaseEventKind::Registered && e.identity) kinds.push_back(e.identity->component);
    }
    const auto kind = [&](const char* value) { return *execution::hash_receipt_label(log, "resource-kind", value); };
    EXPECT_EQ(kinds, (std::vector<execution::LabelHash>{kind("serve-batch.qwen.decoder-runtime"), kind("serve-batch.qwen.logits-runtime")}));
    EXPECT_EQ(log.ledger->status().live_leases, 2u);
    owner.reset();
    EXPECT_EQ(log.ledger->status().live_leases, 0u);
}

// Whether every key and value byte of the owner's batched resident cache is zero.
bool resident_cache_is_zero(const QwenServeBatchState& owner) {
    for (const nn::ResidentKvLayer& layer : owner.decoder->reuse_graph->planes.layers) {
        for (const ggml_tensor* plane : {layer.key, layer.value}) {
            std::vector<std::uint8_t> bytes(ggml_nbytes(plane));
            ggml_backend_tensor_get(plane, bytes.data(), 0, bytes.size());
            if (std::ranges::any_of(bytes, [](std::uint8_t b) { return b != 0; })) return false;
        }
    }
    return true;
}

// A slot's host cache is admitted against the host-memory budget at its quoted bytes, planes
// allocated at once; so is the one-position dummy seed of a free row.
TEST_F(QwenServeBatchRun, ASlotsHostCacheAndADummySeedAreAdmittedAtTheirQuote) {
    QwenServeBatchRequest r = request(0);
    const QwenDecoderContractGeometry g = r.geometry;
    const std::uint64_t positions = r.planned_positions;
    const KvElementType type = qwen_serve_batch_kv_type(r.backend_class, g.head_dim);
    auto opened = open_qwen_serve_batch_slot(std::move(r), request(0).stable_reserve);
    ASSERT_TRUE(opened) << qwen_serve_batch_error_text(opened.error());
    ASSERT_TRUE(opened->host_kv.admission.has_value());
    EXPECT_EQ(opened->host_kv.admission->admitted_retained, quote_qwen_host_kv_cache_bytes(g.n_layers, positions, g.n_kv_heads, g.head_dim, type).value());
    ASSERT_EQ(opened->host_kv.cache.size(), g.n_layers);
    EXPECT_TRUE(qwen_host_kv_layer_storage(opened->host_kv.cache.back()).has_value());
    auto seed = build_qwen_serve_batch_dummy_seed(g, BackendClass::Gpu, 64);
    ASSERT_TRUE(seed) << qwen_serve_batch_error_text(seed.error());
    ASSERT_TRUE(seed->admission.has_value());
    EXPECT_EQ(seed->admission->admitted_retained, quote_qwen_host_kv_cache_bytes(g.n_layers, 1, g.n_kv_heads, g.head_dim, type).value());
}

// A row a decode step wrote is zeroed when its request is answered, finished or out of budget:
// the row keeps nothing of that request for the next one seated in it.
TEST_F(QwenServeBatchRun, ARowIsZeroedWhenItsRequestIsAnsweredAfterADecodeStep) {
    const std::pair<QwenServeBatchRequest, std::string> cases[] = {
        {request(0), single(0)},
        {budgeted(0, 2), "qwen serve batch decode failed: seq2seq greedy decode reached max_generated_tokens=2 before EOT"},
    };
    for (const auto& [job, answer] : cases) {
        SCOPED_TRACE(answer);
        QwenServeBatchState owner;
        EXPECT_EQ(run({job}, {}, 8, nullptr, &owner), std::vector<std::string>{answer});
        ASSERT_TRUE(owner.decoder && owner.decoder->reuse_graph);
        EXPECT_TRUE(resident_cache_is_zero(owner));
    }
}

// One user's cancel answers that user only: during the grouped prefill of three equal prompts,
// and during the decode of four rows.
TEST_F(QwenServeBatchRun, ACanceledJobIsAnsweredCanceledAndTheOthersDecodeAsAlone) {
    QwenServeBatchRequest canceled = request(2);
    ggml_runtime::request_cancel(canceled.control);
    const std::vector<std::string> got = run({request(0), canceled, request(3)}, {}, 8);
    EXPECT_EQ(got, (std::vector<std::string>{single(0), "qwen serve batch canceled by transcription control", single(3)}));
}

}  // namespace
}  // namespace vestral::models::qwen_decoder::test
