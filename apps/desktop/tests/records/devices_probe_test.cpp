/*
 * Checks when a device probe response counts as proof that a provider is usable. The helper
 * `proves` parses a body and lists which of four spellings `probe_proves_provider` accepts, or
 * gives the parse error, so each case is one body and one string. A well-formed probe can still
 * prove nothing, which is kept apart from a malformed one.
 */
#include "records/devices_probe.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

std::string proves(std::string_view body) {
    auto probe = devices_probe_from_bytes(body);
    if (!probe) return probe.error().to_string();
    std::string out;
    // Both `cpu` and `CPU` are asked for, so a result that names just one would show that the
    // letter case of the argument matters. Results keep this order.
    for (const char* provider : {"cpu", "CPU", "cuda", "vulkan"}) {
        if (probe_proves_provider(*probe, provider)) out += std::string(out.empty() ? "" : " ") + provider;
    }
    return out.empty() ? "nothing" : out;
}

TEST(DevicesProbe, Proof) {
    const std::string cpu_device = R"({"target":"cpu","effective_target":"cpu","provider":"cpu"})";
    const std::string cuda_device = R"({"target":"accelerated","effective_target":"accelerated","provider":"CUDA"})";
    struct Case {
        std::string body, proven;
    };
    // The CPU needs a default target of `cpu`, in either case, and at least one device. Adding the
    // CUDA device to the CPU one removes that proof and leaves `cuda`. An accelerated provider
    // needs a device that names it and has both targets exactly `accelerated`, so an effective
    // target of `cpu` proves nothing; the default target plays no part. A device may omit
    // `provider` but not set it to null, so two array values are enough and one is not. Unknown
    // keys such as `extra` are ignored.
    const Case cases[] = {
        {"{}", "nothing"},
        {"[]", "nothing"},
        {R"({"default_execution_target":"CPU","devices":[)" + cpu_device + "]}", "cpu CPU"},
        {R"({"default_execution_target":"cpu","devices":[{"target":"cpu","effective_target":"cpu"}]})", "cpu CPU"},
        {R"({"default_execution_target":"cpu","devices":[["cpu","cpu"]]})", "cpu CPU"},
        {R"({"default_execution_target":"cpu","devices":[]})", "nothing"},
        {R"({"default_execution_target":"accelerated","devices":[)" + cpu_device + "]}", "nothing"},
        {R"({"default_execution_target":"cpu","devices":[)" + cpu_device + "," + cuda_device + "]}", "cuda"},
        {R"({"default_execution_target":"accelerated","devices":[)" + cuda_device + "]}", "cuda"},
        {R"({"devices":[{"target":"accelerated","effective_target":"cpu","provider":"cuda"}]})", "nothing"},
        {R"({"devices":[{"target":"Accelerated","effective_target":"accelerated","provider":"cuda"}]})", "nothing"},
        {R"({"devices":[{"target":"accelerated","effective_target":"accelerated"}]})", "nothing"},
        {R"({"devices":[["accelerated","accelerated","vulkan"]],"extra":{"x":[1]}})", "vulkan"},
        {R"({"devices":[["cpu"]]})", "invalid length 1, expected struct DeviceProbe with 3 elements at line 1 column 19"},
        {R"({"devices":[{"effective_target":"cpu"}]})", "missing field `target` at line 1 column 38"},
        {R"({"devices":[{"target":"cpu","target":"cpu"}]})", "duplicate field `target` at line 1 column 36"},
        {R"({"devices":null})", "invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"default_execution_target":null})", "invalid type: null, expected a string at line 1 column 32"},
        {R"({"devices":[{"target":"cpu","effective_target":"cpu","provider":null}]})",
         "invalid type: null, expected a string at line 1 column 68"},
        {R"({"devices":[]} x)", "trailing characters at line 1 column 16"},
    };
    for (const Case& c : cases) EXPECT_EQ(proves(c.body), c.proven) << c.body;
}

}  // namespace
}  // namespace vestral::desktop
