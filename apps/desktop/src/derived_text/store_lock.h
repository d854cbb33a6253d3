#pragma once
// The lock around every read-modify-write of the derived-text store, shared with other
// processes through an exclusive lock on "derived-text-tracks.v2.lock" in the home directory.
// A busy lock is retried with growing pauses for 5 s in all.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "common/lock_file.h"

namespace vestral::derived_text {

inline constexpr std::string_view kLockFileName = "derived-text-tracks.v2.lock";
inline constexpr std::string_view kLockTimeout = "DERIVED_TEXT_STORE_LOCK_TIMEOUT: timed out waiting for the store lock.";

// The pause before attempt `attempt` + 1: 5 ms doubled per failed attempt, at most 250 ms.
std::chrono::milliseconds lock_retry_pause(unsigned attempt);

std::expected<ExclusiveFileLock, std::string> lock_derived_text_store(const std::filesystem::path& home,
                                                                      std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace vestral::derived_text
