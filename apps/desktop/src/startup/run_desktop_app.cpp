/*
 * Runs the process from its arguments to its exit status. A parser-probe launch is answered first
 * and returns; otherwise logging and the environment are prepared, the shell and app are created,
 * and the single-instance check decides whether this launch goes on. States and facilities are
 * then registered before the shell is built with handlers that refer back to the app, and the
 * event loop runs until exit. The locals' declaration order matters, because later objects hold
 * references to earlier ones.
 */
#include "startup/run_desktop_app.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "desktop_log/desktop_log.h"
#include "desktop_log/panic_hook.h"
#include "desktop_log/stage_record.h"
#include "desktop_log/thread_entry.h"
#include "desktop_shell/gpu_adapters.h"
#include "desktop_shell/hardware_profile.h"
#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "manifest/manifest.h"
#include "platform/memory_status.h"
#include "shell/facilities/deep_link_events.h"
#include "startup/deep_links.h"
#include "startup/desktop_states.h"
#include "startup/no_proxy.h"
#include "startup/run_events.h"
#include "startup/setup.h"
#include "startup/shell_facilities.h"
#include "startup/single_instance.h"
#include "startup/termination_signals.h"
#include "updater/update_install.h"

namespace vestral::desktop {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Shared with the context thread without a lock: that thread alone writes it, and the creator
// reads it only after the join.
struct ContextJob {
    manifest::ApplicationContext context;
    std::exception_ptr failure;
};

// The context is large: it is built on a thread of its own with an 8 MiB stack.
manifest::ApplicationContext build_context_on_large_stack() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* job = static_cast<ContextJob*>(p);
            set_current_thread_name("vestral-context");
            try {
                // An exception must not leave a thread's entry function, as that would terminate
                // the process; it is carried back in the job instead.
                job->context = manifest::build_application_context(manifest::embedded_assets());
            } catch (...) {
                job->failure = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // Must come before the join, since a failed create leaves no valid thread handle to wait for.
    if (rc != 0) throw std::runtime_error(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    if (job.failure) {
        log_panic(job.failure);
        std::fprintf(stderr, "the generated application context panicked during creation\n");
        std::fflush(stderr);
        // Skips static destructors and exit handlers, and need not flush stdio, hence the explicit
        // flush above.
        std::_Exit(101);
    }
    return std::move(job.context);
}

void write_stderr_line(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

// Exactly three arguments are accepted: program, flag and pack path. A wrong count gives 2; a
// failed probe or a failed write of its record gives 1.
std::optional<int> run_parser_probe_role(const std::vector<std::string>& args, const ParserProbe& probe) {
    if (args.size() < 2 || args[1] != kParserProbeFlag) return std::nullopt;
    if (args.size() < 3) {
        write_stderr_line("missing runtime-pack path for GGUF parser sandbox helper");
        return 2;
    }
    if (args.size() > 3) {
        write_stderr_line("unexpected extra argument for GGUF parser sandbox helper");
        return 2;
    }
    auto record = probe(args[2]);
    if (!record) {
        write_stderr_line(record.error());
        return 1;
    }
    std::string line = *record + "\n";
    // The flush is checked too, because output is buffered and a closed pipe or full disk may show
    // up only there.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        write_stderr_line(fmt::format("could not write GGUF parser sandbox helper output: {}", std::strerror(errno)));
        return 1;
    }
    return 0;
}

int run_desktop_app(const std::vector<std::string>& args, const ParserProbe& probe, const ShellFactory& make_shell) {
    // Comes ahead of the hook, the logging and the shell, so the child role starts none of them.
    if (auto status = run_parser_probe_role(args, probe)) return *status;

    install_desktop_panic_hook();
    desktop_log::log_startup_stage("app", "main_entry");
    desktop_log::append_desktop_log_line(system_diagnostics_line(platform::system_memory_status()), true);
    desktop_log::append_desktop_log_line(gpu_adapters_line(enumerate_gpu_adapters()), true);
    apply_loopback_proxy_bypass();

    std::unique_ptr<platform::AppShell> shell = make_shell();
    // Declared before the app, which keeps only a raw pointer to it; locals are destroyed in
    // reverse order, so the tray host and the shell outlive the app.
    std::unique_ptr<platform::TrayHost> tray_host = shell->make_tray_host();
    App app(*shell, args);
    app.set_tray(tray_host.get());
    app.set_restarter([&app] { return restart_application(app, exec_application); });
    auto acquired = platform::SingleInstance::acquire(
        platform::runtime_dir(), std::string(manifest::kAppIdentifier), args,
        [&app](std::vector<std::string> second, platform::SingleInstance::Delivered delivered) {
            // The second launch's arguments are handled on the main thread, and delivery is
            // confirmed only after that handling has returned. Both values are moved into the task
            // because this callback may return before it runs.
            app.shell().run_on_main([&app, second = std::move(second), delivered = std::move(delivered)] {
                on_second_instance(app, second);
                delivered();
            });
        });
    // Held until the run has ended: a launch the loop no longer took then starts anew.
    std::unique_ptr<platform::SingleInstance> instance;
    // An instance that holds the lock but cannot be reached ends this launch with status 1. Any
    // other failure of the check is only logged, and start-up continues without the guard.
    if (!acquired && acquired.error().held_elsewhere) {
        desktop_log::append_desktop_log_line(fmt::format("startup: {}; this launch ends", acquired.error().text), true);
        write_stderr_line("Vestral Desktop is already running but does not answer; try again once it does.");
        return 1;
    } else if (!acquired) {
        desktop_log::append_desktop_log_line(fmt::format("startup: single-instance check unavailable: {}", acquired.error().text), true);
    } else if (*acquired == nullptr) {
        return 0;  // the running instance took the arguments
    } else {
        instance = std::move(*acquired);
    }
    // Must be registered before the shell is built and run, because the setup handler fetches this
    // state to listen for links.
    app.states().manage<DeepLinkFacility>("vestral_desktop::deep_link::DeepLinkFacility", app.shell());
    register_deep_link_handler();
    register_managed_states(app);
    register_shell_facilities(app, *tray_host);

    manifest::ApplicationContext context = build_context_on_large_stack();
    platform::ShellHandlers handlers{
        .invoke = [](dispatch::Invoke&& inv) { return dispatch::handle_invoke(std::move(inv)); },
        .window_event = [&app](platform::WindowEvent& e) { handle_window_event(app, e); },
        .run_event = [&app](platform::RunEvent e) { handle_run_event(app, e); },
        .setup = [&app] { setup_desktop_app(app); },
    };
    if (auto built = shell->build(context, app, std::move(handlers)); !built) {
        desktop_log::append_desktop_log_line(fmt::format("startup: failed to build app: {}", built.error()), true);
        write_stderr_line(fmt::format("error while building Vestral Desktop: {}", built.error()));
        return 1;
    }
    TerminationSignalWatch signals(*shell);
    int status = shell->run();
    // Tasks are stopped after the loop has returned but while the app and shell they may refer to
    // still exist.
    app.tasks().shutdown();
    return status;
}

}  // namespace vestral::desktop
