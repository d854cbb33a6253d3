// The DiariZen tests load their packs: the in-process bounded parse keeps them quick (the
// sandboxed parse would re-run this program once per pack).
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
