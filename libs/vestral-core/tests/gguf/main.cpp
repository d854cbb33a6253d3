// The test binary is also the sandbox child: probes re-run this executable with the probe
// argument. Paths ending in ".sleep" or ".flood" make the child misbehave for the sandbox tests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <string_view>

#include "ggml_runtime/gguf_c_parser_sandbox.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == vestral::ggml_runtime::kGgufProbeArgument) {
        const std::string_view path(argv[2]);
        if (path.ends_with(".sleep")) {
            for (;;) ::pause();
        }
        if (path.ends_with(".flood")) {
            const std::string chunk(1 << 20, 'x');
            for (int i = 0; i < 200; ++i) {
                if (::write(1, chunk.data(), chunk.size()) < 0) return 1;
            }
            return 0;
        }
    }
    if (auto code = vestral::ggml_runtime::run_gguf_parser_probe_child(argc, argv)) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
