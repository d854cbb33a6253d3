#pragma once
// The tiny Whisper fixture converted in this process to a multilingual runtime pack, for the tests
// that bind it to a kernel state of their own.
#include <expected>
#include <filesystem>
#include <string>

#include "checkpoint_pack.h"
#include "models/whisper/import/checkpoint_import.h"
#include "test_support.h"

namespace vestral::kernel::testing {

// Writes the pack to `pack`; the fixture's folder, whose samples the tests send, or why no pack.
inline std::expected<std::filesystem::path, std::string> write_tiny_whisper_pack(const std::filesystem::path& pack) {
    const auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
    if (!fixture) return std::unexpected(std::string("the tiny-whisper fixture is missing"));
    auto request = vestral::testing::local_import_request("tiny-whisper", *fixture, pack);
    request.model_language = "multilingual";
    auto converted = models::whisper::convert_local_whisper_hf_source_to_runtime_pack(request);
    if (!converted) return std::unexpected(converted.error().message);
    return *fixture;
}

}  // namespace vestral::kernel::testing
