// A default switch takes the pack its pull names, also when the pack spells the quant another
// way; one that names a model alone takes the quant config.json pins, and the best installed one
// when none is pinned or the pinned one is not installed. The packs are laid out by hand and no
// engine loads them, so the refusal names the choice.
#include <gtest/gtest.h>

#include <optional>

#include "common/sha256.h"
#include "config/engine_config.h"
#include "kernel_state.h"
#include "model_routes_call.h"
#include "router.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;

// Pack m:{quant} in the store of `home`, its content a few bytes of its own.
void lay_out_quant_pack(const fs::path& home, const std::string& quant) {
    const std::string bytes = "GGUF" + quant + std::string(64, 'w');
    const std::string digest = sha256_hex(bytes);
    const fs::path object = home / "models" / "objects" / "sha256" / digest / "content";
    fs::create_directories(object.parent_path());
    vestral::testing::write_bytes(object, bytes);
    fs::create_directories(home / "models" / "refs" / "m");
    vestral::testing::write_bytes(home / "models" / "refs" / "m" / (quant + ".json"),
                                  R"({"model_id":"m","display_name":"d","quant":")" + quant + R"(","suffix":")" + quant +
                                      R"(","pull":"m:)" + quant + R"(","filename":"f.vstr","path":"/x","url":"u","hf_revision":"r",)"
                                      R"("sha256":")" + digest + R"(","size_bytes":)" + std::to_string(bytes.size()) +
                                      R"(,"installed_at_unix_seconds":1,"source":null})");
}

TEST(DefaultSwitchChoice, APullTakesItsQuantAModelIdThePinnedOne) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<std::string> pinned;
        const char* chosen;
    } cases[] = {
        {"an id, pinned to an installed quant", R"({"id":"m"})", "q4_k", "m:q4_k"},
        {"an id, pinned by one of its aliases", R"({"id":"m"})", "q4km", "m:q4_k"},
        {"an id, pinned to a quant not installed", R"({"id":"m"})", "q3_k", "m:fp16"},
        {"an id, nothing pinned", R"({"id":"m"})", std::nullopt, "m:fp16"},
        {"the pull of a pack, against the pin", R"({"pull":"m:fp16"})", "q4_k", "m:fp16"},
        {"a pull naming the quant by an alias", R"({"pull":"m:q4"})", std::nullopt, "m:q4_k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vestral::testing::ScopedEnv no_models_dir{"VESTRAL_MODELS_DIR", std::nullopt};
        vestral::testing::TempDir dir;
        const fs::path home = dir / "home";
        lay_out_quant_pack(home, "fp16");
        lay_out_quant_pack(home, "q4_k");
        config::VestralConfigDocument doc;
        if (c.pinned) doc.preferences.quant_preference = pull::QuantPreference::pinned(*c.pinned);
        ASSERT_TRUE(config::save_engine_config(home, doc));
        KernelState state;
        state.home = home;

        const KernelResponse switched = testing::call_model_route(state, "POST", "/v1/models/default", c.body);
        EXPECT_EQ(switched.status, 422u) << switched.body;
        EXPECT_NE(switched.body.find(std::string("the model pack ") + c.chosen + " "), std::string::npos) << switched.body;
    }
}

}  // namespace
}  // namespace vestral::kernel
