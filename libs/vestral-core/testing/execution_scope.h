#pragma once
// A native execution scope for tests: host-state admission needs the memory broker that a scope
// carries, so test threads that build graphs enter one.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "execution/native_execution_scope.h"

namespace vestral::testing {

// A fresh services instance entered on the calling thread for the life of the object; a given
// broker replaces the process-wide one (tests of small simulated heaps need a smaller margin).
class TestExecutionScope {
public:
    explicit TestExecutionScope(std::shared_ptr<memory_admission::ExecutionMemoryLedger> broker = nullptr)
        : previous_(execution::capture_and_enter_request_scope(services_)) {
        if (!broker) return;
        execution::NativeExecutionScope scope = *execution::current_native_execution_scope();
        scope.memory_broker = std::move(broker);
        broker_scope_.emplace(execution::enter_native_execution_scope(std::move(scope)));
    }

private:
    execution::NativeExecutionServices services_;
    execution::PreviousNativeExecutionScope previous_;
    std::optional<execution::PreviousNativeExecutionScope> broker_scope_;  // left first
};

// Holds a test scope on the main thread for the whole test program.
class ExecutionScopeEnvironment : public ::testing::Environment {
public:
    explicit ExecutionScopeEnvironment(std::shared_ptr<memory_admission::ExecutionMemoryLedger> broker = nullptr)
        : broker_(std::move(broker)) {}
    void SetUp() override { scope_.emplace(broker_); }
    void TearDown() override { scope_.reset(); }

private:
    std::shared_ptr<memory_admission::ExecutionMemoryLedger> broker_;
    std::optional<TestExecutionScope> scope_;
};

}  // namespace vestral::testing
