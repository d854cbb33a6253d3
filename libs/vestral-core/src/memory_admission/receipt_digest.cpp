/*
 * Hashes labelled values into short keyed digests. The label function first makes sure the handle
 * records and has a key, then lends that key to the digest function, which hashes the framed input
 * and truncates the result.
 */
#include "memory_admission/receipt_digest.h"

#include <algorithm>

#include "common/sha256.h"

namespace vestral::execution {

namespace {

void update_length(Sha256& sha, uint64_t n) {
    unsigned char be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    sha.update(std::span<const unsigned char>(be, 8));
}

}  // namespace

LabelHash runtime_receipt_digest(std::string_view name, std::string_view value, const std::array<uint8_t, 32>& key) {
    Sha256 sha;
    sha.update("vestral.runtime-receipt.v1");
    // The lengths keep the boundary between the texts: without them ("ab", "c") and ("a", "bc")
    // would feed the same bytes to the hash.
    update_length(sha, name.size());
    sha.update(name);
    update_length(sha, value.size());
    sha.update(value);
    sha.update(std::span<const unsigned char>(key.data(), key.size()));
    Sha256Digest full = sha.finish();
    LabelHash out;
    std::copy_n(full.begin(), out.size(), out.begin());
    return out;
}

std::optional<LabelHash> hash_receipt_label(const std::optional<MemoryLeaseLedgerHandle>& handle, std::string_view name,
                                            std::string_view value) {
    auto recording = recording_ledger_handle(handle);
    if (!recording || !recording->receipt_key) return std::nullopt;
    return runtime_receipt_digest(name, value, *recording->receipt_key);
}

}  // namespace vestral::execution
