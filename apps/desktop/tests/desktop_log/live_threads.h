#pragma once
// Whether a thread of this process carries a name: the application names every thread it
// starts, so a test can tell whether one has ended.
#include <filesystem>
#include <string>
#include <string_view>

#include "test_support.h"

namespace vestral::testing {

inline bool thread_running(std::string_view name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (read_bytes(task.path() / "comm") == std::string(name) + "\n") return true;
    }
    return false;
}

}  // namespace vestral::testing
