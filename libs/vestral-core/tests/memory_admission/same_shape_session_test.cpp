// A runner's same-shape session: reused for its key until poisoned, rebuilt for any other key.
#include "admission_fixture.h"
#include "ggml_runtime/job_cancel.h"
#include "ggml_runtime/same_shape_session.h"

namespace vestral::memory_admission::test {
namespace {

// Keys built here differ in their first element and are zero elsewhere, so key_of(1) and key_of(2)
// compare unequal while two calls with 1 compare equal.
ShapeKey key_of(uint8_t first) {
    ShapeKey k{};
    k[0] = first;
    return k;
}

// Doubles four values in the session's graph and reads them back.
std::expected<ComputeOutput, GgmlCpuGraphError> double_in(PersistentGraphSession& session) {
    RunnerGraph& graph = session.graph();
    auto x = runner_new_tensor_2d_f32(graph, 4, 1, "x");
    if (!x) return std::unexpected(x.error());
    ggml_tensor* out = ggml_add(graph.context, x->tensor, x->tensor);
    if (auto up = upload_f32_input(graph, x->tensor, std::vector<float>{1, 2, 3, 4}, "x"); !up) return std::unexpected(up.error());
    return compute_graph_output(graph, out, 4);
}

TEST(SameShapeSession, TheSameKeyReusesTheSessionUntilAComputePoisonsIt) {
    AdmissionScope scope;
    {
        // The runner and slot live in an inner block so that both are gone before
        // scope.expect_empty() checks the books.
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
        SameShapeSlot slot;
        auto first = reuse_same_shape_session(runner, slot, key_of(1));
        ASSERT_TRUE(first) << first.error().to_string();
        EXPECT_FALSE(first->reused);
        auto again = reuse_same_shape_session(runner, slot, key_of(1));
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->reused);
        EXPECT_EQ(again->session, first->session);

        // The slot holds one key and one session, so asking for key 2 takes the place of key 1.
        // The results for key 1 are not read after this point.
        auto other = reuse_same_shape_session(runner, slot, key_of(2));
        ASSERT_TRUE(other);
        EXPECT_FALSE(other->reused);
        EXPECT_EQ(slot.key, key_of(2));
        {
            JobCancelToken token = new_job_cancel_token();
            // Cancelling before the guard installs the token makes the compute fail. The block
            // ends the guard, so the later compute on the rebuilt session runs uncancelled.
            request_cancel(token);
            JobCancelTokenGuard guard(token);
            EXPECT_FALSE(double_in(*other->session));
        }
        ASSERT_TRUE(slot.session->graph().poisoned);
        // The slot still carries key 2, so the missing reuse comes from the poisoned graph and not
        // from a key mismatch.
        auto rebuilt = reuse_same_shape_session(runner, slot, key_of(2));
        ASSERT_TRUE(rebuilt);
        EXPECT_FALSE(rebuilt->reused);
        auto out = double_in(*rebuilt->session);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->values, (std::vector<float>{2, 4, 6, 8}));

        runner.node_capacity = 0;
        // Key 3 is not in the slot, so a new session has to be built, and a capacity of zero makes
        // that fail. Both session and key are then empty, so a later call cannot match a key that
        // has no session behind it.
        auto refused = reuse_same_shape_session(runner, slot, key_of(3));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "ggml cpu graph node capacity must be positive");
        EXPECT_FALSE(slot.session);
        EXPECT_FALSE(slot.key);
    }
    scope.expect_empty();
}

}  // namespace
}  // namespace vestral::memory_admission::test
