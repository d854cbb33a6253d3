// Weights placed on a runner: the first failure kept, the texts a family's build reports (or plain
// text), and arena tensors holding their host values (f16 where asked) or their stored bytes.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "execution/weight_placement.h"
#include "ggml_runtime/graph_stage_error.h"
#include "graph_fixture.h"

namespace vestral::ggml_runtime {
namespace {

using namespace test;
using StageError = GraphStageError<"test encoder">;

// Weights are placed into a CPU arena through a placement object that writes its first refusal
// into a shared failure record, after which further steps return null and add nothing. Values are
// either uploaded at once or queued and run together after all tensors are declared, because an
// arena with storage takes no more tensors. The tests then read the tensors back from the backend
// or compare the recorded text. The same paths are run with a stage error type, which puts a stage
// name in front, and with plain strings.
class Placement : public ::testing::Test {
protected:
    GgmlGraphRunner runner = cpu_runner();
    StaticTensorArena arena = value_of(create_static_tensor_arena_context(runner, 1 << 16));
    FirstFailure<StageError> run;

    // The record converts to true while nothing has failed, so the error is read just when there
    // is one.
    std::string failure() const { return run ? std::string("no failure") : run.status().error().to_string(); }
};

TEST(GraphStageErrorText, EachKindLeadsWithTheStageName) {
    // The first row is matched by its beginning alone, as the text of the underlying graph error
    // follows the prefix. A refusal adds no wording of its own between the stage name and the
    // given text.
    const std::pair<StageError, const char*> cases[] = {
        {StageError::graph_build("new_input", graph_error::unsupported("tensor shape dimensions must be positive")),
         "test encoder graph build failed at 'new_input': "},
        {StageError::graph_execution("compute failed"), "test encoder graph execution failed: compute failed"},
        {StageError::shape("rows 3 != 4"), "test encoder shape error: rows 3 != 4"},
        {StageError::refusal("weight read failed: gone"), "test encoder weight read failed: gone"},
    };
    for (const auto& [error, text] : cases) EXPECT_TRUE(error.to_string().starts_with(text)) << error.to_string();
    // The cause has to survive behind the prefix, or the message would say where the build failed
    // but not why.
    EXPECT_NE(cases[0].first.to_string().find("tensor shape dimensions must be positive"), std::string::npos);
    using Constructed = GraphStageError<"test decoder", StageWording::Construction>;
    // The construction wording changes "build" to "construction" and keeps the rest of the
    // sentence.
    EXPECT_TRUE(Constructed::graph_build("self_kv", graph_error::unsupported("no room")).to_string().starts_with(
        "test decoder graph construction failed at 'self_kv': "));
    EXPECT_EQ(Constructed::overflow().to_string(), "test decoder shape overflowed");
}

TEST_F(Placement, AProjectionThePackLacksIsRefusedAndLaterStepsDoNothing) {
    // The null argument means there is no loaded weight set, so any bind has to fail. The last
    // argument ends up as the closing word of the message.
    WeightPlacement<StageError> place(run, arena, nullptr, false, "dropped");
    EXPECT_EQ(place.bind("enc.blk.0.attn.qkv.weight"), nullptr);
    const std::uint64_t dims[] = {3};
    // This shape is valid by itself; it yields null because the bind before it has already failed
    // the shared record. The failure text below is still that of the bind.
    EXPECT_EQ(place.arena_tensor("enc.blk.0.attn.norm.weight", dims, 3, "attn_norm_w", false), nullptr);
    EXPECT_EQ(failure(),
              "test encoder shape error: 2-D linear 'enc.blk.0.attn.qkv.weight' could not be bound zero-copy from the runtime pack (loaded "
              "weight context missing or tensor absent); host payload was dropped");
    EXPECT_EQ(tensor_count(arena.context()), 0);
}

TEST_F(Placement, RankFourIsARefusalUnlessAllowed) {
    const std::uint64_t dims[] = {2, 1, 2, 1};
    // The two placements differ just in the boolean, and the allowed one has to go first: they
    // share one record, so a refusal would make the other do nothing.
    WeightPlacement<StageError> allowed(run, arena, nullptr, true, "dropped");
    ggml_tensor* t = allowed.arena_tensor("conv", dims, 4, "conv_w", false);
    ASSERT_NE(t, nullptr) << failure();
    EXPECT_EQ(t->ne[2], 2);
    WeightPlacement<StageError> refused(run, arena, nullptr, false, "dropped");
    // Rank is the length of the dims list. {2, 1, 2, 1} counts as 4 here, although ggml itself
    // would drop the trailing 1 and call it 3-D.
    EXPECT_EQ(refused.arena_tensor("conv", dims, 4, "conv_w", false), nullptr);
    EXPECT_EQ(failure(), "test encoder shape error: tensor 'conv' has unsupported rank [2, 1, 2, 1]");
}

TEST_F(Placement, UploadsFillF32AndF16TensorsAndTheFirstRefusalIsKept) {
    WeightPlacement<StageError> place(run, arena, nullptr, false, "dropped");
    const std::uint64_t vector_dims[] = {3}, kernel_dims[] = {2, 1, 2};
    // Both tensors are created before the first upload, while the arena is still open.
    ggml_tensor* bias = place.arena_tensor("b", vector_dims, 3, "bias", false);
    ggml_tensor* kernel = place.arena_tensor("k", kernel_dims, 4, "kernel", true);
    ASSERT_TRUE(bias && kernel) << failure();
    EXPECT_EQ(kernel->type, GGML_TYPE_F16);
    // The kernel values are exact in half precision, so the comparison after the round trip can
    // demand equality. Shape {2, 1, 2} holds four of them, or 8 bytes as f16.
    const std::vector<float> b = {0.5f, -1.25f, 3.0f}, k = {1.5f, -0.25f, 2.0f, -4.0f};
    place.upload(bias, b, "bias");
    // The flag asks for conversion of the floats to f16 and goes with the flag given when the
    // kernel was created.
    place.upload(kernel, k, "kernel", true);
    ASSERT_TRUE(run) << failure();
    std::vector<float> bias_back(3);
    ggml_backend_tensor_get(bias, bias_back.data(), 0, 12);
    EXPECT_EQ(bias_back, b);
    std::array<ggml_fp16_t, 4> halves{};
    ggml_backend_tensor_get(kernel, halves.data(), 0, 8);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(ggml_fp16_to_fp32(halves[i]), k[i]);

    // Both uploads have the wrong length for a tensor of three, one too short and one too long,
    // and the first label must be the one that stays.
    place.upload(bias, std::vector<float>(2), "short_bias");
    place.upload(bias, std::vector<float>(5), "long_bias");
    EXPECT_TRUE(failure().starts_with("test encoder graph build failed at 'short_bias': ")) << failure();
}

TEST_F(Placement, AWeightTheLoadedSetLacksReadsAsTheCallersText) {
    WeightPlacement<StageError> place(run, arena, nullptr, false, "dropped");
    // The callable turns the missing name into the error, replacing the default text about
    // zero-copy binding.
    ggml_tensor* t = place.bind("dec.emb.weight", [](const std::string& name) { return StageError::refusal("lacks '" + name + "'"); });
    const std::uint64_t dims[] = {4, 2};
    // Reshaping the null tensor must pass the null on and leave the first message in place, so
    // callers can chain steps without testing each one.
    EXPECT_EQ(place.reshaped(t, dims, "dec_emb"), nullptr);
    EXPECT_EQ(failure(), "test encoder lacks 'dec.emb.weight'");
    EXPECT_EQ(tensor_count(arena.context()), 0);
}

TEST_F(Placement, QueuedUploadsRunOnceEveryTensorIsDeclaredAndKeepTheStoredType) {
    WeightPlacement<StageError> place(run, arena, nullptr, false, "dropped");
    // One Q8_0 block covers 32 values and takes 34 bytes, so two rows make 68 bytes.
    const std::uint64_t block_dims[] = {32, 2}, vector_dims[] = {3};
    ggml_tensor* blocks = place.arena_typed(GGML_TYPE_Q8_0, block_dims, "head");
    ASSERT_NE(blocks, nullptr) << failure();
    std::vector<std::uint8_t> bytes(ggml_nbytes(blocks));
    // Steps of 7 modulo 256 do not repeat within 68 bytes, so a shifted or swapped byte would show
    // up in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // The lambda captures by reference, so the tensor pointer and the bytes must stay alive until
    // the queue is run.
    place.later([&] { place.upload_bytes(blocks, bytes, "head"); });
    // Declared after the first queued upload: the arena still takes it.
    ggml_tensor* bias = place.arena_typed(GGML_TYPE_F32, vector_dims, "head_b");
    const std::vector<float> b = {2.5f, -0.5f, 8.0f};
    place.later([&] { place.upload(bias, b, "head_b"); });
    place.upload_queued();
    ASSERT_TRUE(run) << failure();
    // Stored bytes go in unconverted: the type stays quantized and the same bytes come back.
    EXPECT_EQ(blocks->type, GGML_TYPE_Q8_0);
    std::vector<std::uint8_t> bytes_back(bytes.size());
    ggml_backend_tensor_get(blocks, bytes_back.data(), 0, bytes_back.size());
    EXPECT_EQ(bytes_back, bytes);
    std::vector<float> bias_back(3);
    ggml_backend_tensor_get(bias, bias_back.data(), 0, 12);
    EXPECT_EQ(bias_back, b);

    // One byte too few is refused. The upload itself may come this late because it adds no tensor.
    place.upload_bytes(blocks, std::vector<std::uint8_t>(bytes.size() - 1), "short_head");
    EXPECT_TRUE(failure().starts_with("test encoder graph build failed at 'short_head': ")) << failure();
}

TEST_F(Placement, DeclaredTensorsAreFilledOnceEveryOneIsDeclared) {
    WeightPlacement<StageError> place(run, arena, nullptr, false, "dropped");
    const std::vector<std::uint64_t> kernel_dims = {2, 1, 2};
    const std::vector<float> b = {0.5f, -1.25f, 3.0f}, k = {1.5f, -0.25f, 2.0f, -4.0f};
    ggml_tensor* bias = place.declare({3}, b, "bias");
    ggml_tensor* kernel = place.declare("k", kernel_dims, k, "kernel", true);
    // These values are temporaries that are gone before the queue runs, so the placement has to
    // keep them itself. The vectors passed to the two calls above outlive the queue.
    ggml_tensor* owned = place.declare_owned({2, 2}, {1.0f, 2.0f, -3.0f, 4.5f}, "owned");
    ASSERT_TRUE(bias && kernel && owned) << failure();
    // Declaring already creates the tensors; their values arrive with the queued uploads.
    EXPECT_EQ(tensor_count(arena.context()), 3);
    EXPECT_EQ(kernel->type, GGML_TYPE_F16);
    EXPECT_EQ(owned->ne[1], 2);
    place.upload_queued();
    ASSERT_TRUE(run) << failure();
    std::vector<float> bias_back(3), owned_back(4);
    ggml_backend_tensor_get(bias, bias_back.data(), 0, 12);
    EXPECT_EQ(bias_back, b);
    ggml_backend_tensor_get(owned, owned_back.data(), 0, 16);
    EXPECT_EQ(owned_back, (std::vector<float>{1.0f, 2.0f, -3.0f, 4.5f}));
    std::array<ggml_fp16_t, 4> halves{};
    ggml_backend_tensor_get(kernel, halves.data(), 0, 8);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(ggml_fp16_to_fp32(halves[i]), k[i]);
}

TEST_F(Placement, ADeclaredTensorsShortValuesAreRefusedUnderTheUploadLabel) {
    WeightPlacement<StageError> place(run, arena, nullptr, false, "dropped");
    const std::vector<std::uint64_t> dims = {3, 2};
    const std::vector<float> short_values = {1.0f, 2.0f};
    // Shape {3, 2} needs six values and gets two. The message carries the separate upload label
    // given last, not the tensor label "weight".
    place.declare("w", dims, short_values, "weight", false, "layer_weight");
    place.upload_queued();
    EXPECT_TRUE(failure().starts_with("test encoder graph build failed at 'layer_weight': ")) << failure();
}

TEST(PlainTextPlacement, AFailureReadsAsTheLabelThenItsCause) {
    GgmlGraphRunner runner = cpu_runner();
    StaticTensorArena arena = value_of(create_static_tensor_arena_context(runner, 1 << 16));
    FirstFailure<std::string> run;
    // Rank 4 is allowed here, which shows below that the permission does not stretch to rank 5.
    WeightPlacement<std::string> place(run, arena, nullptr, true, {});
    const std::vector<std::uint64_t> five = {2, 1, 2, 1, 2};
    // The shape holds 8 elements and 16 values are passed, yet the message is about rank: that is
    // judged before the number of values.
    EXPECT_EQ(place.declare_owned(five, std::vector<float>(16), "deep"), nullptr);
    EXPECT_EQ(run.status().error(), "tensor 'deep' has unsupported rank [2, 1, 2, 1, 2]");

    // A new record is needed, since the first one already holds a failure and would turn the next
    // steps into no-ops. The arena can be reused because the refused tensor was not added.
    FirstFailure<std::string> upload_run;
    WeightPlacement<std::string> upload_place(upload_run, arena, nullptr, true, {});
    ggml_tensor* t = upload_place.declare_owned({2, 2}, std::vector<float>(4), "square");
    ASSERT_NE(t, nullptr);
    // Three values for four elements fail. With plain strings the message opens with the upload
    // label and has no stage name.
    upload_place.upload(t, std::vector<float>(3), "square_short");
    ASSERT_FALSE(upload_run);
    EXPECT_TRUE(upload_run.status().error().starts_with("square_short: ")) << upload_run.status().error();
}

TEST_F(Placement, ATypedTensorOfRankFiveIsRefusedUnderItsLabel) {
    WeightPlacement<StageError> place(run, arena, nullptr, false, "dropped");
    const std::uint64_t dims[] = {2, 1, 2, 1, 2};
    // Typed creation reports a bad rank as a graph build failure under the label, whereas
    // arena_tensor reports it as a shape error naming the tensor.
    EXPECT_EQ(place.arena_typed(GGML_TYPE_F32, dims, "plane"), nullptr);
    EXPECT_TRUE(failure().starts_with("test encoder graph build failed at 'plane': ")) << failure();
    EXPECT_EQ(tensor_count(arena.context()), 0);
}

}  // namespace
}  // namespace vestral::ggml_runtime
