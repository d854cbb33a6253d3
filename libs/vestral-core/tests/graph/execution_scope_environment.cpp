#include "execution_scope.h"

namespace {
// Graph building admits every buffer, which needs a scope with a memory broker on the thread; its
// reserve margin leaves room on the simulated devices' 256 MiB heaps.
[[maybe_unused]] ::testing::Environment* const kScope = ::testing::AddGlobalTestEnvironment(
    new vestral::testing::ExecutionScopeEnvironment(std::make_shared<vestral::memory_admission::ExecutionMemoryLedger>(16u << 20)));
}  // namespace
