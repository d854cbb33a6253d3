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

// Checks capacity; when it passes, decodes and always releases the request's residency. The
// release's failure carries its own stage.
template <class Check, class Decode, class Release>
auto check_decode_release(Check&& check, Decode&& decode, Release&& release) -> decltype(decode()) {
    if (auto checked = check(); !checked) return std::unexpected(std::move(checked.error()));
    auto result = decode();
    auto released = release();
    if (!result) return result;
    if (!released) return std::unexpected(std::move(released.error()));
    return result;
}

template <class Check, class Decode>
auto check_then_decode(Check&& check, Decode&& decode) -> decltype(decode()) {
    if (auto checked = check(); !checked) return std::unexpected(std::move(checked.error()));
    return decode();
}

// Decodes, then releases the decoder working set (which cannot fail).
template <class Decode, class Release>
auto decode_then_release(Decode&& decode, Release&& release) -> decltype(decode()) {
    auto result = decode();
    release();
    return result;
}

}  // namespace vestral::actors
