// The pack the kernel binds, on the tiny Whisper fixture.
#include <gtest/gtest.h>

#include "bound_model.h"
#include "checkpoint_pack.h"
#include "models/whisper/import/checkpoint_import.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

// Its executor parses the pack again: a second copy of the tokenizer's vocabulary would only weigh.
TEST(BoundPack, KeepsNoMetadataOnceLoaded) {
    vestral::testing::ScopedEnv in_process{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};
    const auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
    ASSERT_TRUE(fixture);
    vestral::testing::TempDir dir;
    const auto path = dir / "tiny.vstr";
    auto request = vestral::testing::local_import_request("tiny-whisper", *fixture, path);
    request.model_language = "multilingual";
    auto imported = models::whisper::convert_local_whisper_hf_source_to_runtime_pack(request);
    ASSERT_TRUE(imported) << imported.error().message;
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();

    const BoundPack bound = load_bound_pack(path, std::nullopt, *services);
    ASSERT_TRUE(bound.model) << bound.refusal.value_or("");
    EXPECT_TRUE(bound.model->pack.metadata.values.empty());
    release_bound_pack(bound, *services);
}

}  // namespace
}  // namespace vestral::kernel
