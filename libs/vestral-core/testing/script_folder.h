#pragma once
// A test area's script folder as the fixtures take it: failing to make it, with the modules the
// script needs installed, fails the test that asked.
#include <gtest/gtest.h>

#include "test_support.h"

namespace vestral::testing {

inline ScriptFolder checked_script_folder(std::string_view prefix, const std::filesystem::path& area_dir, std::string_view script,
                                          const std::vector<std::filesystem::path>& extra_inputs = {},
                                          const std::vector<std::string>& modules = {"torch"}) {
    ScriptFolder folder = script_folder(prefix, area_dir, script, extra_inputs, modules);
    if (folder.path.empty() && folder.ready) ADD_FAILURE() << folder.command << " failed";
    return folder;
}

}  // namespace vestral::testing
