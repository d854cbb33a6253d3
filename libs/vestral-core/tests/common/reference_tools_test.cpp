#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace vestral::testing {
namespace {

// Sets CI for the scope of one check and puts the caller's value back.
class CiVariable {
public:
    explicit CiVariable(const char* value) {
        if (const char* old = std::getenv("CI")) saved_ = old;
        if (value == nullptr) {
            ::unsetenv("CI");
        } else {
            ::setenv("CI", value, 1);
        }
    }
    ~CiVariable() {
        if (saved_) {
            ::setenv("CI", saved_->c_str(), 1);
        } else {
            ::unsetenv("CI");
        }
    }

private:
    std::optional<std::string> saved_;
};

constexpr const char* kMissingModule = "vestral_module_no_machine_has";

TEST(ReferenceTools, AMissingModuleIsASkipOutsideCi) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "false", "1"}) {
        const CiVariable ci(value);
        EXPECT_FALSE(python_modules_installed({kMissingModule})) << (value ? value : "(unset)");
        EXPECT_NO_THROW(missing_reference_tool("espeak-ng"));
    }
}

TEST(ReferenceTools, AMissingModuleFailsUnderCi) {
    const CiVariable ci("true");
    try {
        python_modules_installed({"json", kMissingModule});
        ADD_FAILURE() << "a missing module passed under CI=true";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(kMissingModule), std::string::npos) << e.what();
    }
    EXPECT_THROW(missing_reference_tool("xvfb-run"), std::runtime_error);
    // What is installed is still found.
    EXPECT_TRUE(python_modules_installed({"json"}));
}

}  // namespace
}  // namespace vestral::testing
