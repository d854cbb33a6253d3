/*
 * Takes the place of real windows in tests: requests become entries in public lists, and a test
 * steers the results by editing the sets, the clipboard and the facilities pointer. Window
 * requests share one log in the order they came, while events go to a list of their own.
 */
#pragma once
// A window shell that records what the application asked of it.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

namespace vestral::testing {

class FakeWindowShell : public platform::WindowShell {
public:
    struct Emitted {
        std::string target;  // a label, or "*" for every window
        std::string event;
        std::string payload;
        bool operator==(const Emitted&) const = default;
    };

    // std::less<> lets contains() look up a string_view without building a string.
    std::set<std::string, std::less<>> windows{"main", "live-overlay", "dictation-overlay"};
    std::vector<std::string> steps;  // "show main", "hide main", …
    std::vector<Emitted> emitted;
    // Stays -1 until an exit is requested; the request only stores its status, so the test goes on
    // running.
    int exit_status = -1;
    platform::ShellFacilities* shell_facilities = nullptr;  // what facilities() answers
    std::vector<std::string> clipboard;                     // the files another program copied

    bool has_window(std::string_view label) override { return windows.contains(label); }
    bool show_window(std::string_view label) override { return step("show", label); }
    bool hide_window(std::string_view label) override { return step("hide", label); }
    bool unminimize_window(std::string_view label) override { return step("unminimize", label); }
    bool focus_window(std::string_view label) override { return step("focus", label); }
    // The manifests of the tests declare these windows.
    std::set<std::string, std::less<>> configured{"main", "live-overlay", "dictation-overlay"};
    // Only a configured label can come back: `main`, once erased from `windows`, is added again.
    // The result of step() is ignored because the window need not exist yet.
    bool recreate_window(std::string_view label) override {
        step("recreate", label);
        if (!configured.contains(label)) return false;
        windows.emplace(label);
        return true;
    }
    void emit_to(std::string_view label, std::string_view event, const std::string& payload) override {
        emitted.push_back({std::string(label), std::string(event), payload});
    }
    void emit_all(std::string_view event, const std::string& payload) override {
        emitted.push_back({"*", std::string(event), payload});
    }
    // The task has finished, on the caller's own thread, by the time this returns.
    bool run_on_main(std::function<void()> task) override {
        task();
        return true;
    }
    void request_exit(int status) override { exit_status = status; }
    platform::ShellFacilities* facilities() override { return shell_facilities; }
    std::vector<std::string> clipboard_files() override { return clipboard; }

private:
    // Logs before looking the label up, so a request for an absent window leaves its entry and
    // still returns false.
    bool step(std::string_view what, std::string_view label) {
        steps.push_back(std::string(what) + " " + std::string(label));
        return windows.contains(label);
    }
};

}  // namespace vestral::testing
