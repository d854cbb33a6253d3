// The executor end to end below the kernel on a whole pack written here: a random conformer and
// adapter in front of the chain decoder, so any speech says "hi"; refusals come first, two requests
// share the two decoder owners, and the profile switch prints both lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "llm_fixture.h"
#include "models/firered_llm/executor/executor.h"
#include "models/firered_llm/import/runtime_contract.h"
#include "packs/runtime_source.h"
#include "registry/native_execution_services.h"
#include "registry/pack_envelope.h"
#include "registry/pack_handle.h"
#include "registry/request_dispatch.h"
#include "registry/verified_pack.h"
#include "test_support.h"

namespace vestral::models::firered_llm {
namespace whole_pack {
namespace {

ggml_runtime::PackMetadataMap pack_metadata() {
    ggml_runtime::PackMetadataMap out;
    for (const auto& [key, value] : test::llm_metadata().values) {
        if (const auto* u = std::get_if<std::uint32_t>(&value.v)) ggml_runtime::put_pack_metadata_u32(out, key, *u);
        if (const auto* s = std::get_if<std::string>(&value.v)) ggml_runtime::put_pack_metadata_string(out, key, *s);
        if (const auto* a = std::get_if<std::vector<std::string>>(&value.v)) ggml_runtime::put_pack_metadata_string_array(out, key, *a);
    }
    return out;
}

// Every tensor the contract asks for: random encoder and adapter values, the chain decoder.
std::filesystem::path write_whole_pack(const std::filesystem::path& path) {
    const auto m = test::llm_metadata();
    auto obligations = firered_llm_tensor_obligations(*read_firered_llm_encoder_config(m), *read_firered_llm_adapter_config(m),
                                                      *read_firered_llm_decoder_config(m));
    EXPECT_TRUE(obligations);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<test::PackTensor> tensors = test::chain_decoder_tensors();
    for (const auto& o : *obligations) {
        if (o.tensor.starts_with("llm.")) continue;
        std::vector<std::uint64_t> dims;
        if (const auto* v = std::get_if<registry::VectorLen>(&o.rule)) dims = {v->n};
        if (const auto* e = std::get_if<registry::ExactDims>(&o.rule)) dims = e->dims;
        std::uint64_t n = 1;
        for (auto d : dims) n *= d;
        std::vector<float> values(n);
        for (float& x : values) x = o.tensor == "frontend.cmvn.inv_stddev" ? 0.2f : o.tensor == "frontend.cmvn.neg_mean" ? -10.0f : normal(rng);
        tensors.push_back({o.tensor, dims, std::move(values)});
    }
    auto envelope = registry::stamp_pack_core_metadata(
        path, registry::ModelIdentity{registry::ModelIdentity::Asr{"firered2-llm", "firered-llm-conformer-adapter-qwen2"}}, pack_metadata());
    EXPECT_TRUE(envelope);
    test::write_tensors_pack(path, envelope->metadata, tensors);
    return path;
}

class FireRedLlmExecutorPack : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pack_path() = write_whole_pack(dir().path() / "whole.vstr"); }
    static testing::TempDir& dir() {
        static testing::TempDir d;
        return d;
    }
    static std::filesystem::path& pack_path() {
        static std::filesystem::path p;
        return p;
    }
    static registry::RequestExecutionPlan plan(std::size_t samples, std::string_view adapter = kFireRedLlmAdapterId) {
        auto source = ggml_runtime::open_runtime_source(pack_path());
        EXPECT_TRUE(source);
        std::vector<float> audio(samples);  // a chirp under a slow swell
        for (std::size_t i = 0; i < samples; ++i) audio[i] = 0.3f * std::sin(0.05f * float(i)) * std::sin(0.0007f * float(i));
        registry::RequestExecutionPlan p{.options = {},
                                         .adapter_route = {},
                                         .pack = {std::move(*source), nullptr, nullptr},
                                         .services = nullptr,
                                         .decoder_state_plan = nullptr,
                                         .audio = audio::AudioBuffer{audio::AudioSamples::shared(std::move(audio)), 16000, 1}};
        p.adapter_route.adapter_id = adapter;
        return p;
    }
};

TEST_F(FireRedLlmExecutorPack, ThePackPassesItsContractAndTheRefusalsComeFirst) {
    auto source = ggml_runtime::open_runtime_source(pack_path());
    ASSERT_TRUE(source);
    EXPECT_EQ(check_firered_llm_runtime_contract(*source), std::nullopt);
    auto pair = new_firered_llm_executors();
    const std::string head = "ggml executor 'firered-llm.ggml-executor.v0' failed for adapter ";
    EXPECT_EQ(pair.batch->execute(plan(16000, "ggml-family-firered-llm-runtime-v2")).error().to_string(),
              head + "'ggml-family-firered-llm-runtime-v2': firered-llm executor requires adapter 'ggml-family-firered-llm-runtime-v1', got "
                     "'ggml-family-firered-llm-runtime-v2'");
    EXPECT_EQ(pair.batch->execute(plan(640001)).error().to_string(),
              head + "'ggml-family-firered-llm-runtime-v1': firered-llm audio duration 40.0s exceeds the upstream 40s hard cap");
}

// Through the registry's dispatch, as the kernel runs them.
TEST_F(FireRedLlmExecutorPack, TwoConcurrentRequestsOnTheTwoDecoderOwnersSayHiAndTheProfilePrintsBothLines) {
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    auto source = ggml_runtime::open_runtime_source(pack_path());
    ASSERT_TRUE(source);
    auto verified = registry::verify_pack_header(*source);
    ASSERT_TRUE(verified) << verified.error().to_string();
    ::setenv("VESTRAL_FIRERED_LLM_PROFILE", "1", 1);
    ::testing::internal::CaptureStderr();
    std::vector<std::expected<registry::TranscriptionResult, registry::ExecutorBindingError>> results(2);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            threads.emplace_back([&, i] { results[i] = registry::transcribe_verified_pack(*services, *verified, {}, plan(16000 + 8000 * i).audio); });
        }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("VESTRAL_FIRERED_LLM_PROFILE");
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->text, "hi");
        ASSERT_EQ(r->segments.size(), 1u);
        EXPECT_EQ(r->segments[0].text, "hi");
    }
    EXPECT_FLOAT_EQ(results[1]->segments[0].end, 1.5f);
    EXPECT_NE(err.find("VESTRAL_FIRERED_LLM_PROFILE stage=adapter ms="), std::string::npos) << err;
    EXPECT_NE(err.find("VESTRAL_FIRERED_LLM_PROFILE decoder_backend=Cpu native_gqa="), std::string::npos) << err;
}

}  // namespace
}  // namespace whole_pack
}  // namespace vestral::models::firered_llm
