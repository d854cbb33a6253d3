#include "execution_scope.h"

namespace {
// Graph building admits host state, which needs a scope with a memory broker on the thread.
[[maybe_unused]] ::testing::Environment* const kScope =
    ::testing::AddGlobalTestEnvironment(new vestral::testing::ExecutionScopeEnvironment);
}  // namespace
