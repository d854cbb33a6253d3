// The encoder and adaptor of the imported seeded pack against the torch reference of the same
// weights, on one window whose first second is speech-like.
#include <gtest/gtest.h>

#include "../nn/nn_fixture.h"
#include "checkpoint_fixture.h"
#include "models/moss_td/encoder/audio_encoder.h"

namespace vestral::models::moss_td {
namespace {

TEST(MossTdEncoder, EncoderAndAdaptorRowsMatchTheReference) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const test::OpenedPack pack(test::imported_pack());
    ASSERT_TRUE(pack.source);
    const nn::test::Goldens reference((test::made_folder().path / "reference.bin").string());
    auto metadata = read_moss_td_pack_metadata(pack.metadata);
    ASSERT_TRUE(metadata) << metadata.error().to_string();
    auto runtime = build_moss_td_encoder_runtime(*metadata, *pack.source, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    auto frames = run_moss_td_encoder_window(**runtime, reference["mel"].values);
    ASSERT_TRUE(frames) << frames.error().to_string();
    nn::test::expect_close(*frames, reference["encoder"].values, 1e-4, "encoder");
    // One second keeps 52 frames: 13 adaptor rows.
    const std::vector<float> rows = run_moss_td_adaptor((*runtime)->adaptor, std::span<const float>(*frames).first(52 * 32));
    nn::test::expect_close(rows, reference["adaptor"].values, 1e-4, "adaptor");

    auto short_mel = run_moss_td_encoder_window(**runtime, std::span<const float>(reference["mel"].values).first(100));
    EXPECT_EQ(short_mel.error().to_string(), "moss-transcribe-diarize encoder mel input length 100 does not match expected 240000 for 80 mels x 3000 frames");
}

}  // namespace
}  // namespace vestral::models::moss_td
