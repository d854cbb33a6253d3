#pragma once
// The build's pack tool run on arguments, its exit code and what it printed (both streams).
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vestral::registry::test {

struct ToolRun {
    int exit_code;
    std::string output;
};

inline ToolRun run_pack_tool(const std::string& arguments) {
    const std::string command = std::string(VESTRAL_PACK_TOOL) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WEXITSTATUS(status), output};
}

}  // namespace vestral::registry::test
