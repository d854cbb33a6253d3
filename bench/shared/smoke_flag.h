#pragma once
// A benchmark's own `--smoke` switch (a short run at a small shape) and its other switches, taken
// out of the arguments before the benchmark library reads the rest.
#include <cstring>
#include <vector>

namespace bench {

inline std::vector<char*> take_smoke_flag(int argc, char** argv, bool& smoke) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    return args;
}

// Takes another switch of the benchmark's own out of the arguments; true when it was there.
inline bool take_flag(std::vector<char*>& args, const char* flag) {
    const auto before = args.size();
    std::erase_if(args, [flag](const char* arg) { return std::strcmp(arg, flag) == 0; });
    return args.size() != before;
}

}  // namespace bench
