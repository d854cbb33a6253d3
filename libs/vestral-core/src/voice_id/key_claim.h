#pragma once
// A request's hold on its Idempotency-Key while it runs, seen by every kernel of the home: a write
// lock on one byte of a lock file, at an offset drawn from the key's digest. The lock belongs to
// its open file, so the system lets go of it when the claim is dropped or its process dies: no
// key stays held by a request that is gone.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/unique_fd.h"

namespace vestral::voice_id {

class KeyClaim {
public:
    // The claim of `key` in the existing `lock_file`; none while another holds it, an errno when the
    // file cannot be opened or locked.
    static std::expected<std::optional<KeyClaim>, int> take(const std::filesystem::path& lock_file, std::string_view key);

private:
    explicit KeyClaim(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace vestral::voice_id
