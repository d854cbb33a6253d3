#pragma once
// The running application as commands, handlers and tasks see it: the managed state, the
// windowing shell, the task run time and the process arguments.
#include <functional>
#include <string>
#include <vector>

#include "dispatch/state_registry.h"
#include "dispatch/task_runtime.h"
#include "platform/tray.h"
#include "platform/window_shell.h"

namespace vestral::desktop {

class App {
public:
    App(platform::WindowShell& shell, std::vector<std::string> args) : shell_(shell), args_(std::move(args)) {}

    dispatch::StateRegistry& states() { return states_; }
    platform::WindowShell& shell() { return shell_; }
    dispatch::TaskRuntime& tasks() { return tasks_; }
    // The process arguments as texts, the program path first.
    const std::vector<std::string>& args() const { return args_; }
    // The notification-area host, when the platform has one.
    platform::TrayHost* tray() const { return tray_; }
    void set_tray(platform::TrayHost* tray) { tray_ = tray; }
    // Start-up installs how to replace this process with a fresh one; it returns only if that
    // failed, with why.
    void set_restarter(std::function<std::string()> restarter) { restarter_ = std::move(restarter); }
    std::string restart() const { return restarter_ ? restarter_() : std::string("This run cannot restart itself."); }

private:
    platform::WindowShell& shell_;
    std::vector<std::string> args_;
    platform::TrayHost* tray_ = nullptr;
    std::function<std::string()> restarter_;
    dispatch::StateRegistry states_;
    dispatch::TaskRuntime tasks_;
};

}  // namespace vestral::desktop
