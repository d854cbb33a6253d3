#include <gtest/gtest.h>

#include <algorithm>

#include "backend/backend_digests.h"
#include "backend/bundle_manifest.h"
#include "backend_reference.h"

namespace vestral::backend {
namespace {

// Generated catalog entries, materialized lists and bundle contracts, digested by the reference
// script with hashlib and struct.
TEST(BackendDigestReference, AgreesOnEveryDigest) {
    auto reference = testing_reference::reference();
    ASSERT_TRUE(reference);
    ASSERT_FALSE(reference->fingerprints.empty());
    for (const auto& c : reference->fingerprints) {
        EXPECT_EQ(backend_artifact_fingerprint(c.entry), c.expected) << c.entry.id;
    }
    ASSERT_FALSE(reference->trees.empty());
    for (const auto& c : reference->trees) EXPECT_EQ(backend_tree_digest(c.files), c.expected) << c.files.size();
    ASSERT_FALSE(reference->contracts.empty());
    for (const auto& c : reference->contracts) {
        std::vector<BundleContractEntry> entries;
        for (const auto& f : c.files) entries.push_back({f.filename, f.provider, f.image_sha256, f.image_size_bytes});
        EXPECT_EQ(cpu_contract_digest(c.host_abi_fingerprint, entries), c.expected) << c.host_abi_fingerprint;
        // Order and letter case of the names leave the digest unchanged.
        std::reverse(entries.begin(), entries.end());
        for (auto& e : entries) {
            for (char& ch : e.filename) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
        }
        EXPECT_EQ(cpu_contract_digest(c.host_abi_fingerprint, entries), c.expected) << c.host_abi_fingerprint;
    }
}

}  // namespace
}  // namespace vestral::backend
