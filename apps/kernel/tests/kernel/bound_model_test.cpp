// The pack the kernel binds, on the tiny Whisper fixture.
#include <gtest/gtest.h>

#include <chrono>

#include "bound_model.h"
#include "config/paths.h"
#include "json/reader.h"
#include "kernel_state.h"
#include "pack_import/local_path_import.h"
#include "router.h"
#include "test_support.h"
#include "tiny_whisper_pack.h"

namespace vestral::kernel {
namespace {

// Its executor parses the pack again: a second copy of the tokenizer's vocabulary would only weigh.
TEST(BoundPack, KeepsNoMetadataOnceLoaded) {
    vestral::testing::ScopedEnv in_process{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};
    vestral::testing::TempDir dir;
    const auto path = dir / "tiny.vstr";
    const auto imported = testing::write_tiny_whisper_pack(path);
    ASSERT_TRUE(imported) << imported.error();
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();

    const BoundPack bound = load_bound_pack(path, std::nullopt, *services);
    ASSERT_TRUE(bound.model) << bound.refusal.value_or("");
    EXPECT_TRUE(bound.model->pack.metadata.values.empty());
    release_bound_pack(bound, *services);
}

// A pack the store lists under `model`, whose object holds no pack.
std::filesystem::path add_broken_store_pack(const std::filesystem::path& home, const std::string& model) {
    const std::string digest(64, 'a');
    const auto object = home / "models" / "objects" / "sha256" / digest / "content";
    std::filesystem::create_directories(object.parent_path());
    vestral::testing::write_bytes(object, "GGUFpack");
    std::filesystem::create_directories(home / "models" / "refs" / model);
    vestral::testing::write_bytes(home / "models" / "refs" / model / "q8_0.json",
                                  R"({"model_id":")" + model + R"(","display_name":"d","quant":"q8_0","suffix":"q8_0","pull":")" + model +
                                      R"(:q8_0","filename":"f.vstr","path":"/x","url":"u","hf_revision":"r","sha256":")" + digest +
                                      R"(","size_bytes":8,"installed_at_unix_seconds":1,"source":null})");
    return object;
}

// The store's object files are named by digest: a refusal names the pack as the user knows it.
TEST(BoundPack, RefusalsNameAStorePackByItsPull) {
    vestral::testing::TempDir dir;
    const auto home = dir / "home";
    const auto object = add_broken_store_pack(home, "whisper-broken");
    vestral::testing::write_bytes(dir / "loose.vstr", "GGUFpack");
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    struct Case {
        std::filesystem::path pack;
        std::string named;
        bool path_said;  // a file the user gave is named with its path
    };
    for (const Case& c : {Case{object, "the model pack whisper-broken:q8_0 failed verification: ", false},
                          Case{dir / "loose.vstr", "the model pack loose.vstr failed verification: ", true}}) {
        SCOPED_TRACE(c.pack);
        const BoundPack bound = load_bound_pack(c.pack, home, *services);
        ASSERT_TRUE(bound.refusal);
        EXPECT_TRUE(bound.refusal->starts_with(c.named)) << *bound.refusal;
        EXPECT_EQ(bound.refusal->find(c.pack.string()) != std::string::npos, c.path_said) << *bound.refusal;
    }

    // The served pack removed: what transcriptions are told.
    KernelState state;
    state.home = home;
    state.model->bind(load_bound_pack(object, home, *services));
    KernelRequest removal{.method = "DELETE", .path = "/v1/models/whisper-broken"};
    ASSERT_EQ(route_request(state, removal).status, 200u);
    EXPECT_EQ(state.model->current()->refusal, "No recognition engine is loaded: the model pack whisper-broken:q8_0 was removed.");
}

// The desktop names the pack it starts the kernel on by the store's listing by length: the kernel
// checks the bytes of a store pack itself.
TEST(BoundPack, AStorePackWhoseBytesNoLongerHoldItsDigestIsRefused) {
    vestral::testing::ScopedEnv in_process{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};
    vestral::testing::ScopedEnv no_models_dir{"VESTRAL_MODELS_DIR", std::nullopt};
    vestral::testing::TempDir dir;
    const auto home = dir / "home";
    const auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
    ASSERT_TRUE(fixture);
    auto imported = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home), *fixture);
    ASSERT_TRUE(imported) << imported.error().message;
    const std::filesystem::path object = imported->installed.path;
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();

    // What /health says of the pack once it is the served one.
    const auto health_of = [](BoundPack bound) {
        KernelState state;
        state.model->bind(std::move(bound));
        auto health = json::parse(route_request(state, {.method = "GET", .path = "/health", .authenticated = true}).body);
        return std::pair{*health->find("model_installed")->as_bool(), *health->find("model_resident")->as_bool()};
    };

    const BoundPack whole = load_bound_pack(object, home, *services);
    ASSERT_TRUE(whole.model) << whole.refusal.value_or("");
    EXPECT_EQ(health_of(whole), std::pair(true, true));
    release_bound_pack(whole, *services);

    // The last byte, in the tensor data: the header still reads, the length is the same.
    std::string bytes = vestral::testing::read_bytes(object);
    bytes.back() ^= 0x5a;
    vestral::testing::write_bytes(object, bytes);
    // A later write, whatever the clock's grain.
    std::filesystem::last_write_time(object, std::filesystem::last_write_time(object) + std::chrono::seconds(1));
    const BoundPack damaged = load_bound_pack(object, home, *services);
    EXPECT_FALSE(damaged.model);
    EXPECT_EQ(damaged.refusal, "the model pack " + imported->installed.pull +
                                   " failed verification: content-addressed object does not match its sha256");
    // Its file is in place, but the kernel cannot run it.
    EXPECT_EQ(health_of(damaged), std::pair(false, false));
}

}  // namespace
}  // namespace vestral::kernel
