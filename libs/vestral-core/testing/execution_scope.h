#pragma once
// A native execution scope for tests: host-state admission needs the memory broker that a scope
// carries, so test threads that build graphs enter one.
#include <gtest/gtest.h>

#include <optional>

#include "execution/native_execution_scope.h"

namespace vestral::testing {

// A fresh services instance entered on the calling thread for the life of the object.
class TestExecutionScope {
public:
    TestExecutionScope() : previous_(execution::capture_and_enter_request_scope(services_)) {}

private:
    execution::NativeExecutionServices services_;
    execution::PreviousNativeExecutionScope previous_;
};

// Holds a test scope on the main thread for the whole test program.
class ExecutionScopeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { scope_.emplace(); }
    void TearDown() override { scope_.reset(); }

private:
    std::optional<TestExecutionScope> scope_;
};

}  // namespace vestral::testing

namespace vestral::testing {

// Any test program that includes this header holds a scope on its main thread for the whole run
// (graph building admits host state through the scope's memory broker).
inline ::testing::Environment* const kExecutionScopeEnvironment =
    ::testing::AddGlobalTestEnvironment(new ExecutionScopeEnvironment);

}  // namespace vestral::testing
