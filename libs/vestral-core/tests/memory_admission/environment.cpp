#include <gtest/gtest.h>

#include <cstdlib>

namespace {
// The packs these tests generate are parsed in process: the sandbox child is the gguf tests' own.
class InProcessGgufParse : public ::testing::Environment {
public:
    void SetUp() override { setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 1); }
};
[[maybe_unused]] ::testing::Environment* const kParse = ::testing::AddGlobalTestEnvironment(new InProcessGgufParse);
}  // namespace
