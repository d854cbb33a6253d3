// The server-mode pairing book on a clock of the test's own: requests the operator leaves
// unanswered expire, and one client address (one IPv6 network) cannot fill the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "pairing_book.h"

namespace vestral::kernel {
namespace {

using Refusal = PairingBook::Refusal;

// The operator approves by the name shown: it keeps to one line and reads in the order sent.
TEST(PairingBookTest, ADeviceNameIsShownOnOneLineInItsOwnOrder) {
    const std::string long_name = std::string(kMaxDeviceNameBytes - 1, 'a') + "\u00e9";
    struct Case {
        std::string offered;
        std::string shown;
    } cases[] = {
        {"  laptop\t", "laptop"},
        {"Anna's laptop", "Anna's laptop"},
        {"laptop\nApproved by IT", "laptop Approved by IT"},
        {"laptop\x7f\u0085x", "laptop  x"},
        {"laptop\u2028Approved\u2029by IT", "laptop Approved by IT"},
        {"pot\u202egnp.exe", "pot gnp.exe"},
        {"\u2066admin\u2069 \u200fbox\u061c", "admin   box"},
        {"\u202a\u202b\u202c", "Unnamed device"},
        {"", "Unnamed device"},
        {"bad \xff utf-8", "Unnamed device"},
        // Cut at the limit, never inside a character.
        {long_name, std::string(kMaxDeviceNameBytes - 1, 'a')},
        {std::string(kMaxDeviceNameBytes + 5, 'b'), std::string(kMaxDeviceNameBytes, 'b')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_device_name(c.offered), c.shown) << c.offered;
    }
}

TEST(PairingBookTest, OneClientHoldsOnlyItsShareOfTheWaitingRequests) {
    PairingBook book("fingerprint");
    const std::uint64_t now = 1'000'000;
    struct Case {
        std::string address;
        std::size_t taken;
    } clients[] = {
        {"192.0.2.1", kMaxPendingPairingsPerClient},
        // Addresses of one /64 network count as one client; the next network is another.
        {"2001:db8:0:1::1", kMaxPendingPairingsPerClient},
        {"2001:db8:0:1::2", 0},
        {"2001:db8:0:2::1", kMaxPendingPairingsPerClient},
        {"::ffff:192.0.2.2", kMaxPendingPairingsPerClient},
    };
    for (const Case& c : clients) {
        SCOPED_TRACE(c.address);
        for (std::size_t i = 0; i < c.taken; ++i) EXPECT_TRUE(book.request("laptop", c.address, now)) << i;
        auto refused = book.request("laptop", c.address, now);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Refusal::TooManyFromClient);
    }
    // Others may still ask, up to the table's size.
    std::size_t taken = 4 * kMaxPendingPairingsPerClient;
    for (int host = 10; taken < kMaxPendingPairings; ++host, ++taken) {
        EXPECT_TRUE(book.request("laptop", "198.51.100." + std::to_string(host), now));
    }
    auto full = book.request("laptop", "203.0.113.9", now);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), Refusal::TooManyWaiting);
}

TEST(PairingBookTest, AnUnansweredRequestExpiresAndAnApprovedOneStaysToBeCollected) {
    PairingBook book("fingerprint");
    const std::uint64_t asked = 1'000'000;
    auto waiting = book.request("laptop", "192.0.2.1", asked);
    auto approved = book.request("phone", "192.0.2.1", asked);
    ASSERT_TRUE(waiting && approved);
    ASSERT_TRUE(book.approve(*approved, asked + 60));
    const std::uint64_t just_before = asked + kPendingPairingSeconds - 1;
    EXPECT_EQ(book.collect(*waiting, just_before).state, PairingBook::Credential::Pending);
    EXPECT_NE(book.pending_json(just_before).find(*waiting), std::string::npos);

    const std::uint64_t expired = asked + kPendingPairingSeconds;
    EXPECT_EQ(book.pending_json(expired), "[]");
    EXPECT_EQ(book.collect(*waiting, expired).state, PairingBook::Credential::Unknown);
    EXPECT_FALSE(book.approve(*waiting, expired));
    const PairingBook::CredentialAnswer issued = book.collect(*approved, expired);
    EXPECT_EQ(issued.state, PairingBook::Credential::Issued);
    EXPECT_EQ(book.client_device(issued.token, expired), issued.device_id);
    // The expired ones no longer count against their client.
    for (std::size_t i = 0; i < kMaxPendingPairingsPerClient; ++i) EXPECT_TRUE(book.request("laptop", "192.0.2.1", expired)) << i;
}

// An approved credential its client never collects (the client went away or gave up) does not
// wait forever for whoever holds the request id: it goes with its device after the same time,
// counted from the approval, and frees its place in the table.
TEST(PairingBookTest, AnUncollectedCredentialExpiresWithItsDevice) {
    PairingBook book("fingerprint");
    const std::uint64_t approved_at = 1'000'000;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kMaxPendingPairings; ++i) {
        auto id = book.request("laptop", "198.51.100." + std::to_string(i), approved_at - 60);
        ASSERT_TRUE(id) << i;
        ASSERT_TRUE(book.approve(*id, approved_at)) << i;
        ids.push_back(*id);
    }
    const std::uint64_t just_before = approved_at + kPendingPairingSeconds - 1;
    EXPECT_FALSE(book.request("phone", "203.0.113.9", just_before));
    EXPECT_EQ(book.collect(ids[0], just_before).state, PairingBook::Credential::Issued);

    const std::uint64_t expired = approved_at + kPendingPairingSeconds;
    EXPECT_EQ(book.collect(ids[1], expired).state, PairingBook::Credential::Unknown);
    const std::string listed = book.devices_json(expired);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '{'), 1);  // only the collected one
    for (std::size_t i = 0; i < kMaxPendingPairings; ++i) {
        EXPECT_TRUE(book.request("phone", "192.0.2." + std::to_string(i), expired)) << i;
    }
}

// The operator's answer and the client's collection in every order: a rejected request leaves no
// device behind, and the device list names exactly the credentials that can still admit a client.
TEST(PairingBookTest, TheDeviceListNamesWhatARejectOrRemovalLeftAdmitted) {
    enum class Step { Approve, Reject, Collect, RemoveDevice };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool listed;    // the device is still in the list
        bool admitted;  // a collected token still admits its client
    } cases[] = {
        {"approved, then rejected", {Step::Approve, Step::Reject, Step::Collect}, false, false},
        {"approved, collected, then rejected", {Step::Approve, Step::Collect, Step::Reject}, true, true},
        {"approved, its device removed, then collected", {Step::Approve, Step::RemoveDevice, Step::Collect}, false, false},
        {"approved, collected, its device removed", {Step::Approve, Step::Collect, Step::RemoveDevice}, false, false},
        {"approved, its device removed", {Step::Approve, Step::RemoveDevice}, false, false},
        {"rejected, then approved", {Step::Reject, Step::Approve, Step::Collect}, false, false},
    };
    const std::uint64_t now = 1'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairingBook book("fingerprint");
        auto id = book.request("laptop", "192.0.2.1", now);
        ASSERT_TRUE(id);
        std::string device_id;
        std::string token;
        for (Step step : c.steps) {
            switch (step) {
                case Step::Approve:
                    if (book.approve(*id, now)) {
                        const std::string listed = book.devices_json(now);
                        const auto at = listed.find(R"("device_id":")");
                        ASSERT_NE(at, std::string::npos) << listed;
                        device_id = listed.substr(at + 13, 32);
                    }
                    break;
                case Step::Reject: book.reject(*id); break;
                case Step::Collect: {
                    const PairingBook::CredentialAnswer answer = book.collect(*id, now);
                    if (answer.state == PairingBook::Credential::Issued) token = answer.token;
                    break;
                }
                case Step::RemoveDevice: EXPECT_TRUE(book.remove_device(device_id)); break;
            }
        }
        EXPECT_EQ(book.devices_json(now) != "[]", c.listed) << book.devices_json(now);
        EXPECT_EQ(!token.empty() && book.client_device(token, now).has_value(), c.admitted);
        // Whatever the answer, the request no longer takes a place in the table.
        for (std::size_t i = 0; i < kMaxPendingPairings; ++i) {
            EXPECT_TRUE(book.request("phone", "198.51.100." + std::to_string(i), now)) << i;
        }
    }
}

// The request id is the secret that collects the credential: only the id itself, byte for byte,
// reaches its request, for the client as for the operator.
TEST(PairingBookTest, OnlyTheExactRequestIdReachesItsRequest) {
    const std::uint64_t now = 1'000'000;
    PairingBook book("fingerprint");
    auto id = book.request("laptop", "192.0.2.1", now);
    ASSERT_TRUE(id);
    std::string changed = *id;
    changed.back() = changed.back() == '0' ? '1' : '0';
    std::string upper = *id;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& wrong : {changed, id->substr(0, 31), *id + "0", std::string(), upper}) {
        SCOPED_TRACE(wrong);
        if (wrong == *id) continue;  // an id of digits only has no upper case
        EXPECT_EQ(book.collect(wrong, now).state, PairingBook::Credential::Unknown);
        EXPECT_FALSE(book.approve(wrong, now));
        EXPECT_FALSE(book.reject(wrong));
    }
    ASSERT_TRUE(book.approve(*id, now));
    const PairingBook::CredentialAnswer issued = book.collect(*id, now);
    EXPECT_EQ(issued.state, PairingBook::Credential::Issued);
    std::string wrong_token = issued.token;
    wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';
    EXPECT_FALSE(book.client_device(wrong_token, now));
    EXPECT_FALSE(book.client_device(issued.token.substr(0, issued.token.size() - 1), now));
    EXPECT_EQ(book.client_device(issued.token, now), issued.device_id);
}

}  // namespace
}  // namespace vestral::kernel
