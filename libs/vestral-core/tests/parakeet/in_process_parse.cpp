// The sandboxed pack parse would re-run this test program as its helper: these tests parse in
// process.
#include <gtest/gtest.h>

#include <memory>

#include "test_support.h"

namespace {

class InProcessParse : public ::testing::Environment {
public:
    void SetUp() override { env_ = std::make_unique<vestral::testing::ScopedEnv>("VESTRAL_GGUF_C_PARSER_SANDBOX", "off"); }
    void TearDown() override { env_.reset(); }

private:
    std::unique_ptr<vestral::testing::ScopedEnv> env_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new InProcessParse);

}  // namespace
