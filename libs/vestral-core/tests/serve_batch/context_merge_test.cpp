/*
 * Checks how the execution scopes of several requests are merged into one for a batch, and when
 * the merge is refused. The first two tests call the merge on plain lists of scopes; the last goes
 * through a slot table, where empty slots are skipped and requests without any scope are allowed
 * as long as all lack one.
 */
#include "serve_batch/context_merge.h"

#include <gtest/gtest.h>

#include "toy_family.h"

namespace vestral::serve_batch {
namespace {

using execution::NativeExecutionScope;
using testing::place_slot;
using testing::ToyFamily;
using testing::ToyTable;

// Source of scopes that agree: those made from one object share owner number, broker and lease
// ledger. A test then changes a field to make them differ.
struct Scopes {
    execution::NativeExecutionServices services;
    std::shared_ptr<ggml_runtime::FailureObservation> o1 = std::make_shared<ggml_runtime::FailureObservation>();
    std::shared_ptr<ggml_runtime::FailureObservation> o2 = std::make_shared<ggml_runtime::FailureObservation>();

    NativeExecutionScope scope() const {
        NativeExecutionScope s;
        s.owner_number = services.owner_number();
        s.memory_broker = services.broker();
        s.lease_ledger = services.lease_ledger();
        return s;
    }
};

ggml_runtime::FailureList list_of(std::vector<std::shared_ptr<ggml_runtime::FailureObservation>> handles) {
    return std::make_shared<const std::vector<std::shared_ptr<ggml_runtime::FailureObservation>>>(std::move(handles));
}

TEST(ServeBatchContextMerge, CombinesObservationsOfScopesThatAgree) {
    Scopes s;
    auto a = s.scope();
    // Observations are joined in the order first met and compared by pointer. {o1, o1} followed by
    // {o2, o1} gives {o1, o2}.
    a.failure_observations = list_of({s.o1, s.o1});
    a.job_token = {1, 5};
    auto b = s.scope();
    b.failure_observations = list_of({s.o2, s.o1});
    b.job_token = {1, 6};
    const std::vector<NativeExecutionScope> scopes = {a, b};
    const auto merged = merge_serve_batch_request_contexts(scopes);
    const auto* scope = std::get_if<NativeExecutionScope>(&merged);
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(*scope->failure_observations, (std::vector<std::shared_ptr<ggml_runtime::FailureObservation>>{s.o1, s.o2}));
    EXPECT_FALSE(scope->job_token.set());  // the requests ran under different jobs

    // A single scope keeps its job token, as there is no other job to conflict with. An empty list
    // is neither a scope nor a refusal and gives std::monostate.
    const std::vector<NativeExecutionScope> alone = {a};
    const auto single = merge_serve_batch_request_contexts(alone);
    ASSERT_TRUE(std::holds_alternative<NativeExecutionScope>(single));
    EXPECT_EQ(std::get<NativeExecutionScope>(single).job_token, a.job_token);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(merge_serve_batch_request_contexts({})));
}

TEST(ServeBatchContextMerge, RefusesTheFirstScopeThatRunsElsewhere) {
    Scopes s;
    const auto other_broker = std::make_shared<memory_admission::ExecutionMemoryLedger>();
    struct Case {
        std::string name;
        std::function<void(NativeExecutionScope&)> change;
        // Place of the scope that differs from the other two. Index 2 shows that the comparison
        // goes on after a second scope that agrees.
        size_t changed_index;
    };
    const Case cases[] = {
        {"broker", [&](auto& x) { x.memory_broker = other_broker; }, 1},
        {"placement", [](auto& x) { x.lane_placement = 1; }, 2},
        {"second lane name", [](auto& x) { x.device_lane->device.route.detail = "other"; }, 1},
        {"observation sink", [](auto& x) { x.receipt_recorder = execution::RequestReceiptRecorder{}; }, 2},
    };
    for (const auto& c : cases) {
        std::vector<NativeExecutionScope> scopes(3, s.scope());
        // All three get the same lane first, since the lane name case changes a field inside it
        // and needs a lane to be there.
        for (auto& scope : scopes) scope.device_lane = execution::ExecutionLaneKey{{{"gpu0", "one", 1}, std::nullopt}, 1, 2};
        c.change(scopes[c.changed_index]);
        const auto merged = merge_serve_batch_request_contexts(scopes);
        const auto* refused = std::get_if<ScopeRefused>(&merged);
        ASSERT_NE(refused, nullptr) << c.name;
        EXPECT_EQ(refused->index, c.changed_index) << c.name;
    }
}

TEST(ServeBatchContext, LiveRequestsMustAllCarryAScopeOrNone) {
    Scopes s;
    // Slot 1 stays empty. The steps below build on each other: first no request has a scope, then
    // one has, then both have but with different brokers.
    ToyTable table(3);
    auto a = place_slot(table, 0, {1});
    auto b = place_slot(table, 2, {1});
    const auto none = serve_batch_context<ToyFamily>(table);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    table[2]->context.scope = s.scope();
    const auto mixed = serve_batch_context<ToyFamily>(table);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(serve_batch_error_text("toy", mixed.error()),
              "toy serve batch owner failed: seq2seq serve batch cannot mix requests with and without a native execution context");

    table[0]->context.scope = s.scope();
    table[2]->context.scope->memory_broker = std::make_shared<memory_admission::ExecutionMemoryLedger>();
    const auto refused = serve_batch_context<ToyFamily>(table);
    // The index in the message counts live requests, not slots: the request in slot 2 is the
    // second live one and so has index 1.
    ASSERT_FALSE(refused);
    EXPECT_EQ(serve_batch_error_text("toy", refused.error()),
              "toy serve batch owner failed: request at index 1 does not share the batch execution scope, broker, backend, and placement");
}

}  // namespace
}  // namespace vestral::serve_batch
