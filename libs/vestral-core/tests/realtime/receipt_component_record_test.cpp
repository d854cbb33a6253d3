/*
 * Checks how a receipt record is built from a ledger handle: component, content and source go in
 * as plain text and come out as digests made with the handle's key, while the lane device passes
 * through unchanged. The expected digests are recomputed with runtime_receipt_digest and the same
 * key.
 */
#include <gtest/gtest.h>

#include "memory_admission/receipt_digest.h"
#include "realtime/receipt_component_record.h"

namespace vestral::realtime {
namespace {

using execution::runtime_receipt_digest;

std::array<uint8_t, 32> test_key() {
    std::array<uint8_t, 32> key;
    // Runs from 1 to 94 in steps of 3, so the 32 bytes all differ and the cast loses nothing.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
    return key;
}

TEST(ReceiptComponentRecord, DigestsEachGivenNameUnderItsOwnLabel) {
    const auto key = test_key();
    const execution::MemoryLeaseLedgerHandle handle{std::make_shared<execution::MemoryLeaseLedger>(), 1, 16384, key, true};
    const execution::LaneDeviceRecord lane = execution::DeviceLaneRecord{2, 1, 3, runtime_receipt_digest("lane-device", "gpu0", key)};

    auto lane_record = receipt_component_record(handle, "serve-batch.serialized-actor", "whisper", "lane-7", lane);
    ASSERT_TRUE(lane_record.has_value());
    EXPECT_EQ(lane_record->component, runtime_receipt_digest("component", "serve-batch.serialized-actor", key));
    EXPECT_EQ(lane_record->content, runtime_receipt_digest("content", "whisper", key));
    EXPECT_EQ(lane_record->source, runtime_receipt_digest("source", "lane-7", key));
    EXPECT_EQ(lane_record->lane_device, lane);
    // The same text under another label is another digest.
    EXPECT_NE(*lane_record->content, runtime_receipt_digest("source", "whisper", key));

    // A name that is not given must stay absent, not turn into the digest of an empty text.
    auto reservation = receipt_component_record(handle, "candidate-activation-reservation", std::nullopt, std::nullopt, {});
    ASSERT_TRUE(reservation.has_value());
    EXPECT_FALSE(reservation->content.has_value());
    EXPECT_FALSE(reservation->source.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(reservation->lane_device));
}

TEST(ReceiptComponentRecord, NothingWhenTheReceiptMakesNoDigests) {
    // Digests need a key, and it can be lacking in two ways: the handle carries none, or there is
    // no handle. Either way the whole record is absent.
    execution::MemoryLeaseLedgerHandle keyless{std::make_shared<execution::MemoryLeaseLedger>(), 1, 16384, std::nullopt, true};
    EXPECT_FALSE(receipt_component_record(keyless, "component", "content", "source", {}).has_value());
    EXPECT_FALSE(receipt_component_record(std::nullopt, "component", std::nullopt, std::nullopt, {}).has_value());
}

}  // namespace
}  // namespace vestral::realtime
