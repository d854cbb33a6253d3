// A kernel that does not prove it is the child the application started, driven through the
// dispatcher as the page drives it: it is stopped, nothing hands out its address, and no media
// goes to it. A proven kernel that stops taking an upload fails it within the no-progress limit,
// while one that takes the whole upload may think as long as it needs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "../dispatch/invoke_harness.h"
#include "engine_activity/engine_activity.h"
#include "media_grants/media_grant_registry.h"
#include "sidecar_fixture.h"

namespace vestral::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::SidecarFixture;

struct KernelRig {
    SidecarFixture f;
    vestral::testing::ScopedEnv env_record{"FAKE_KERNEL_ENV_RECORD", (f.dir.path() / "env.txt").string()};
    vestral::testing::InvokeHarness h;
    DaemonSupervisor& supervisor = h.app.states().manage<DaemonSupervisor>("supervisor");
    media_grants::MediaGrantRegistry& grants = h.app.states().manage<media_grants::MediaGrantRegistry>("grants");

    KernelRig() {
        h.app.states().manage<SidecarHost>("host", f.host);
        h.app.states().manage<engine_activity::EngineActivityRegistry>("activity");
        supervisor.limits = f.supervisor.limits;
        supervisor.upload_stall_limit = std::chrono::milliseconds(1000);
    }
    ~KernelRig() { shutdown_daemon_supervisor(supervisor); }

    std::string answer(const std::string& command, const std::string& args = "{}") {
        auto out = h.call(command, args);
        if (!out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }

    // The process id the last launched kernel wrote down.
    pid_t last_kernel_pid() const {
        const std::string text = vestral::testing::read_bytes(f.dir.path() / "env.txt");
        return static_cast<pid_t>(std::stol(text.substr(text.find("pid: ") + 5)));
    }

    std::string grant(const fs::path& file) {
        media_grants::MediaScopes open{[](const auto&) { return std::expected<void, std::string>(); },
                                       [](const auto&) { return std::expected<void, std::string>(); },
                                       [](const auto&) { return std::expected<void, std::string>(); }};
        return media_grants::grant_media_path(grants, open, file).value().id;
    }

    std::string transcribe(const std::string& grant_id) {
        return answer("transcribe_file_local", R"({"options":{"grantId":")" + grant_id +
                                                   R"(","model":"whisper-small","responseFormat":"json"}})");
    }
};

TEST(ImpostorKernel, EveryUnprovenKernelIsStoppedAndNeverHandedOut) {
    for (const char* mode : {"wrong-token", "wrong-pid", "no-token", "silent"}) {
        SCOPED_TRACE(mode);
        KernelRig rig;
        // Waited out whole, twice a mode; long enough for the impostor to start and write its record.
        rig.supervisor.limits.ready_timeout = std::chrono::seconds(2);
        rig.f.mode(mode);
        vestral::testing::write_bytes(rig.f.dir.path() / "talk.wav", "RIFF-private-words");
        const std::string grant_id = rig.grant(rig.f.dir.path() / "talk.wav");

        const std::string started = rig.answer("daemon_start");
        EXPECT_TRUE(started.starts_with("err \"Vestral daemon did not become ready at 127.0.0.1:")) << started;
        const pid_t impostor = rig.last_kernel_pid();
        EXPECT_EQ(::kill(impostor, 0), -1);
        EXPECT_EQ(errno, ESRCH);

        const std::string status = rig.answer("daemon_status");
        EXPECT_NE(status.find("\"running\":false"), std::string::npos) << status;
        EXPECT_NE(status.find("did not become ready"), std::string::npos) << status;
        EXPECT_EQ(rig.answer("daemon_endpoint"), "err \"Vestral sidecar is not running.\"");
        EXPECT_EQ(rig.transcribe(grant_id), "err \"Vestral sidecar is not running.\"");

        // The next start launches a kernel of its own instead of reusing the impostor.
        EXPECT_TRUE(rig.answer("daemon_start").starts_with("err ")) << mode;
        EXPECT_EQ(rig.f.launches().size(), 2u);
        EXPECT_NE(rig.last_kernel_pid(), impostor);
    }
}

TEST(ImpostorKernel, AnUploadTheKernelStopsTakingFailsWithinTheLimit) {
    KernelRig rig;
    rig.f.mode("stall-upload");
    const fs::path large = rig.f.dir.path() / "long.wav";
    vestral::testing::write_bytes(large, "RIFF");
    fs::resize_file(large, 64u << 20);  // far more than the socket buffers hold
    const std::string grant_id = rig.grant(large);
    ASSERT_TRUE(rig.answer("daemon_start").starts_with("ok ")) << rig.f.desktop_log();
    EXPECT_EQ(rig.transcribe(grant_id), "err \"Could not reach the Vestral daemon: the upload made no progress for 1 s\"");
}

TEST(ImpostorKernel, AKernelThatTookTheWholeUploadMayAnswerLaterThanTheLimit) {
    KernelRig rig;
    rig.f.mode("slow-reply");
    vestral::testing::write_bytes(rig.f.dir.path() / "talk.wav", "RIFF-words");
    const std::string grant_id = rig.grant(rig.f.dir.path() / "talk.wav");
    ASSERT_TRUE(rig.answer("daemon_start").starts_with("ok ")) << rig.f.desktop_log();
    const std::string reply = rig.transcribe(grant_id);
    EXPECT_TRUE(reply.starts_with("ok {\"status\":200")) << reply;
    EXPECT_NE(reply.find("slow"), std::string::npos) << reply;
}

}  // namespace
}  // namespace vestral::sidecar
