#pragma once
// A pack file opened, verified and served by fresh execution services, as a family's executor
// tests transcribe through the dispatch; released with the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "booked_memory.h"
#include "packs/runtime_source.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "registry/verified_pack.h"

namespace vestral::testing {

struct ServedPack {
    // Call under ASSERT_NO_FATAL_FAILURE: a pack that does not open or verify fails the test.
    void open(const std::filesystem::path& pack) {
        auto opened = ggml_runtime::open_runtime_source(pack);
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
        auto built = registry::build_native_execution_services();
        ASSERT_TRUE(built) << built.error().to_string();
        services = std::move(*built);
        auto v = registry::verify_pack_header(*source);
        ASSERT_TRUE(v) << v.error().to_string();
        verified.emplace(std::move(*v));
    }
    ~ServedPack() {
        if (verified) registry::release_verified_pack(services, *verified);
    }
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> transcribe(std::vector<float> samples,
                                                                                           const registry::TranscriptionOptions& options = {}) {
        return registry::transcribe_verified_pack(services, *verified, options, {audio::AudioSamples::shared(std::move(samples)), 16000, 1});
    }
    // What its services hold booked; released, the pack leaves none of it.
    std::uint64_t booked() const { return booked_bytes(*services); }
    void release() const { registry::release_verified_pack(services, *verified); }
    std::optional<ggml_runtime::RuntimeSource> source;
    registry::SharedExecutionServices services;
    std::optional<registry::VerifiedPack> verified;
};

}  // namespace vestral::testing
