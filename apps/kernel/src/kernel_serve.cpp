#include "kernel_serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "backend_plugin/boot_fallback.h"
#include "backend_plugin/pack_store.h"
#include "common/env.h"
#include "common/log_redaction.h"
#include "common/self_signed_certificate.h"
#include "config/paths.h"
#include "ggml_runtime/backend_boot.h"
#include "ggml_runtime/runner_options.h"
#include "http_server.h"
#include "memory_admission/host_readings.h"
#include "model_store/default_resolution.h"
#include "pack_import/dead_writer_files.h"
#include "parent_watch.h"
#include "request_guard.h"

namespace vestral::kernel {

namespace {

// A secret the desktop hands over in the environment, taken out of it: no child inherits it, and
// its bytes are wiped where /proc/<pid>/environ still shows them after unsetenv. Only while no
// other thread reads the environment.
std::optional<std::string> take_secret_variable(const char* name) {
    char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string taken(value);
    ::explicit_bzero(value, taken.size());
    ::unsetenv(name);
    if (taken.empty()) return std::nullopt;
    return taken;
}

std::expected<std::optional<TlsIdentity>, std::string> tls_identity(const ServeOptions& options, std::optional<std::string> key) {
    if (!options.tls) return std::nullopt;
    // A certificate handed over by the desktop application, which pins it; else a fresh one.
    auto cert = env_var_non_empty("VESTRAL_SERVER_TLS_CERT_PEM");
    if (cert && key) return TlsIdentity{*cert, *key};
    auto made = make_self_signed_certificate(options.tls->subject_alt_names);
    if (!made) return std::unexpected(made.error());
    std::cout << "vestral: generated a self-signed certificate, sha256 fingerprint " << made->sha256_fingerprint
              << std::endl;
    return TlsIdentity{made->certificate_pem, made->private_key_pem};
}

}  // namespace

int serve(const ServeOptions& options, const catalog::CatalogTrust& catalog_trust, std::shared_ptr<PullJobs> pulls) {
    // Taken before any thread starts, which might read the environment while it changes.
    std::optional<std::string> admin_token;
    std::optional<std::string> handed_key;
    if (options.tls) {
        admin_token = take_secret_variable(options.tls->admin_token_env.c_str());
        handed_key = take_secret_variable("VESTRAL_SERVER_TLS_KEY_PEM");
    }
    KernelState state;
    state.options = options;
    state.pid = static_cast<uint32_t>(getpid());
    state.instance_token = env_var_non_empty("VESTRAL_SERVER_INSTANCE_TOKEN");
    state.home = config::resolve_home_dir();
    state.pull_memory_budget = model_store::default_pack_memory_budget(execution::host_total_physical_memory());
    state.catalog_trust = catalog_trust;
    if (pulls) state.pulls = std::move(pulls);
    // The accelerator pack is chosen and loaded once, before anything touches a device.
    ggml_runtime::set_backend_boot_catalog_trust(state.catalog_trust);
    if (state.home) backend_plugin::record_boot_outcome(*state.home, ggml_runtime::backend_activation_cell());
    // History, tokens and packs are the user's own: nothing the kernel writes is readable by others.
    ::umask(0077);
    if (state.home) {
        ::chmod(state.home->c_str(), 0700);
        // A kernel killed mid-write leaves temporary files that only a sweep removes: an import's,
        // and an atomic write's beside a pull's ETag note, in the store's folders or beside the
        // backend records.
        const auto models_dir = config::resolve_models_dir_for_home(*state.home);
        pack_import::remove_store_temporaries_of_dead_writers(models_dir);
        pack_import::remove_staging_files_of_dead_writers(models_dir);
        pack_import::remove_store_staging_files_of_dead_writers(models_dir);
        backend_plugin::remove_record_staging_of_dead_writers(*state.home);
    }
    // A start-up note, on standard error: launchers read the "serving" line from standard output.
    if (auto services = registry::build_native_execution_services()) {
        state.services = std::move(*services);
        std::cerr << "vestral: native execution services " << state.services->services_number() << " ready" << std::endl;
    } else {
        log_redaction::write_log_line("vestral: construct native execution services: " + services.error().to_string());
    }
    if (auto backend = ggml_runtime::env_ggml_backend(); !backend) {
        log_redaction::write_log_line("vestral: " + backend.error());
    } else if (*backend) {
        using enum ggml_runtime::GraphBackendKind;
        std::cerr << "vestral: requests that pin no device run on "
                  << (**backend == Cpu ? "the CPU" : **backend == Metal ? "the CPU and Metal devices" : "the CPU and non-Metal accelerators")
                  << " (VESTRAL_GGML_BACKEND)" << std::endl;
    }
    state.model->unload_when_idle(state.home, state.services);
    state.speech_gates->unload_when_idle(state.home);
    if (options.model_pack) {
        // Verified and loaded before the port opens, so /health never reports a half-loaded model.
        BoundPack pack = load_bound_pack(*options.model_pack, state.home, state.services);
        if (pack.refusal) log_redaction::write_log_line("vestral: " + *pack.refusal);
        state.model->bind(std::move(pack));
    }

    if (options.tls && !admin_token) {
        std::cerr << "vestral: the variable " << options.tls->admin_token_env
                  << " named by --pairing-admin-token-env is not set" << std::endl;
        return kUsageExit;
    }
    auto identity = tls_identity(options, std::move(handed_key));
    if (!identity) {
        log_redaction::write_log_line("vestral: " + identity.error());
        return 1;
    }
    std::vector<std::string> tls_names = options.tls ? options.tls->subject_alt_names : std::vector<std::string>{};
    if (*identity) {
        // Clients pair against the certificate this kernel presents.
        auto fingerprint = certificate_pem_fingerprint((*identity)->certificate_pem);
        if (!fingerprint) {
            log_redaction::write_log_line("vestral: " + fingerprint.error());
            return 1;
        }
        state.pairing = std::make_shared<PairingBook>(*fingerprint);
    }
    auto guard_for = [&](uint16_t port) {
        return RequestGuard(served_host_names(options.address, tls_names), port, std::move(admin_token),
                            test_browser_origin(env_var_non_empty(kTestBrowserOriginVariable)), state.pairing);
    };
    auto server = HttpServer::bind(state, guard_for, std::move(*identity));
    if (!server) {
        log_redaction::write_log_line("vestral: " + server.error());
        return 1;
    }
    if (options.parent_pid) {
        watch_parent_process(*options.parent_pid, [] {
            std::cout << "vestral: parent process is gone; exiting" << std::endl;
            _exit(0);
        });
    }
    const bool v6 = options.address.find(':') != std::string::npos;
    std::cout << "vestral " << VESTRAL_SERVER_VERSION << " serving " << (options.tls ? "https" : "http") << "://"
              << (v6 ? "[" + options.address + "]" : options.address) << ':' << (*server)->port() << " (pid "
              << state.pid << ", backend " << options.backend << ", "
              << (options.model_pack ? "model pack " + options.model_pack->string() : std::string("no model"))
              << ")" << std::endl;
    (*server)->shut_down_on_termination_signals();
    (*server)->run(4);
    std::cout << "vestral: stopped" << std::endl;
    return 0;
}

}  // namespace vestral::kernel
