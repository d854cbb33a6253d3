#include <gtest/gtest.h>

#include "memory_admission/receipt_digest.h"
#include "registry/native_execution_services.h"

namespace vestral::registry {
namespace {

using execution::hash_receipt_label;

TEST(RuntimeReceipts, FieldDigestsAreKeyedPerServicesAndVanishOnceTheLogSeals) {
    auto first = build_native_execution_services();
    auto second = build_native_execution_services();
    ASSERT_TRUE(first && second);
    const auto& log = (*first)->lease_ledger();
    auto empty = hash_receipt_label(log, "content", "");
    auto zero = hash_receipt_label(log, "content", std::string_view("\0", 1));
    ASSERT_TRUE(empty && zero);
    // The value's length is hashed too, so an empty value is not one zero byte.
    EXPECT_NE(empty, zero);
    EXPECT_NE(hash_receipt_label(log, "component", "pinned-runtime-actor"), hash_receipt_label(log, "source", "pinned-runtime-actor"));
    EXPECT_EQ(hash_receipt_label(log, "content", ""), empty);
    EXPECT_NE(hash_receipt_label((*second)->lease_ledger(), "content", ""), empty);

    // A log whose entry numbers ran out seals: every digest is absent from then on.
    execution::MemoryLeaseLedgerHandle sealing = log;
    sealing.ledger = std::make_shared<execution::MemoryLeaseLedger>(0);
    EXPECT_TRUE(hash_receipt_label(sealing, "content", "").has_value());
    EXPECT_FALSE(execution::register_memory_lease(sealing, {}, {}).live());
    EXPECT_FALSE(hash_receipt_label(sealing, "content", "").has_value());
}

}  // namespace
}  // namespace vestral::registry
