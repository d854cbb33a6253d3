#pragma once
// One run of the kernel's backend plugin mode read to its end: the exit code, every record it
// printed and its standard error.
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "kernel_process.h"

namespace vestral::kernel::testing {

struct PluginRun {
    int exit_code = -1;
    std::vector<json::Value> records;  // never empty: a run without records gets one empty value
    std::string errors;

    const json::Value& last() const { return records.back(); }
    // The events in order, repeats of one event folded.
    std::vector<std::string> events() const;
};

// Reads `child` (started with its standard error going to `errors`) until it exits.
PluginRun finish_plugin_run(Child child, const std::string& errors);

// `__vestral-backend-plugin` followed by `args`.
std::vector<std::string> plugin_args(std::vector<std::string> args);

std::uint64_t number_at(const json::Value& v, std::string_view key);

// The failure record's class and code, its message also on standard error.
void expect_plugin_failure(const PluginRun& run, std::string_view failure_class, std::string_view code);

}  // namespace vestral::kernel::testing
