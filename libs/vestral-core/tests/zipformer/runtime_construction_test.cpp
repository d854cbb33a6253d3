// A new runtime owner: the quote opens the pack's tensor reader, so a pack whose reader cannot be
// made fails there, before any build.
#include "arch/builtin_inventory.h"
#include "checkpoint_fixture.h"
#include "models/xasr_zipformer/executor/executor.h"
#include "models/xasr_zipformer/executor/prepared_runtime.h"
#include "packs/tensor_reader_open.h"
#include "pools/runtime_owner_key.h"
#include "registry/ctc_family_executor.h"

namespace vestral::models::xasr_zipformer {
namespace {

using Executor = registry::CtcFamilyExecutor<pools::RuntimeOwnerKey<pools::OneFlag>, XasrZipformerPreparedRuntime>;

class RuntimeConstruction : public test::TorchFolder {
protected:
    void SetUp() override {
        test::TorchFolder::SetUp();
        if (IsSkipped()) return;
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
        executor = std::dynamic_pointer_cast<Executor>(executors.batch);
        ASSERT_TRUE(executor);
    }
    registry::RequestExecutionPlan plan() const {
        return {.options = {},
                .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("xasr-zipformer-transducer")),
                .pack = {registry::clone_runtime_source(*source), nullptr, nullptr},
                .services = nullptr,
                .decoder_state_plan = nullptr,
                .audio = {audio::AudioSamples::shared(std::vector<float>(16000, 0.0f)), 16000, 1}};
    }
    std::string failure(const std::string& reason) const {
        return "ggml executor 'xasr-zipformer.ggml-executor.v0' failed for adapter 'ggml-family-xasr-zipformer-runtime-v1': " + reason;
    }
    std::optional<ggml_runtime::RuntimeSource> source;
    registry::BuiltinExecutorPair executors = new_xasr_zipformer_executors();
    std::shared_ptr<Executor> executor;
};

// With the sandboxed parse on, this program is a probe child that always fails (see main.cpp), so
// no reader can be made: the quote refuses with the reader's own text and the checkout with it.
TEST_F(RuntimeConstruction, APackWhoseReaderCannotOpenFailsAtTheQuote) {
    vestral::testing::ScopedEnv sandbox("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    ASSERT_FALSE(reader);
    const std::string text = reader.error().to_string();
    EXPECT_TRUE(text.starts_with("could not create GGUF tensor reader from '" + source->path_text() + "': ")) << text;
    auto quoted = quote_xasr_pack(*source);
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error(), text);
    auto checkout = executor->checkout_owner(plan(), executor->executor_id());
    ASSERT_FALSE(checkout);
    EXPECT_EQ(checkout.error().to_string(), failure(text));
    EXPECT_EQ(executor->pool().pool->idle_owner_count(), 0u);
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
