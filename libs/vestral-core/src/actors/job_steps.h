#pragma once
// The shapes of multi-call steps that jobs run on an actor. Each takes the family's calls as
// callables returning std::expected; a routine's failure always wins over a release's failure.
#include <expected>
#include <utility>

namespace vestral::actors {

// The stage under which a failed release of a runner's transient scheduler working set is reported.
inline constexpr const char* kReleaseSchedulerStage = "release_transient_scheduler_working_set";

// Runs the routine, then always releases the runner's scheduler working set (`release` returns
// std::expected<void, ReleaseError>); `wrap(stage, release error)` makes the family's failure.
template <class Routine, class Release, class Wrap>
auto run_and_release_scheduler(Routine&& routine, Release&& release, Wrap&& wrap) -> decltype(routine()) {
    auto result = routine();
    auto released = release();
    if (!result) return result;
    if (!released) return std::unexpected(wrap(kReleaseSchedulerStage, std::move(released.error())));
    return result;
}

}  // namespace vestral::actors
