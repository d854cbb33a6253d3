// The Vulkan float-controls patch is off by default, unless the user chose either switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ggml_runtime/backend_choice.h"
#include "test_support.h"

namespace vestral::ggml_runtime {
namespace {

// Presets two environment variables through ScopedEnv, calls default_vulkan_float_controls_env and
// reads the process environment back to see what the call left there. The second test expects the
// same default after enumerate_backend_devices, with both variables unset beforehand.
constexpr const char* kDisable = "GGML_VK_DISABLE_FLOAT_CONTROLS_PATCH";
constexpr const char* kEnable = "GGML_VK_ENABLE_FLOAT_CONTROLS_PATCH";

std::optional<std::string> env(const char* name) {
    // getenv gives null for an unset name but an empty string for one set to nothing; the optional
    // keeps these two states apart.
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(VulkanFloatControls, DisabledUnlessEitherSwitchIsPresent) {
    struct Case {
        std::optional<std::string> disable, enable;
        std::optional<std::string> disable_after;
    };
    // Presence decides, not value: a disable entry of "" or "0" stays as it was, and an empty
    // enable entry is enough to keep disable unset.
    const Case cases[] = {{std::nullopt, std::nullopt, "1"},
                          {"", std::nullopt, ""},
                          {"0", std::nullopt, "0"},
                          {std::nullopt, "", std::nullopt},
                          {std::nullopt, "1", std::nullopt}};
    for (const Case& c : cases) {
        testing::ScopedEnv disable{kDisable, c.disable};
        testing::ScopedEnv enable{kEnable, c.enable};
        default_vulkan_float_controls_env();
        EXPECT_EQ(env(kDisable), c.disable_after) << c.disable.value_or("unset") << "/" << c.enable.value_or("unset");
        EXPECT_EQ(env(kEnable), c.enable);
    }
}

TEST(VulkanFloatControls, ListingTheDevicesSetsTheDefault) {
    testing::ScopedEnv disable{kDisable, std::nullopt};
    testing::ScopedEnv enable{kEnable, std::nullopt};
    enumerate_backend_devices();
    EXPECT_EQ(env(kDisable), "1");
}

}  // namespace
}  // namespace vestral::ggml_runtime
