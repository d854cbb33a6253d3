#pragma once
// A native execution scope for tests: every buffer a graph allocates is admitted through the
// memory broker that a scope carries, so test threads that build graphs enter one.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "execution/native_execution_scope.h"

namespace vestral::testing {

// The reserve margin of the test programs' broker: small enough for the simulated devices' heaps.
inline constexpr uint64_t kTestReserveMarginBytes = 16u << 20;

// A fresh services instance entered on the calling thread for the life of the object; a given
// broker replaces the process-wide one.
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

// Holds a test scope with a broker of its own on the main thread for the whole test program.
class ExecutionScopeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        scope_ = std::make_unique<TestExecutionScope>(std::make_shared<memory_admission::ExecutionMemoryLedger>(kTestReserveMarginBytes));
    }
    void TearDown() override { scope_.reset(); }
    // A program that exits inside a test (a death test's child) destroys the environment after the
    // main thread's own slots: the scope is then left as it is, not restored into freed slots.
    ~ExecutionScopeEnvironment() override { abandoned_ = scope_.release(); }

private:
    std::unique_ptr<TestExecutionScope> scope_;
    static inline TestExecutionScope* abandoned_ = nullptr;  // reachable, so no leak is reported
};

}  // namespace vestral::testing

namespace vestral::testing {

// Any test program that includes this header holds a scope on its main thread for the whole run.
inline ::testing::Environment* const kExecutionScopeEnvironment =
    ::testing::AddGlobalTestEnvironment(new ExecutionScopeEnvironment);

}  // namespace vestral::testing
