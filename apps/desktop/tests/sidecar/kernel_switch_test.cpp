// The switch's refusals and failure paths against a scripted controller and the stand-in kernel.
#include <gtest/gtest.h>

#include "backend_manager/kernel_switch.h"
#include "sidecar_fixture.h"

namespace vestral::backend_manager {
namespace {

using sidecar::testing::SidecarFixture;

// Has no enclosing braces, so a case can append fields before closing the object. A complete JSON
// object needs "{" in front and "}" behind.
constexpr char kView[] =
    R"("backend_id":"vulkan","vendor":"vulkan","host_abi_fingerprint":"abi-1","artifact_fingerprint":"art-1","device_target":"vk-1")";

// Complete with its braces, unlike the view above, because it is written unchanged into the active
// file, and the scripted status pastes that file in as the value of "activated".
constexpr char kCudaView[] =
    R"({"backend_id":"cuda","vendor":"cuda","host_abi_fingerprint":"abi-1","artifact_fingerprint":"art-c","device_target":"sm-86"})";

// The controller's answers: the neutral host with the selection kept in $VESTRAL_HOME/active, a
// prepared pack and `activate`'s part.
std::string controller(const std::string& prepared, const std::string& activate) {
    // The first raw string needs the sh delimiter: the cat substitution contains a parenthesis
    // followed by a quote, which would end a plain raw string early. `prepared` lands inside
    // single quotes and so must not contain one, while `activate` is spliced in as shell code and
    // may write files or exit. Status adds "activated" only when the active file is non-empty, and
    // deactivate succeeds even without that file.
    return std::string(R"sh(  case "$1" in
    status) selected=""; [ -s "$VESTRAL_HOME/active" ] && selected=",\"activated\":$(cat "$VESTRAL_HOME/active")"
      echo "{\"schema_version\":1,\"host_mode\":\"neutral_dynamic\",\"host_abi\":{\"fingerprint\":\"abi-1\"}$selected}";;
    list) echo '{"packs":[]}';;
    prepare-provider) echo ')sh") + prepared + R"(';;
    activate) )" + activate + R"(;;
    deactivate) rm -f "$VESTRAL_HOME/active";;
  esac)";
}

// The expected verbs show how far each switch got. The first two cases are refused before the
// controller runs, and a failed or rejected prepare never reaches activate. After a failed
// activation a second status follows: when it reports the vulkan view, deactivate comes next; when
// it still reports cuda, nothing is deactivated. A mismatched receipt leads straight to deactivate
// and one kernel start.
TEST(KernelSwitch, FailuresAndWhatTheyUndo) {
    // A proof the switch accepts: its ABI fingerprint abi-1 equals the one status reports, and
    // protected_bytes equals size_bytes, 4 and 4. The same view with protected_bytes 0 is refused
    // before activation.
    const std::string prepared = std::string("{") + kView + R"(,"size_bytes":4,"protected_bytes":4})";
    struct Case {
        const char* name;
        std::string backend;
        bool acceleration = true;
        std::string prepared;
        std::string activate;
        std::string error;
        std::vector<std::string> verbs;  // the controller's runs
        std::size_t kernel_starts = 0;   // the CPU fallback's restart
        std::string selected_before;     // the activated view before the switch, if any
    };
    // Repeats the prepared view's fields. The cases that carry it expect no activate run, so a
    // switch that went too far would show up as an extra verb.
    const std::string receipt = std::string("echo '{") + kView + "}'";
    // Fields are filled by position, so a case that sets selected_before must also spell out
    // kernel_starts, even as 0. Two cases share class io and differ by code: disk_full yields kind
    // io, download_failed yields kind download.
    const Case cases[] = {
        {"unknown name", "metal", true, prepared, receipt, R"({"kind":"unknown_backend","message":"unknown backend 'metal'"})", {}},
        {"acceleration off", "cpu", false, prepared, receipt,
         R"({"kind":"core_anchor_unavailable","message":"the bundled core topology has not been reconciled; CPU fallback remains active"})", {}},
        {"cancelled download", "vulkan", true,
         R"({"schema_version":1,"event":"failed","class":"cancelled","code":"prepare_cancelled","message":"backend plugin command cancelled"})",
         receipt, R"({"kind":"cancelled"})", {"status", "prepare-provider vulkan"}},
        {"unsupported device", "vulkan", true,
         R"({"schema_version":1,"event":"failed","class":"unsupported_device","code":"no_signed_pack","message":"none"})", receipt,
         R"({"kind":"unsupported_device","message":"none"})", {"status", "prepare-provider vulkan"}},
        // A full disk asks for room, not for another try of the download.
        {"full disk", "vulkan", true,
         R"({"schema_version":1,"event":"failed","class":"io","code":"disk_full","message":"Insufficient free disk space"})",
         receipt, R"({"kind":"io","message":"Insufficient free disk space"})", {"status", "prepare-provider vulkan"}},
        {"failed download", "vulkan", true,
         R"({"schema_version":1,"event":"failed","class":"io","code":"download_failed","message":"gone"})", receipt,
         R"({"kind":"download","message":"gone"})", {"status", "prepare-provider vulkan"}},
        {"unprotected proof", "vulkan", true, std::string("{") + kView + R"(,"size_bytes":4,"protected_bytes":0})", receipt,
         R"({"kind":"manifest_verify","message":"open core returned an incomplete or ABI-mismatched prepared provider proof"})",
         {"status", "prepare-provider vulkan"}},
        // A controller that dies after selecting the pack leaves no selection behind.
        {"activation dies", "vulkan", true, prepared, std::string("echo '{") + kView + R"(}' > "$VESTRAL_HOME/active"; echo boom >&2; exit 3)",
         R"({"kind":"manifest_verify","message":"backend plugin controller exited with exit code: 3: boom"})",
         {"status", "prepare-provider vulkan", "activate vulkan", "status", "deactivate"}},
        // A refused activation keeps the backend the kernel runs on selected for its next start.
        {"activation refused", "vulkan", true, prepared,
         R"(echo '{"schema_version":1,"event":"failed","class":"qualification","code":"qualification_required","message":"no"}'; exit 1)",
         R"({"kind":"manifest_verify","message":"backend plugin command returned no activation record"})",
         {"status", "prepare-provider vulkan", "activate vulkan", "status"}, 0, kCudaView},
        {"foreign receipt", "vulkan", true, prepared, R"(echo '{"backend_id":"vulkan","vendor":"vulkan","host_abi_fingerprint":"abi-1","artifact_fingerprint":"other","device_target":"vk-1"}')",
         R"({"kind":"manifest_verify","message":"open core activation receipt did not match its signed prepared provider"})",
         {"status", "prepare-provider vulkan", "activate vulkan", "deactivate"}, 1},
    };
    // A new fixture per case keeps verbs, launches and the active file from leaking into the next
    // one. A switch that unexpectedly succeeds ends the whole test, since there is no error to
    // read. The active file must exist afterwards exactly when the case began with one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SidecarFixture f;
        if (!c.selected_before.empty()) vestral::testing::write_bytes(f.home / "active", c.selected_before);
        f.mode("ok");
        f.plugin_controller(controller(c.prepared, c.activate));
        f.supervisor.consult_backend_status = c.acceleration;
        KernelManagerState manager;
        engine_activity::EngineActivityRegistry activity;
        auto switched = kernel_switch(backend_plugin_host::plugin_cancel_mark(), f.host, c.backend, f.supervisor, manager, activity);
        ASSERT_FALSE(switched);
        EXPECT_EQ(json::to_text(switched.error()), c.error);
        EXPECT_EQ(f.verbs(), c.verbs);
        EXPECT_EQ(f.launches().size(), c.kernel_starts);
        EXPECT_EQ(std::filesystem::exists(f.home / "active"), !c.selected_before.empty());
        EXPECT_FALSE(std::filesystem::exists(f.home / "kernel-selection.json"));
    }
}

}  // namespace
}  // namespace vestral::backend_manager
