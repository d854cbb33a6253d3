// The SAN-M encoder (layer by layer) and the adaptor of the seeded pack against the torch
// reference, the encoder's input rows, and the shape refusals of both graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "checkpoint_fixture.h"
#include "models/funasr_nano/encoder/adapter_graph.h"
#include "models/funasr_nano/encoder/encoder_graph.h"
#include "nn/sinusoid.h"

namespace vestral::models::funasr_nano {
namespace {

using test::FunasrNanoCheckpoint;

// Builds both graph runtimes on the CPU from one opened pack. A failed build is recorded without
// stopping the constructor and leaves its pointer null, so a test must assert both pointers before
// it dereferences them.
struct Runtimes {
    explicit Runtimes(const std::filesystem::path& path) : pack(path) {
        auto e = read_funasr_nano_encoder_metadata(pack.metadata);
        auto a = read_funasr_nano_adaptor_metadata(pack.metadata);
        EXPECT_TRUE(e && a);
        auto er = build_funasr_nano_encoder_runtime(*pack.source, *e, ggml_runtime::GraphBackendKind::Cpu);
        EXPECT_TRUE(er) << (er ? "" : er.error().to_string());
        if (er) encoder = std::move(*er);
        auto ar = funasr_adaptor_weights(*pack.source, *a, ggml_runtime::GraphBackendKind::Cpu);
        EXPECT_TRUE(ar) << (ar ? "" : ar.error().to_string());
        if (ar) adapter = std::move(*ar);
    }
    // Declared first, so it exists before the constructor body reads it and is destroyed after
    // both runtimes.
    test::OpenedPack pack;
    std::unique_ptr<FunasrNanoEncoderRuntime> encoder;
    std::unique_ptr<FunasrNanoAdapterRuntime> adapter;
};

// The static is built on the first call and then shared, so the graph tests reuse one pair of
// runtimes within a process and must leave them fit for the next run.
Runtimes& seeded() {
    static Runtimes runtimes(test::imported_pack());
    return runtimes;
}

TEST_F(FunasrNanoCheckpoint, InputRowsAreScaledAndPositionEncoded) {
    const auto& ref = test::reference();
    auto rows = nn::sanm_position_encoding({}, ref["lfr"].values, 560, 16);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->rows, 9u);
    // No pack weight enters these rows, which is why the bound is 1e-6 here and the F16 tolerance
    // for the graph outputs.
    EXPECT_LT(test::relative_error(rows->values, ref["enc_in"].values), 1e-6);
}

TEST_F(FunasrNanoCheckpoint, EncoderLayersAndAdaptorMatchTheReference) {
    Runtimes& rt = seeded();
    ASSERT_TRUE(rt.encoder && rt.adapter);
    const auto& ref = test::reference();
    const auto& in = ref["enc_in"];
    const std::uint64_t frames = static_cast<std::uint64_t>(in.dims[1]);
    std::vector<std::vector<float>> states;
    // Starts from the reference's own input rows, so a fault in the position encoding cannot show
    // up here as an encoder fault.
    auto hidden = run_funasr_nano_encoder_graph(*rt.encoder, in.values, frames, 560, &states);
    ASSERT_TRUE(hidden) << hidden.error().to_string();
    EXPECT_EQ(hidden->rows, frames);
    EXPECT_EQ(hidden->cols, 16u);
    // One state for each of the pack's three SAN-M blocks. The lowest k that fails below shows
    // where the graph leaves the reference.
    ASSERT_EQ(states.size(), 3u);
    for (std::size_t k = 0; k < states.size(); ++k) {
        EXPECT_LT(test::relative_error(states[k], ref["enc_state." + std::to_string(k)].values), test::kF16Tolerance) << "layer " << k;
    }
    EXPECT_LT(test::relative_error(hidden->data, ref["enc_out"].values), test::kF16Tolerance);

    // Takes the encoder's computed rows, not the reference's, so the adaptor result carries the
    // error of both graphs and must still meet the same tolerance.
    auto adapted = run_funasr_nano_adapter_graph(*rt.adapter, hidden->data, hidden->rows, hidden->cols);
    ASSERT_TRUE(adapted) << adapted.error().to_string();
    EXPECT_EQ(adapted->rows, frames);
    EXPECT_LT(test::relative_error(adapted->values, ref["adp_out"].values), test::kF16Tolerance);
}

TEST_F(FunasrNanoCheckpoint, GraphsRefuseMisshapedAndNonFiniteRows) {
    Runtimes& rt = seeded();
    ASSERT_TRUE(rt.encoder && rt.adapter);
    const std::vector<float> rows(3 * 560, 0.5f);
    EXPECT_EQ(run_funasr_nano_encoder_graph(*rt.encoder, std::span(rows).first(3 * 559), 3, 559).error().to_string(),
              "funasr-nano encoder shape error: encoder input 3x559 does not match feature dim 560");
    // The width is right but the span holds 1679 values where 3 x 560 needs 1680, so the value
    // count is checked as well as the width.
    EXPECT_EQ(run_funasr_nano_encoder_graph(*rt.encoder, std::span(rows).first(3 * 560 - 1), 3, 560).error().to_string(),
              "funasr-nano encoder shape error: encoder input 3x560 does not match feature dim 560");
    // One frame: the FSMN sees its centre tap only and attention weights it 1.
    auto one = run_funasr_nano_encoder_graph(*rt.encoder, std::span(rows).first(560), 1, 560);
    ASSERT_TRUE(one) << one.error().to_string();
    EXPECT_EQ(one->data.size(), 16u);

    std::vector<float> encoded(2 * 16, 0.25f);
    EXPECT_EQ(run_funasr_nano_adapter_graph(*rt.adapter, encoded, 0, 16).error().to_string(),
              "funasr-nano adapter encoder rows shape is invalid: frame_count=0 encoder_d_model=16 values_len=32");
    // The input check covers shape only: a NaN in the first row passes through the graph and is
    // caught in its output.
    encoded[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(run_funasr_nano_adapter_graph(*rt.adapter, encoded, 2, 16).error().to_string(), "funasr-nano adapter output contains non-finite values");
    // 16 values agree with 2 x 8, so the shape check passes and the first matrix product refuses
    // the width. Only the start of the text is compared.
    const std::vector<float> wide(2 * 8, 0.25f);
    auto refused = run_funasr_nano_adapter_graph(*rt.adapter, wide, 2, 8);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string().find("funasr-nano adapter graph failed at 'ggml_mul_mat(linear1)'"), 0u) << refused.error().to_string();
}

}  // namespace
}  // namespace vestral::models::funasr_nano
