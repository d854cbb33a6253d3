/*
 * Turns a plugin child's output into a PluginRun, one JSON record per line, and checks such runs
 * for the expected failure.
 */
#include "plugin_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "curl_exchange.h"
#include "json/reader.h"
#include "test_support.h"

namespace vestral::kernel::testing {

std::vector<std::string> PluginRun::events() const {
    std::vector<std::string> out;
    for (const auto& r : records) {
        // Only neighbours fold: the events a, a, b, a give a, b, a.
        if (out.empty() || out.back() != text_at(r, "event")) out.push_back(text_at(r, "event"));
    }
    return out;
}

PluginRun finish_plugin_run(Child child, const std::string& errors) {
    PluginRun run;
    for (std::string line; !(line = read_line(child.out)).empty();) {
        auto record = json::parse(line);
        // A line that is not JSON fails the test, but the reading goes on, so the records after it
        // are still collected.
        EXPECT_TRUE(record.has_value()) << line;
        if (record) run.records.push_back(std::move(*record));
    }
    ::close(child.out);
    // The output is read to its end before the wait, since a child blocked on a full pipe would
    // never exit.
    run.exit_code = wait_exit(child.pid);
    run.errors = vestral::testing::read_bytes(errors);
    EXPECT_FALSE(run.records.empty()) << run.errors;
    // last() calls back(), which is undefined on an empty vector.
    if (run.records.empty()) run.records.emplace_back();
    return run;
}

std::vector<std::string> plugin_args(std::vector<std::string> args) {
    args.insert(args.begin(), "__vestral-backend-plugin");
    return args;
}

std::uint64_t number_at(const json::Value& v, std::string_view key) {
    const json::Value* found = v.find(key);
    // A missing key and a value that is no number both give 0.
    return found && found->as_number() ? found->as_number()->u64() : 0;
}

void expect_plugin_failure(const PluginRun& run, std::string_view failure_class, std::string_view code) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(text_at(run.last(), "event"), "failed");
    EXPECT_EQ(text_at(run.last(), "class"), failure_class);
    EXPECT_EQ(text_at(run.last(), "code"), code);
    EXPECT_NE(run.errors.find(text_at(run.last(), "message")), std::string::npos) << run.errors;
}

}  // namespace vestral::kernel::testing
