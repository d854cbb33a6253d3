/*
 * Follows an admitted host state through the receipt log: registered and attached on admission,
 * then released with the result. The lease ledger's journal gives the order of events, and the
 * attachment record gives the admitted figures. Names appear there as keyed digests, so the tests
 * compute the expected ones with the key given to the BrokerScope. Admission itself must not
 * depend on this bookkeeping, which is checked with no key, with recording off and with a full
 * ledger.
 */
#include <gtest/gtest.h>

#include "host_memory/host_state_admission.h"
#include "host_memory/system_memory_owner.h"
#include "host_memory_fixtures.h"
#include "memory_admission/receipt_digest.h"

namespace vestral::host_memory {
namespace {

using execution::LeaseEventKind;
using execution::MemoryLeaseLedger;
using testing::BrokerScope;
using testing::FakeHost;

constexpr std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Has to use the same key as the scope under test, otherwise the expected digests would not match
// the recorded ones.
execution::LabelHash digest(std::string_view name, std::string_view value) {
    return execution::runtime_receipt_digest(name, value, kKey);
}

// Reduces the journal to its event kinds, in order, so that a sequence can be compared without the
// identities and outcomes.
std::vector<LeaseEventKind> kinds(const MemoryLeaseLedger& ledger) {
    std::vector<LeaseEventKind> out;
    for (const auto& event : ledger.journal()) out.push_back(event.kind);
    return out;
}

TEST(SystemMemoryOwner, AnAdmittedStateIsNamedInTheReceiptLogUntilItIsReleased) {
    BrokerScope scope(kKey);
    FakeHost host;
    auto quote = *new_host_state_quote("firered-stream-vad.host-session", 100, 50);
    {
        auto admitted = admit_host_state(
            quote, []() -> std::expected<int, HostBuildFailure> { return 1; },
            [](const int&) -> std::expected<std::pair<uint64_t, uint64_t>, HostBuildFailure> { return std::pair{300, 20}; });
        ASSERT_TRUE(admitted.has_value());
        // A reference into the admitted result, valid only inside this block; the release events
        // are checked after it ends.
        const auto& owner = admitted->admission.owner;
        ASSERT_TRUE(owner.has_value());
        ASSERT_TRUE(owner->registration().live());
        ASSERT_TRUE(owner->attachment().has_value());

        auto journal = scope.leases->journal();
        ASSERT_EQ(kinds(*scope.leases),
                  (std::vector{LeaseEventKind::Registered, LeaseEventKind::Attached, LeaseEventKind::AttachmentOutcome}));
        // Fields not set here keep their defaults, and the comparison covers the whole identity,
        // so an extra field filled in by the registration would fail the test.
        execution::ResourceIdentity identity;
        identity.component = digest("component", "system-memory-owner");
        identity.source = digest("source", "firered-stream-vad.host-session");
        identity.lane_device = execution::SystemMemoryLane{};
        EXPECT_EQ(journal[0].identity, identity);  // no content
        EXPECT_EQ(journal[2].outcome, 2);
        auto record = scope.leases->attachment_record(owner->registration().key(), owner->attachment()->key());
        ASSERT_TRUE(record.has_value());
        ASSERT_TRUE(record->detail.memory.has_value());
        // Quoted retained 50; admitted peak max(100, 300); admitted retained max(50, 20).
        EXPECT_EQ(*record->detail.memory,
                  (execution::SystemMemoryRecord{50, 300, 50, digest("domain-system-memory", "system-memory"),
                                                 digest("resource-kind", "system-memory"), false}));
        EXPECT_EQ(record->outcome, 2);
    }
    // The attachment is closed before the registration: the books stay complete.
    auto all = kinds(*scope.leases);
    // Three events from admission plus two from the end of the result; the total also rules out a
    // repeated release.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3], LeaseEventKind::AttachmentReleased);
    EXPECT_EQ(all[4], LeaseEventKind::Released);
    EXPECT_TRUE(scope.leases->status().complete);
    EXPECT_EQ(scope.leases->status().live_leases, 0u);
}

TEST(SystemMemoryOwner, AdmissionSucceedsWithoutAnOwnerWhenReceiptsDoNotRecord) {
    struct Case {
        const char* name;
        std::optional<std::array<uint8_t, 32>> key;
        bool recording;
    } cases[] = {{"no receipt key", std::nullopt, true}, {"not recording", kKey, false}};
    for (const auto& c : cases) {
        BrokerScope scope(c.key);
        FakeHost host;
        std::optional<execution::PreviousNativeExecutionScope> muted;
        if (!c.recording) {
            // Works on a copy of the scope entered by BrokerScope, so the broker stays in place
            // and only recording is switched off. The optional is declared after the scope and
            // therefore destroyed first, which undoes the two entries in reverse order.
            auto inner = *execution::current_native_execution_scope();
            inner.lease_ledger.recording = false;
            muted.emplace(execution::enter_native_execution_scope(std::move(inner)));
        }
        auto admitted = admit_host_state("ggml-metadata-context", 4096);
        ASSERT_TRUE(admitted.has_value()) << c.name;
        EXPECT_FALSE(admitted->owner.has_value()) << c.name;
        // No owner also means no trace: the journal stays empty although the bytes were admitted.
        EXPECT_TRUE(scope.leases->journal().empty()) << c.name;
    }
}

TEST(SystemMemoryOwner, ARefusedRegistrationLeavesAnOwnerWithoutAttachment) {
    BrokerScope scope(kKey);
    auto handle = *execution::current_lease_ledger_handle();
    // Holds the leases so that they stay live; if they were dropped in the loop, the ledger would
    // never reach its limit.
    std::vector<execution::MemoryLease> full;
    for (size_t i = 0; i < MemoryLeaseLedger::kMaxLiveLeases; ++i)
        full.push_back(execution::register_memory_lease(handle, {}, {}));
    // The next registration is one more than the limit. The owner object still exists, but its
    // registration is not live and nothing is attached to it, and the ledger counts the refusal.
    auto owner = system_memory_owner({"r", 1, 1, 1, false}, handle);
    ASSERT_TRUE(owner.has_value());
    EXPECT_FALSE(owner->registration().live());
    EXPECT_FALSE(owner->attachment().has_value());
    EXPECT_EQ(scope.leases->status().refused_registrations, 1u);
}

}  // namespace
}  // namespace vestral::host_memory
