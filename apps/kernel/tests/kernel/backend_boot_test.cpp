// The kernel executable in a home whose activation state names the simulated Vulkan pack.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "backend_pack_home.h"
#include "curl_exchange.h"
#include "json/reader.h"
#include "kernel_process.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

// A home whose activation state names the simulated Vulkan pack, trusted for the test's run.
struct BootedHome {
    vestral::testing::TempDir dir;
    vestral::testing::BackendPackHome pack{dir / "home"};
    vestral::testing::ScopedEnv key{"VESTRAL_TEST_CATALOG_PUBLIC_KEY", (pack.write_all(), pack.key.public_key_hex())};
};

TEST(KernelBackendBoot, DevicesListTheActivatedAcceleratorFirst) {
    BootedHome booted;
    auto& [dir, pack, key] = booted;
    const std::string log = (dir / "kernel.log").string();
    ServingKernel kernel = serve_test_kernel({"--no-model"}, pack.home.string(), log);
    ASSERT_NE(kernel.port, 0);
    Http reply = curl(kernel.port, {}, "/v1/devices");
    stop(kernel.child);
    std::vector<std::string> providers;
    ASSERT_EQ(reply.status, 200u) << reply.body;
    json::Value devices = reply.json();
    for (const auto& d : *devices.find("devices")->as_array()) providers.push_back(text_at(d, "provider"));
    EXPECT_EQ(providers, (std::vector<std::string>{"vulkan", "cpu", "cpu"}));
    const std::string err = vestral::testing::read_bytes(log);
    for (const char* stage : {"ggml_backend_verify1", "ggml_backend_lock", "ggml_backend_verify2", "ggml_backend_probe",
                              "ggml_backend_load"}) {
        EXPECT_NE(err.find(std::string("server_boot: stage=") + stage + " duration_ms="), std::string::npos) << stage;
    }
}

// The fixture's transcript of one of its samples.
std::string fixture_text(const std::filesystem::path& fixture, const std::string& file) {
    std::ifstream in(fixture / "samples" / "transcripts.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line);
        if (v && text_at(*v, "file") == file) return text_at(*v, "text");
    }
    return {};
}

// The imported tiny Whisper model served beside the booted accelerator: each execution target
// transcribes the clip on the device the placement gives it, and the reply names that device.
TEST(KernelBackendBoot, ATranscriptionRunsOnTheDeviceItsTargetPlacesItOn) {
    auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
    ASSERT_TRUE(fixture.has_value());
    BootedHome booted;
    auto& [dir, pack, key] = booted;
    const ImportedModel imported = import_as_default(*fixture, pack.home);
    ServingKernel kernel = serve_test_kernel({"--model-pack", imported.pack}, pack.home.string(), (dir / "kernel.log").string());
    ASSERT_NE(kernel.port, 0);
    Http listed = curl(kernel.port, {}, "/v1/devices");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const json::Value devices = listed.json();
    const json::Value& accelerator = devices.find("devices")->as_array()->front();
    ASSERT_EQ(text_at(accelerator, "provider"), "vulkan");
    const std::string expected = fixture_text(*fixture, "s1_digits.wav");
    ASSERT_FALSE(expected.empty());
    struct Case {
        std::string target;
        std::string device;
    };
    // The receipt names a device by its stable name.
    for (const Case& c : {Case{"accelerated", text_at(accelerator, "name")}, Case{"cpu", "CPU"}}) {
        SCOPED_TRACE(c.target);
        Http h = curl(kernel.port,
                      {"-F", "file=@" + (*fixture / "samples" / "s1_digits.wav").string(), "-F", "model=" + imported.model, "-F",
                       "response_format=json", "-F", "execution_target=" + c.target},
                      "/v1/audio/transcriptions");
        ASSERT_EQ(h.status, 200u) << h.body;
        EXPECT_EQ(text_at(h.json(), "text"), expected);
        EXPECT_EQ(h.header("X-Vestral-Execution-Device"), c.device);
    }
    stop(kernel.child);
}

// The desktop's fallback after accelerator crashes: with VESTRAL_GGML_BACKEND=cpu the booted
// accelerator is listed for no one and every request that pins no device runs on the CPU.
TEST(KernelBackendBoot, TheCpuSwitchKeepsUnpinnedRequestsOffTheAccelerator) {
    auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
    ASSERT_TRUE(fixture.has_value());
    BootedHome booted;
    auto& [dir, pack, key] = booted;
    vestral::testing::ScopedEnv cpu("VESTRAL_GGML_BACKEND", " CPU ");
    const ImportedModel imported = import_as_default(*fixture, pack.home);
    const std::string log = (dir / "kernel.log").string();
    ServingKernel kernel = serve_test_kernel({"--model-pack", imported.pack}, pack.home.string(), log);
    ASSERT_NE(kernel.port, 0);
    StoppedOnExit stopped{kernel.child};
    Http listed = curl(kernel.port, {}, "/v1/devices");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const json::Value devices = listed.json();
    std::vector<std::string> providers;
    for (const auto& d : *devices.find("devices")->as_array()) providers.push_back(text_at(d, "provider"));
    EXPECT_EQ(providers, (std::vector<std::string>{"cpu", "cpu"}));
    struct Case {
        std::optional<std::string> target;  // none: the home's preference, auto
        std::string device;
    };
    for (const Case& c : {Case{std::nullopt, "CPU"}, Case{"auto", "CPU"}, Case{"accelerated", "CPU"}}) {
        SCOPED_TRACE(c.target.value_or("<none>"));
        std::vector<std::string> form = {"-F", "file=@" + (*fixture / "samples" / "s1_digits.wav").string(), "-F",
                                         "model=" + imported.model};
        if (c.target) form.insert(form.end(), {"-F", "execution_target=" + *c.target});
        Http h = curl(kernel.port, form, "/v1/audio/transcriptions");
        ASSERT_EQ(h.status, 200u) << h.body;
        EXPECT_EQ(h.header("X-Vestral-Execution-Device"), c.device);
    }
    EXPECT_NE(vestral::testing::read_bytes(log).find("vestral: requests that pin no device run on the CPU (VESTRAL_GGML_BACKEND)"),
              std::string::npos);
}

}  // namespace
}  // namespace vestral::kernel
