// The kernel process: `vestral serve ...` (see command_line.h). Output goes to standard output
// and error, which the desktop application appends to daemon.log; no secret is ever printed.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include "backend_plugin/live_probe.h"
#include "backend_plugin/plugin_mode.h"
#include "backend_plugin/qualification_run.h"
#include "backend_plugin/record_stream.h"
#include "command_line.h"
#include "common/env.h"
#include "common/log_redaction.h"
#include "common/private_memory.h"
#include "config/paths.h"
#include "ggml_runtime/backend_boot.h"
#include "kernel_serve.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "process_memory.h"
#include "pull_jobs.h"
#include "transcription_jobs.h"

namespace {

using namespace vestral;
using namespace vestral::kernel;

// The tests' own build of the kernel also trusts a catalog key the tests name.
catalog::CatalogTrust kernel_catalog_trust() {
    catalog::CatalogTrust trust = catalog::built_in_catalog_trust();
#ifdef VESTRAL_KERNEL_TEST_HOOKS
    if (auto key = env_var_non_empty("VESTRAL_TEST_CATALOG_PUBLIC_KEY")) trust.production_public_key_hex = *key;
#endif
    return trust;
}

int run_plugin_mode(std::span<const std::string> args) {
    backend_plugin::PluginSettings settings;
    settings.home = config::resolve_home_dir();
    settings.trust = kernel_catalog_trust();
    // The roots OpenSSL programs take from the environment, for users behind their own TLS roots;
    // the signed catalog's digests, not the transport, vouch for the bytes.
    settings.ca_file = env_var_non_empty("SSL_CERT_FILE");
#ifdef VESTRAL_KERNEL_TEST_HOOKS
    // A download CA and a live device identity of the tests, in place of the probe.
    if (auto ca = env_var_non_empty("VESTRAL_TEST_PULL_CA")) settings.ca_file = *ca;
    settings.connect_to = env_var_non_empty("VESTRAL_TEST_PULL_CONNECT_TO");
    auto target = env_var_non_empty("VESTRAL_TEST_LIVE_DEVICE_TARGET");
    auto driver = env_var_non_empty("VESTRAL_TEST_LIVE_DRIVER_VERSION");
    if (target && driver) settings.live_device = backend_plugin::LiveDevice{*target, *driver};
#endif
#ifdef VESTRAL_KERNEL_TEST_HOOKS
    if (auto limit = env_var_non_empty("VESTRAL_TEST_QUALIFICATION_LIMIT_MS")) {
        settings.qualification_limit = std::chrono::milliseconds(std::stoul(*limit));
    }
#endif
    ::umask(0077);
    backend_plugin::RecordStream records;
    return backend_plugin::run_backend_plugin(args, settings, records.out());
}

// Only the tests' own build of the kernel: a download CA of the tests (else the kernel's own jobs).
std::shared_ptr<PullJobs> test_pull_jobs() {
#ifdef VESTRAL_KERNEL_TEST_HOOKS
    if (auto ca = env_var_non_empty("VESTRAL_TEST_PULL_CA")) {
        return std::make_shared<PullJobs>(PullSettings{*ca, env_var_non_empty("VESTRAL_TEST_PULL_CONNECT_TO")});
    }
#endif
    return nullptr;
}

#ifdef VESTRAL_KERNEL_TEST_HOOKS
// A test that paused a run learns here when it holds, and at which count.
void print_hold(const std::string& job_id, const JobProgress& held) {
    std::cout << "vestral-test: " << job_id << " holds at " << held.done << " of " << held.total << std::endl;
}
#endif

int run_probe_mode(const std::string& entry, const std::string& pack_dir) {
    ::umask(0077);
    backend_plugin::RecordStream records;
    return backend_plugin::run_probe_child(entry, pack_dir, records.out());
}

int run_qualification_mode() {
    ggml_runtime::set_backend_boot_catalog_trust(kernel_catalog_trust());
    ::umask(0077);
    backend_plugin::RecordStream records;
    return backend_plugin::run_qualification_child(records.out());
}

}  // namespace

int main(int argc, char** argv) {
    // Before any secret is read: the administrator token, paired clients' tokens, the model
    // hosting token and TLS keys.
    vestral::keep_process_memory_private();
    vestral::kernel::set_process_heap_policy();
    if (auto code = vestral::ggml_runtime::run_gguf_parser_probe_child(argc, argv)) return *code;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == vestral::kernel::backend_plugin::kQualificationModeArgument) {
        return run_qualification_mode();
    }
    if (args.size() == 3 && args[0] == vestral::kernel::backend_plugin::kProbeModeArgument) {
        return run_probe_mode(args[1], args[2]);
    }
    if (!args.empty() && args[0] == vestral::kernel::backend_plugin::kPluginModeArgument) {
        return run_plugin_mode(std::span(args).subspan(1));
    }
    // The desktop reads standard output and error through a pipe: once it is gone (it died, or
    // its relay ended), a write fails instead of ending the kernel.
    ::signal(SIGPIPE, SIG_IGN);
    if (asks_for_help(args)) {
        std::cout << kUsage << std::endl;
        return 0;
    }
    auto options = parse_serve_command_line(args);
    if (!options) {
        log_redaction::write_log_line(fmt::format("vestral: {}\n{}", options.error(), kUsage));
        return kUsageExit;
    }
#ifdef VESTRAL_KERNEL_TEST_HOOKS
    vestral::kernel::observe_holds(print_hold);
#endif
    return serve(*options, kernel_catalog_trust(), test_pull_jobs());
}
