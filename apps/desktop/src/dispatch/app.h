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
    // Start-up installs how to replace this process with a fresh one; returns only if that failed.
    void set_restarter(std::function<void()> restarter) { restarter_ = std::move(restarter); }
    void restart() const {
        if (restarter_) restarter_();
    }

private:
    platform::WindowShell& shell_;
    std::vector<std::string> args_;
    platform::TrayHost* tray_ = nullptr;
    std::function<void()> restarter_;
    dispatch::StateRegistry states_;
    dispatch::TaskRuntime tasks_;
};

}  // namespace vestral::desktop
