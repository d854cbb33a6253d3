#pragma once
// A home folder, a kernel executable chosen through VESTRAL_DESKTOP_SIDECAR, a host that
// records events, and a supervisor that polls often.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store_memory.h"
#include "sidecar/daemon_supervisor.h"
#include "test_support.h"

namespace vestral::sidecar::testing {

// Writes a file, creating its folders.
inline void put(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    vestral::testing::write_bytes(path, bytes);
}

struct SidecarFixture {
    vestral::testing::TempDir dir;
    std::filesystem::path home = dir.path() / "home";
    vestral::testing::ScopedEnv home_env{"VESTRAL_HOME", home.string()};
    vestral::testing::ScopedEnv models_env{"VESTRAL_MODELS_DIR", std::nullopt};
    vestral::testing::ScopedEnv catalog_env{"VESTRAL_CATALOG_URL", std::nullopt};
    vestral::testing::ScopedEnv record_env{"FAKE_KERNEL_RECORD", (dir.path() / "launches.txt").string()};
    std::optional<vestral::testing::ScopedEnv> kernel_env;
    std::optional<vestral::testing::ScopedEnv> mode_env;
    std::optional<vestral::testing::ScopedEnv> plugin_catalog_env;

    platform::MemoryCredentialStore credentials;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> events;       // to every window
    std::vector<std::pair<std::string, std::string>> main_events;  // to the main window alone
    SidecarHost host;
    DaemonSupervisor supervisor;

    explicit SidecarFixture(const char* kernel = VESTRAL_FAKE_KERNEL) {
        std::filesystem::create_directories(home);
        kernel_env.emplace("VESTRAL_DESKTOP_SIDECAR", kernel);
        host.app_executable = dir.path() / "app" / "vestral-desktop";
        host.credentials = &credentials;
        host.emit = [this](std::string_view name, const std::string& payload) {
            std::lock_guard lock(events_mutex);
            events.emplace_back(std::string(name), payload);
        };
        host.emit_to_main = [this](std::string_view name, const std::string& payload) {
            std::lock_guard lock(events_mutex);
            main_events.emplace_back(std::string(name), payload);
        };
        // A kernel that should come up gets a generous wait, as the real one starts slowly on a
        // loaded machine; the tests of a kernel that never does set a short one.
        supervisor.limits = ReadinessLimits{std::chrono::milliseconds(60'000), std::chrono::milliseconds(50),
                                            std::chrono::milliseconds(600), std::chrono::milliseconds(50)};
    }
    ~SidecarFixture() { shutdown_daemon_supervisor(supervisor); }

    void mode(const std::string& m) {
        mode_env.reset();
        mode_env.emplace("FAKE_KERNEL_MODE", m);
    }
    // A scripted backend-plugin controller in place of the kernel: its plugin mode runs `body`
    // (a shell fragment seeing the verb as $1) after noting the verb line in verbs.txt; any
    // other start runs `kernel`. Kernels and plugin runs are given `catalog_url`.
    void plugin_controller(const std::string& body, const std::string& kernel = VESTRAL_FAKE_KERNEL,
                           const std::string& catalog_url = "https://catalog.vestral.invalid/catalog.json") {
        const auto script = dir.path() / "controller.sh";
        put(script, "#!/bin/sh\nif [ \"$1\" = __vestral-backend-plugin ]; then\n  shift\n  echo \"$*\" >> '" +
                        (dir.path() / "verbs.txt").string() + "'\n" + body + "\n  exit 0\nfi\nexec '" + kernel + "' \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        kernel_env.reset();
        kernel_env.emplace("VESTRAL_DESKTOP_SIDECAR", script.string());
        plugin_catalog_env.reset();
        plugin_catalog_env.emplace("VESTRAL_CATALOG_URL", catalog_url);
    }
    // The verb lines the controller ran, in order.
    std::vector<std::string> verbs() const { return lines_of(dir.path() / "verbs.txt"); }
    std::vector<std::string> launches() const { return lines_of(dir.path() / "launches.txt"); }
    static std::vector<std::string> lines_of(const std::filesystem::path& path) {
        std::vector<std::string> lines;
        std::string text = std::filesystem::exists(path) ? vestral::testing::read_bytes(path) : std::string();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    std::string desktop_log() const {
        auto path = home / "desktop.log";
        return std::filesystem::exists(path) ? vestral::testing::read_bytes(path) : std::string();
    }
};

}  // namespace vestral::sidecar::testing
