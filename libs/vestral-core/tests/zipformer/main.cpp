// The Zipformer tests load small packs: the in-process bounded parse keeps them quick (the
// sandboxed parse would re-run this program once per pack). A test that turns the sandbox on
// finds this program a child that always fails, so a tensor reader cannot be made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "packs/gguf_c_parser_sandbox.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == vestral::ggml_runtime::kGgufProbeArgument) return 3;
    ::setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
