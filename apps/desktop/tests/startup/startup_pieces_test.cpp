/*
 * Checks small startup helpers by giving them fixed input and comparing whole results, so a
 * changed separator or placeholder fails a test. The helpers for the proxy list, memory profile,
 * GPU list and panic line are called directly, with fakes or a temporary folder in place of the
 * real machine. The inline commands go through the dispatcher as JSON, and their effect is then
 * read back from managed state, environment variables or the settings file. Some of that state is
 * process-wide, so a test that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "../dispatch/invoke_harness.h"
#include "common/env.h"
#include "desktop_log/panic_hook.h"
#include "desktop_shell/gpu_adapters.h"
#include "desktop_shell/hardware_profile.h"
#include "dispatch/inline_commands.h"
#include "startup/desktop_states.h"
#include "startup/no_proxy.h"
#include "test_support.h"

namespace vestral::desktop {
namespace {

TEST(NoProxy, LoopbackNamesAppendedOnce) {
    EXPECT_EQ(extend_no_proxy(std::nullopt), "localhost,127.0.0.1,::1");
    // Entries are trimmed and blank ones dropped. "LOCALHOST" already counts as localhost whatever
    // its case and keeps its spelling, so just the two addresses are appended.
    EXPECT_EQ(extend_no_proxy("  corp.example , ,LOCALHOST"), "corp.example,LOCALHOST,127.0.0.1,::1");
    EXPECT_EQ(extend_no_proxy("127.0.0.1,::1,localhost"), "127.0.0.1,::1,localhost");
    // These two bytes are not valid UTF-8; such a value is treated like an unset one rather than
    // carried into the result.
    EXPECT_EQ(extend_no_proxy(std::string("\xff\xfe")), "localhost,127.0.0.1,::1");
}

// Stands in for the machine's memory: one number serves as both total and available, and nullopt
// means the system could not tell.
class FixedMemory : public platform::MemoryStatus {
public:
    explicit FixedMemory(std::optional<std::uint64_t> total) : total_(total) {}
    std::optional<std::uint64_t> total_physical_bytes() const override { return total_; }
    std::optional<std::uint64_t> available_physical_bytes() const override { return total_; }

private:
    std::optional<std::uint64_t> total_;
};

TEST(HardwareProfile, MemoryLabelAndFit) {
    // 17179869184 is 16 * 2^30, hence the "16 GB" label. The fit is not a fixed share of the
    // total: 16 GiB gives 12.0, but 1 GiB below gives 1.0.
    HardwareProfileView sixteen = hardware_profile(FixedMemory(17179869184ull), "CPU X");
    EXPECT_EQ(json::to_text(sixteen),
              R"({"name":"CPU X","memory":"16 GB system memory","fitGb":12.0,"totalMemoryBytes":17179869184,"computeDevices":[)"
              R"({"id":"auto","name":"CPU X","meta":"best available backend","kind":"auto","target":"auto","effectiveTarget":"cpu","memory":null},)"
              R"({"id":"cpu","name":"CPU X","meta":"local CPU backend","kind":"cpu","target":"cpu","effectiveTarget":"cpu","memory":null}],)"
              R"("defaultExecutionTarget":"cpu"})");
    EXPECT_EQ(hardware_profile(FixedMemory(1ull << 30), "c").fit_gb, 1.0);
    // An unknown total still yields a usable fit, 12.0, while the label loses its number and the
    // byte count stays empty.
    HardwareProfileView unknown = hardware_profile(FixedMemory(std::nullopt), "c");
    EXPECT_EQ(unknown.memory, "system memory");
    EXPECT_EQ(unknown.fit_gb, 12.0);
    EXPECT_EQ(unknown.total_memory_bytes, std::nullopt);
    // A reported zero shares the label of an unknown total, yet the byte count remains 0 and does
    // not turn into "unknown".
    HardwareProfileView zero = hardware_profile(FixedMemory(0), "c");
    EXPECT_EQ(zero.memory, "system memory");
    EXPECT_EQ(zero.total_memory_bytes, std::optional<std::uint64_t>(0));
    EXPECT_NE(system_diagnostics_line(FixedMemory(std::nullopt)).find("ram_total_mib=unknown ram_available_mib=unknown"),
              std::string::npos);
}

TEST(GpuAdapters, ClassificationAndStartupLine) {
    // Three of the six must vanish: the basic render driver, which carries no software flag and so
    // has to be recognised by its identity, the adapter with the software flag, and the one
    // without a name. Vendor 0x1234 is not a known one, so "Other GPU" is listed without a vendor.
    std::vector<GpuAdapter> adapters = {
        {"Microsoft Basic Render Driver", 0x1414, 0}, {"llvmpipe", 0, kSoftwareAdapterFlag},
        {"Example GPU", 0x10DE, 0},                   {"Other GPU", 0x1234, 0},
        {std::nullopt, 0x8086, 0},                    {"Arc", 0x8086, 0}};
    EXPECT_EQ(gpu_adapters_line(adapters), "gpu_adapters: Example GPU (nvidia), Other GPU, Arc (intel)");
    EXPECT_EQ(json::to_text(describe_gpu_adapters(adapters)),
              R"([{"name":"Example GPU","vendor":"nvidia"},{"name":"Other GPU","vendor":null},{"name":"Arc","vendor":"intel"}])");
    // A list left empty by the filter reads "none enumerated", which is kept apart from a failed
    // enumeration.
    EXPECT_EQ(gpu_adapters_line(std::vector<GpuAdapter>{adapters[0], adapters[1]}), "gpu_adapters: none enumerated");
    EXPECT_EQ(gpu_adapters_line(std::unexpected(std::string("boom"))), "gpu_adapters: enumeration failed (boom)");
}

TEST(GpuAdapters, DrmCardsFromSysfs) {
    vestral::testing::TempDir root;
    // card1 is made before card0, but the result must list card0 first. The connector folder
    // card0-HDMI-A-1 and card2, which has no device folder, must not appear as adapters.
    std::filesystem::create_directories(root / "card1/device");
    std::filesystem::create_directories(root / "card0/device");
    std::filesystem::create_directories(root / "card0-HDMI-A-1");
    std::filesystem::create_directories(root / "card2");
    vestral::testing::write_bytes(root / "card0/device/vendor", "0x1002\n");
    vestral::testing::write_bytes(root / "card0/device/device", "0x73bf\n");
    vestral::testing::write_bytes(root / "card1/device/vendor", "0x10de\n");
    vestral::testing::write_bytes(root / "card1/device/device", "0x2204\n");
    vestral::testing::write_bytes(root / "card1/device/product_name", "Example GPU\n");
    auto adapters = enumerate_gpu_adapters(root.path());
    ASSERT_TRUE(adapters);
    // card0 has no product_name, so its name is built from the two ids without their 0x prefix and
    // newline: 0x1002 and 0x73bf give "PCI 1002:73bf".
    EXPECT_EQ(gpu_adapters_line(*adapters), "gpu_adapters: PCI 1002:73bf (amd), Example GPU (nvidia)");
    EXPECT_EQ(gpu_adapters_line(enumerate_gpu_adapters(root / "missing")), "gpu_adapters: none enumerated");
}

TEST(PanicLine, PlaceholdersForMissingParts) {
    EXPECT_EQ(panic_line("", "src/a.cpp:3:7", "boom"), "panic: thread=<unnamed> location=src/a.cpp:3:7 message=boom");
    // A null message stands for a payload that is not text, unlike an empty one.
    EXPECT_EQ(panic_line("vestral-task", "", nullptr),
              "panic: thread=vestral-task location=<unknown> message=<non-string payload>");
    // The newline and the 0x7f byte each become one space, so a message cannot start a second line
    // that looks like a log entry of its own.
    EXPECT_EQ(panic_line("t", "", "bad\n2027-01-01 fake\x7f"), "panic: thread=t location=<unknown> message=bad 2027-01-01 fake ");
}

class InlineCommands : public ::testing::Test {
protected:
    testing::InvokeHarness h;
    // Declared before env, whose initialiser reads its path; in reverse order, env is also
    // destroyed before the folder it names.
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
};

TEST_F(InlineCommands, DownloadAccelerationSwitchesTheSourceForLaterKernels) {
    auto& state = h.app.states().manage<DownloadAccelState>("vestral_desktop::download_accel::DownloadAccelState");
    // Set beforehand so that the switch has something to clear: after turning acceleration off,
    // the endpoint must read as unset.
    set_env_overlay("VESTRAL_CATALOG_ENDPOINT", "https://catalog.example");
    EXPECT_EQ(h.call("desktop_set_download_accel", R"({"enabled":false})").answer->json, "null");
    EXPECT_FALSE(state.enabled);
    EXPECT_EQ(env_var("VESTRAL_DOWNLOAD_SOURCE"), "global");
    EXPECT_EQ(env_var("VESTRAL_CATALOG_ENDPOINT"), std::nullopt);
    h.call("desktop_set_download_accel", R"({"enabled":true})");
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(env_var("VESTRAL_DOWNLOAD_SOURCE"), "china");
    auto refused = h.call("desktop_set_download_accel", R"({"enabled":"yes"})");
    EXPECT_FALSE(refused.answer->ok);
    EXPECT_TRUE(state.enabled);
}

TEST_F(InlineCommands, PushToTalkFlagStartsOnAndKeepsTheLastValue) {
    EXPECT_TRUE(dispatch::push_to_talk_flag().load());
    EXPECT_EQ(h.call("dictation_hotkey_set_mode", R"({"pushToTalk":false})").answer->json, "null");
    EXPECT_FALSE(dispatch::push_to_talk_flag().load());
    EXPECT_FALSE(h.call("dictation_hotkey_set_mode", R"({"pushToTalk":"true"})").answer->ok);
    EXPECT_FALSE(dispatch::push_to_talk_flag().load());
    // The flag outlives the fixture, so it is put back to true, the value the first check of this
    // test expects.
    dispatch::dictation_hotkey_set_mode(true);
}

TEST_F(InlineCommands, LocalSettingsRoundTrip) {
    const auto file = home / "desktop-local-settings.json";
    EXPECT_EQ(h.call("desktop_local_settings_load", "{}").answer->json, "null");
    // Leaving out the value removes the key. Removing an absent key still writes the file, so the
    // next load answers {} where it answered null before.
    EXPECT_EQ(h.call("desktop_local_settings_set", R"({"key":"a"})").answer->json, "null");
    EXPECT_EQ(vestral::testing::read_bytes(file), "{}");
    EXPECT_EQ(h.call("desktop_local_settings_load", "{}").answer->json, "{}");
    h.call("desktop_local_settings_set", R"({"key":"vestral-locale","value":"zh-CN"})");
    h.call("desktop_local_settings_set", R"({"key":"b","value":"2"})");
    // Keys are written in sorted order: "b" was set last but comes first.
    EXPECT_EQ(vestral::testing::read_bytes(file), "{\n  \"b\": \"2\",\n  \"vestral-locale\": \"zh-CN\"\n}");
    h.call("desktop_local_settings_set", R"({"key":"b","value":null})");
    EXPECT_EQ(h.call("desktop_local_settings_load", "{}").answer->json, R"({"vestral-locale":"zh-CN"})");

    // A damaged file reads as no settings and is never replaced by a set.
    vestral::testing::write_bytes(file, R"({"a": 1, "keep": "me"})");
    EXPECT_EQ(h.call("desktop_local_settings_load", "{}").answer->json, "null");
    // Load hides the damage behind null, but set must report it, or it would replace the whole
    // file with one key. The 1 in {"a": 1 is the seventh character, hence column 7.
    auto refused = h.call("desktop_local_settings_set", R"({"key":"k","value":"v"})");
    EXPECT_FALSE(refused.answer->ok);
    EXPECT_EQ(refused.answer->json,
              "\"Could not read desktop local settings '" + file.string() +
                  "': invalid type: integer `1`, expected a string at line 1 column 7; it was not overwritten.\"");
    EXPECT_EQ(vestral::testing::read_bytes(file), R"({"a": 1, "keep": "me"})");
    EXPECT_FALSE(h.call("desktop_local_settings_set", R"({"value":"v"})").answer->ok);
}

TEST_F(InlineCommands, HomeDirectoryUnknown) {
    // Overrides the fixture's variable for this test body. HOME and USERPROFILE are cleared too,
    // so that no user folder is left to derive a home from.
    vestral::testing::ScopedEnv no_home("VESTRAL_HOME", std::nullopt);
    vestral::testing::ScopedEnv no_profile("HOME", std::nullopt);
    vestral::testing::ScopedEnv no_user("USERPROFILE", std::nullopt);
    auto out = h.call("desktop_local_settings_load", "{}");
    EXPECT_EQ(out.answer->json,
              R"("Could not determine the Vestral home directory. Set VESTRAL_HOME to a writable directory.")");
}

}  // namespace
}  // namespace vestral::desktop
