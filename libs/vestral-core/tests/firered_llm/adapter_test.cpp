// The speech adapter against the torch projector: stacked rows through linear1, ReLU and linear2,
// the trailing frames dropped, and its refusals before any graph work.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "llm_fixture.h"
#include "models/firered_llm/encoder/adapter_graph.h"
#include "packs/runtime_source.h"
#include "test_support.h"

namespace vestral::models::firered_llm {
namespace {

// One frame is 16 floats, four frames stack into one row of 64, and each row comes out 32 wide.
constexpr std::uint64_t kD = 16, kK = 4, kL = 32;

// A pack of the adapter's tensors (all but `skip`).
std::filesystem::path write_adapter_pack(const std::filesystem::path& path, std::string_view skip = {}) {
    // The prefix selects the adapter's tensors and the full-name comparison removes at most one,
    // so a pack written with a skip differs from the complete one in that tensor alone.
    test::write_reference_pack(path, [skip](const std::string& name) { return name.starts_with("adapter.linear") && name != skip; });
    return path;
}

// Members are destroyed in reverse order, so the runtime goes first, then the source it was built
// from, and the folder holding the pack last.
class FireRedLlmAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp with the runtime still null; gtest then leaves out the test
        // body, so no test dereferences it.
        if (!test::made_folder().ready) GTEST_SKIP() << "torch is not installed";
        source.emplace(std::move(*ggml_runtime::open_runtime_source(write_adapter_pack(dir.path() / "adapter.gguf"))));
        auto built = build_firered_llm_adapter_runtime(*source, ggml_runtime::GraphBackendKind::Cpu);
        ASSERT_TRUE(built) << built.error().to_string();
        runtime = std::move(*built);
    }
    testing::TempDir dir;
    std::optional<ggml_runtime::RuntimeSource> source;
    std::unique_ptr<FireRedLlmAdapterRuntime> runtime;
};

TEST_F(FireRedLlmAdapter, StackedRowsMatchTheTorchProjectorAndTrailingFramesAreDropped) {
    // With a rate of 4, 7 frames give one output row and leave 3 over, while 13 give three rows
    // and leave 1 over.
    for (std::uint64_t frames : {7u, 13u}) {
        const auto& rows = test::reference()[fmt::format("rows.{}", frames)];
        const auto& expected = test::reference()[fmt::format("adapter.{}", frames)];
        auto out = run_firered_llm_adapter_graph(*runtime, rows.values, frames, kD, kK, kL);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->out_frames, frames / kK);
        EXPECT_LE(test::relative_error(out->values, expected.values), 1e-4) << frames << " frames";
    }
}

// Spans in the cases point into the reference rows and the NaN copy, so both have to outlive the
// loop.
TEST_F(FireRedLlmAdapter, ShapeAndFinitenessAreRefusedBeforeAnyGraphAndAMisfitStackInIt) {
    const auto& rows = test::reference()["rows.7"].values;
    std::vector<float> with_nan = rows;
    // Value 5 belongs to frame 0, inside the first stack of four; from index 64 on it would sit in
    // the dropped trailing frames.
    with_nan[5] = std::nanf("");
    struct Case {
        std::span<const float> values;
        std::uint64_t frames, rate;
        // Seven frames of 16 need 112 values, so the first case is one short at 111. The two
        // zero-output cases keep length and frame count consistent (48 = 3 x 16, 0 = 0 x 16),
        // which lets them get past the shape check.
        std::string text;
    } cases[] = {
        {std::span(rows).first(rows.size() - 1), 7, kK, "firered-llm adapter encoder rows shape is invalid: frame_count=7 encoder_d_model=16 values_len=111"},
        {std::span(rows).first(3 * kD), 3, kK, "firered-llm adapter has zero output frames (frame_count=3 < downsample_rate=4)"},
        {{}, 0, kK, "firered-llm adapter has zero output frames (frame_count=0 < downsample_rate=4)"},
        {with_nan, 7, kK, "firered-llm adapter output contains non-finite values"},
        // Stacked rows of half the width linear1 takes fail in its product, the first graph step that reads them.
        {rows, 7, kK / 2, "firered-llm adapter runtime failed at 'ggml_mul_mat(adapter_linear1)': ggml cpu graph input tensors are unsupported: "
                               "ggml_mul_mat lhs.ne0 must equal rhs.ne0"},
    };
    for (const auto& c : cases) {
        auto out = run_firered_llm_adapter_graph(*runtime, c.values, c.frames, kD, c.rate, kL);
        ASSERT_FALSE(out) << c.text;
        EXPECT_EQ(out.error().to_string(), c.text);
    }
}

// The fixture has already built a runtime from the full pack, so the refusal here comes from the
// absent bias alone, and at build time rather than on the first run.
TEST_F(FireRedLlmAdapter, APackWithoutTheLastBiasNamesIt) {
    auto source = ggml_runtime::open_runtime_source(write_adapter_pack(dir.path() / "no-bias.gguf", "adapter.linear2.bias"));
    ASSERT_TRUE(source);
    auto built = build_firered_llm_adapter_runtime(*source, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), "firered-llm adapter is missing tensor 'adapter.linear2.bias'");
}

}  // namespace
}  // namespace vestral::models::firered_llm
