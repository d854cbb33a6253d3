/*
 * Tests the small helpers around the registry: environment switches, canonical paths, the identity
 * of an opened pack, fixed key and tensor-name tables, and the keys that identify a route or a
 * build. The tests are independent of one another. Those that touch the environment overlay or the
 * disk set up their own state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "common/env.h"
#include "registry/env_switch.h"
#include "registry/model_keys.h"
#include "registry/pack_handle.h"
#include "registry/route_identity.h"
#include "test_support.h"

namespace vestral::registry {
namespace {

// Blanks are trimmed at both ends, including the non-ASCII spaces U+00A0 and U+2003, and case is
// ignored. A blank inside the word or a stray byte after it makes the value unrecognised, and that
// gives Unset, the same as an absent variable, not Off.
TEST(EnvSwitch, ThreeStatesFromTheTrimmedWord) {
    const std::vector<std::pair<std::optional<std::string>, SwitchValue>> cases{
        {"  Yes ", SwitchValue::On},     {"TRUE", SwitchValue::On},      {"1", SwitchValue::On},
        {"\u00a0on\u2003", SwitchValue::On}, {"none", SwitchValue::Off}, {"Off", SwitchValue::Off},
        {" 0", SwitchValue::Off},        {"FALSE", SwitchValue::Off},    {"2", SwitchValue::Unset},
        {"enabled", SwitchValue::Unset}, {"", SwitchValue::Unset},       {"   ", SwitchValue::Unset},
        {"y es", SwitchValue::Unset},    {"on\xff", SwitchValue::Unset}, {std::nullopt, SwitchValue::Unset},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(parse_env_switch(value), expected) << value.value_or("<absent>");
    }
}

TEST(EnvSwitch, FlagIsOnlyTrueWhenOn) {
    const char* name = "VESTRAL_REGISTRY_TEST_SWITCH";
    // Clears the overlay first so that the test starts from an absent value, and again at the end
    // so that the setting does not stay behind for later tests.
    set_env_overlay(name, std::nullopt);
    EXPECT_EQ(read_env_switch(name), SwitchValue::Unset);
    EXPECT_FALSE(read_env_flag(name));
    set_env_overlay(name, "off");
    // Off and Unset give the same flag, so a caller that has to tell a refusal from silence needs
    // read_env_switch.
    EXPECT_EQ(read_env_switch(name), SwitchValue::Off);
    EXPECT_FALSE(read_env_flag(name));
    set_env_overlay(name, " On ");
    EXPECT_TRUE(read_env_flag(name));
    set_env_overlay(name, std::nullopt);
}

TEST(CanonicalPath, ResolvesLinksOrKeepsTheGivenPath) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("vestral-registry-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // link to it is made.
    std::ofstream(dir / "pack.vstr") << "x";
    std::filesystem::create_symlink(dir / "pack.vstr", dir / "link.vstr");
    EXPECT_EQ(canonical_path_or_given(dir / "." / "link.vstr"), std::filesystem::canonical(dir / "pack.vstr"));
    // Paths compare element by element, so this also fails if the fallback folds "missing/.." away
    // instead of returning the path untouched.
    const auto missing = dir / "missing" / ".." / "gone.vstr";
    EXPECT_EQ(canonical_path_or_given(missing), missing);
    std::filesystem::remove_all(dir);
}

TEST(RuntimeSourceIdentity, SnapshotKeepsItsRecordedIdentityAfterTheFileIsGone) {
    testing::TempDir dir;
    const auto path = dir / "pack.gguf";
    testing::write_bytes(path, "GGUF12345678");
    auto source = ggml_runtime::open_runtime_source(path);
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ(runtime_source_file_identity(*source), source->identity());
    auto snapshot = ggml_runtime::snapshot_runtime_source(*source, ggml_runtime::runtime_source_content_id(*source));
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // With the file gone, the identity checked next cannot come from looking at the path again.
    std::filesystem::remove(path);
    EXPECT_EQ(runtime_source_file_identity(*snapshot), source->identity());

    const auto clone = clone_runtime_source(*snapshot);
    EXPECT_EQ(clone.path(), snapshot->path());
    // Equal data pointers mean the clone shares the snapshot's bytes instead of copying them.
    EXPECT_EQ(clone.bytes().data(), snapshot->bytes().data());
    EXPECT_EQ(ggml_runtime::runtime_source_content_id(clone), ggml_runtime::runtime_source_content_id(*source));
}

TEST(WhisperConfigField, ExactKeysOnly) {
    // Index 0 is a real answer and differs from nullopt, so callers have to test for presence and
    // not for a nonzero value.
    EXPECT_EQ(whisper_config_field("model_type"), 0);
    EXPECT_EQ(whisper_config_field("d_model"), 2);
    EXPECT_EQ(whisper_config_field("forced_decoder_ids"), 10);
    EXPECT_EQ(whisper_config_field("D_MODEL"), std::nullopt);
    EXPECT_EQ(whisper_config_field("d_model "), std::nullopt);
    EXPECT_EQ(whisper_config_field("torch_dtype"), std::nullopt);
}

TEST(LayerTensorNames, PrefixJoinsEverySuffixInOrder) {
    const auto names = expand_layer_tensor_names("enc.blk.3", sensevoice_layer_tensor_suffixes());
    // Has to stop the test on a wrong size, because the checks below index into the list.
    ASSERT_EQ(names.size(), 13u);
    EXPECT_EQ(names.front(), (LayerTensorName{"enc.blk.3.attn.norm.weight", true}));
    EXPECT_EQ(names[2], (LayerTensorName{"enc.blk.3.attn.qkv.weight", false}));
    EXPECT_EQ(names[6], (LayerTensorName{"enc.blk.3.attn.fsmn.weight", true}));
    EXPECT_EQ(names.back(), (LayerTensorName{"enc.blk.3.ffn.down.bias", true}));
    EXPECT_EQ(expand_layer_tensor_names("tp.blk.0", sensevoice_layer_tensor_suffixes())[11].name, "tp.blk.0.ffn.down.weight");
}

TEST(RouteIdentity, EveryFieldTakesPartInEqualityHashAndText) {
    using ggml_runtime::BackendProvider;
    const ExecutionRouteCacheKey cuda{BackendProvider::Cuda, "GPU-abc", "pci:0000:01:00.0"};
    EXPECT_EQ(cuda.to_string(),
              "ExecutionRouteCacheKey { provider: Cuda, stable_id: \"GPU-abc\", physical_key: Some(\"pci:0000:01:00.0\") }");
    const ExecutionRouteCacheKey absent{BackendProvider::Cpu, "cpu", std::nullopt};
    const ExecutionRouteCacheKey empty{BackendProvider::Cpu, "cpu", ""};
    // A missing physical key and an empty one are different routes, and the text keeps them apart
    // as None and Some("").
    EXPECT_NE(absent, empty);
    EXPECT_EQ(absent.to_string(), "ExecutionRouteCacheKey { provider: Cpu, stable_id: \"cpu\", physical_key: None }");
    EXPECT_EQ(empty.to_string(), "ExecutionRouteCacheKey { provider: Cpu, stable_id: \"cpu\", physical_key: Some(\"\") }");
    const ExecutionRouteCacheKey upper{BackendProvider::Cuda, "gpu-abc", "pci:0000:01:00.0"};
    EXPECT_NE(cuda, upper);
    std::unordered_set<ExecutionRouteCacheKey> keys{cuda, absent, empty, upper, cuda};
    // Five keys go in and cuda is there twice, which leaves four.
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_TRUE(keys.contains(ExecutionRouteCacheKey{cuda}));

    const RuntimeBuildIdentity build{"sha256:ab", "cuda \"0\" \\ lane", "f16"};
    EXPECT_EQ(build.to_string(),
              "RuntimeBuildIdentity { pack_content_id: \"sha256:ab\", route: \"cuda \\\"0\\\" \\\\ lane\", "
              "options_fingerprint: \"f16\" }");
    // Holds the same strings with the last two fields exchanged, so equality and text have to
    // depend on which field holds a value.
    const RuntimeBuildIdentity swapped{"sha256:ab", "f16", "cuda \"0\" \\ lane"};
    EXPECT_NE(build, swapped);
    EXPECT_NE(build.to_string(), swapped.to_string());
    EXPECT_EQ(std::hash<RuntimeBuildIdentity>{}(build), std::hash<RuntimeBuildIdentity>{}(RuntimeBuildIdentity{build}));
    std::unordered_set<RuntimeBuildIdentity> builds{build, swapped, build};
    EXPECT_EQ(builds.size(), 2u);
}

}  // namespace
}  // namespace vestral::registry
