#pragma once
// Listing the content-addressed model store under the models directory:
//   refs/<model id>/<quant>.json   one InstalledPack record each
//   objects/sha256/<digest>/content  the pack file, exactly size_bytes long
// Every bad entry is skipped with an explained issue; nothing is created or changed, but for the
// digest record the bytes check writes beside an object it read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/pull_error.h"
#include "model_store/installed_pack.h"

namespace vestral::model_store {

struct InstalledPackIssue {
    std::filesystem::path entry_path;  // the model directory or reference file skipped
    std::string message;
    bool operator==(const InstalledPackIssue&) const = default;
};

struct InstalledPackListing {
    std::filesystem::path models_dir;
    // One per (model id, canonical quant), sorted by model id, canonical quant, then pull. Each
    // pack's `path` is its checked content object.
    std::vector<InstalledPack> packs;
    std::vector<InstalledPackIssue> issues;  // in the order met
};

// How far a content object is checked: its length, or its bytes as well. The kernel, which runs
// and reports the packs, asks for the bytes; a file is hashed once while it stays unchanged,
// and its digest recorded beside it for the processes after.
enum class ContentCheck : std::uint8_t { Size, Digest };

// Fails only when a refs directory or a model directory exists but cannot be listed.
std::expected<InstalledPackListing, backend::PullError> list_installed_packs(const std::filesystem::path& home,
                                                                             ContentCheck check = ContentCheck::Size);

std::vector<InstalledPack> into_installed_packs(InstalledPackListing listing);

// Why the content object a pack's record names does not hold the bytes its digest names; none
// when it holds them. What a size-only listing gave is then checked as a digest listing checks.
std::optional<std::string> content_digest_issue(const std::filesystem::path& models_dir, const InstalledPack& pack);

}  // namespace vestral::model_store
