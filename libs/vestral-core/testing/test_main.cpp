// Every test program can be started again as the pack parser's sandbox child (the parser re-runs
// the current executable with the probe argument): it answers that before any test runs.
#include <gtest/gtest.h>

#include "packs/gguf_c_parser_sandbox.h"

int main(int argc, char** argv) {
    if (auto code = vestral::ggml_runtime::run_gguf_parser_probe_child(argc, argv)) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
