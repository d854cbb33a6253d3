// A pack whose content object keeps its length but not its bytes is not installed for the model
// routes: the local listing leaves it out, the stored default is not resolved to it and no default
// switch binds it. The digest the listing records beside a pack goes when the pack is removed.
#include <gtest/gtest.h>

#include <chrono>

#include "common/sha256.h"
#include "json/reader.h"
#include "kernel_state.h"
#include "model_store/selection_commit.h"
#include "model_store/store_files.h"
#include "model_store/store_listing.h"
#include "model_routes_call.h"
#include "router.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;

// Pack m:q8 laid out by hand in the store of `home`, holding `bytes`; its content object.
fs::path lay_out_pack(const fs::path& home, const std::string& bytes) {
    const std::string digest = sha256_hex(bytes);
    const fs::path object = home / "models" / "objects" / "sha256" / digest / "content";
    fs::create_directories(object.parent_path());
    vestral::testing::write_bytes(object, bytes);
    fs::create_directories(home / "models" / "refs" / "m");
    vestral::testing::write_bytes(home / "models" / "refs" / "m" / "q8_0.json",
                                  R"({"model_id":"m","display_name":"d","quant":"q8_0","suffix":"q8","pull":"m:q8",)"
                                  R"("filename":"f.vstr","path":"/x","url":"u","hf_revision":"r","sha256":")" +
                                      digest + R"(","size_bytes":)" + std::to_string(bytes.size()) +
                                      R"(,"installed_at_unix_seconds":1,"source":null})");
    return object;
}

TEST(DamagedPackRoutes, BytesOfTheRightLengthButNotTheDigestAreNotInstalled) {
    const std::string bytes = "GGUF" + std::string(2048, 'w');
    std::string damaged = bytes;
    damaged[1024] ^= 0x5a;
    struct Case {
        std::string name;
        std::string object_bytes;
        bool installed;
    };
    for (const Case& c : {Case{"whole", bytes, true}, Case{"a byte changed", damaged, false}}) {
        SCOPED_TRACE(c.name);
        vestral::testing::ScopedEnv no_models_dir{"VESTRAL_MODELS_DIR", std::nullopt};
        vestral::testing::TempDir dir;
        const fs::path home = dir / "home";
        const fs::path object = lay_out_pack(home, bytes);
        auto listing = model_store::list_installed_packs(home);
        ASSERT_TRUE(listing);
        ASSERT_EQ(listing->packs.size(), 1u);
        ASSERT_TRUE(model_store::commit_default_selection(home, listing->packs.front(), "whisper"));
        vestral::testing::write_bytes(object, c.object_bytes);
        // A later write, whatever the clock's grain.
        fs::last_write_time(object, fs::last_write_time(object) + std::chrono::seconds(1));
        KernelState state;
        state.home = home;

        const KernelResponse local = testing::call_model_route(state, "GET", "/v1/models/local");
        ASSERT_EQ(local.status, 200u) << local.body;
        EXPECT_EQ(local.body.find(R"("pull":"m:q8")") != std::string::npos, c.installed) << local.body;
        auto chosen = json::parse(testing::call_model_route(state, "GET", "/v1/models/default").body);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen->find("default_model_status")->as_string(), c.installed ? "installed" : "not_installed");
        // The switch to a whole pack gets as far as loading it (which this one, no real pack, fails).
        const KernelResponse switched = testing::call_model_route(state, "POST", "/v1/models/default", R"({"pull":"m:q8"})");
        EXPECT_EQ(switched.status, c.installed ? 422u : 404u) << switched.body;
    }
}

TEST(DamagedPackRoutes, ARemovedPackTakesItsDigestRecordAlong) {
    vestral::testing::ScopedEnv no_models_dir{"VESTRAL_MODELS_DIR", std::nullopt};
    vestral::testing::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path folder = lay_out_pack(home, "GGUF" + std::string(2048, 'w')).parent_path();
    KernelState state;
    state.home = home;
    ASSERT_EQ(testing::call_model_route(state, "GET", "/v1/models/local").status, 200u);
    ASSERT_TRUE(fs::exists(folder / model_store::kContentDigestRecordName));
    const KernelResponse removed = testing::call_model_route(state, "DELETE", "/v1/models/m:q8");
    EXPECT_EQ(removed.status, 200u) << removed.body;
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace vestral::kernel
