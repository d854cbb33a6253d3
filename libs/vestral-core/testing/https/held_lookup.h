#pragma once
// Within this test program the system resolver holds back one name until the test lets it go
// (or ten seconds pass), so that a test can act while a look-up of that name still runs.
namespace vestral::testing {

inline constexpr const char* kHeldHost = "held.test";

// Returns once a look-up of the held name has begun (or after ten seconds).
void wait_for_held_lookup();
// True while a look-up of the held name is still held back.
bool lookup_held();
// Lets every held look-up go; each fails as a name that does not resolve.
void release_held_lookups();

}  // namespace vestral::testing
