#pragma once
// Hostile packs made from a valid one: the same tensors with one metadata entry rewritten, and
// the refusal the local import gives each.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "pack_import/local_path_import.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"

namespace vestral::testing {

using PackEdit = std::function<void(ggml_runtime::PackMetadataMap&)>;

// The entry under `key` set to `value`.
template <class T>
PackEdit set_entry(std::string key, T value) {
    return [key, value](ggml_runtime::PackMetadataMap& m) { m[key] = {value}; };
}

// `valid` written again at `out` with its metadata changed by `edit` and its tensors as they were.
inline void write_edited_pack(const std::filesystem::path& valid, const std::filesystem::path& out, const PackEdit& edit) {
    auto source = ggml_runtime::open_runtime_source(valid);
    ASSERT_TRUE(source) << valid;
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(metadata) << metadata.error().message;
    auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(index) << index.error().message;
    ggml_runtime::PackMetadataMap map;
    for (const auto& [key, value] : metadata->values) {
        std::visit([&](const auto& v) { map[key] = {v}; }, value.v);
    }
    // The writer adds its own provenance key.
    map.erase("vestral.build.commit");
    edit(map);
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    for (const auto& t : index->tensors()) {
        tensors.push_back({t.name, t.dims, source->bytes().subspan(t.offset_bytes, t.size_bytes),
                           static_cast<ggml_runtime::GgufPackTensorType>(t.ggml_type)});
    }
    std::filesystem::remove(out);
    auto written = ggml_runtime::write_gguf_pack(out, map, tensors);
    ASSERT_TRUE(written) << written.error().message;
}

struct HostileEntry {
    std::string name;
    PackEdit edit;
    std::string expected;  // a part of the refusal
};

// Each edit of `valid` is refused by the pack check with its text; `valid` itself passes.
inline void expect_each_refused(const std::filesystem::path& valid, const std::filesystem::path& scratch, const std::vector<HostileEntry>& cases) {
    ASSERT_TRUE(pack_import::check_pack_file(valid)) << valid;
    for (const HostileEntry& c : cases) {
        SCOPED_TRACE(c.name);
        write_edited_pack(valid, scratch, c.edit);
        auto checked = pack_import::check_pack_file(scratch);
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().message.find(c.expected), std::string::npos) << checked.error().message;
    }
}

}  // namespace vestral::testing
