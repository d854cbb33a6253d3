#include "records/server_pairing_records.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

std::string requests(std::string_view body) {
    auto views = server_pairing_requests_from_bytes(body);
    if (!views) return views.error().to_string();
    std::vector<PairingRequest> built;
    for (const auto& v : *views) built.push_back(pairing_request_from_view(v));
    return json::to_text(built);
}

TEST(ServerPairingRecords, PendingRequests) {
    EXPECT_EQ(requests("[]"), "[]");
    EXPECT_EQ(requests(R"([{"request_id":"r1","device_name":"laptop","created_at_unix_secs":0}])"),
              R"([{"id":"r1","device_name":"laptop","safety_code":"--","requested_at":"0"}])");
    EXPECT_EQ(requests(R"([{"request_id":"r1","device_name":"laptop","created_at_unix_secs":1700000000,"safety_code":""}])"),
              R"([{"id":"r1","device_name":"laptop","safety_code":"","requested_at":"1700000000"}])");
    EXPECT_EQ(requests(R"([["r1","laptop",5,null]])"), R"([{"id":"r1","device_name":"laptop","safety_code":"--","requested_at":"5"}])");
    EXPECT_EQ(requests(R"([["r1","laptop",5]])"), "invalid length 3, expected struct ServerPairingRequestView with 4 elements at line 1 column 18");
    EXPECT_EQ(requests(R"([{"request_id":"r","device_name":"d","created_at_unix_secs":1.5}])"),
              "invalid type: floating point `1.5`, expected u64 at line 1 column 63");
    EXPECT_EQ(requests(R"([{"request_id":"r","device_name":"d","created_at_unix_secs":-3}])"),
              "invalid value: integer `-3`, expected u64 at line 1 column 62");
    EXPECT_EQ(requests(R"({"requests":[]})"), "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(requests(R"([{"device_name":"d"}])"), "missing field `request_id` at line 1 column 20");
}

TEST(ServerPairingRecords, LastSeenLabels) {
    const std::int64_t now = 1'700'000'000;
    auto label = [&](std::optional<std::uint64_t> seen) { return last_seen_label(seen, now).value_or("none"); };
    EXPECT_EQ(label(std::nullopt), "none");
    EXPECT_EQ(label(now - 300), "now");
    EXPECT_EQ(label(now - 301), "today");
    EXPECT_EQ(label(now - 86'400), "today");
    EXPECT_EQ(label(now - 86'401), "none");
    EXPECT_EQ(label(now + 10), "now");
    EXPECT_EQ(last_seen_label(5, -1), "now");
    auto devices = server_pairing_devices_from_bytes(
        R"([{"device_id":"d1","device_name":"laptop","issued_at_unix_secs":1699999000,"last_seen_unix_secs":1699999990},)"
        R"(["d2","phone",7,null]])");
    ASSERT_TRUE(devices);
    EXPECT_EQ(json::to_text(paired_device_from_view((*devices)[0], now)),
              R"({"id":"d1","device_name":"laptop","paired_at":"1699999000","last_seen":"now"})");
    EXPECT_EQ(json::to_text(paired_device_from_view((*devices)[1], now)),
              R"({"id":"d2","device_name":"phone","paired_at":"7","last_seen":null})");
}

TEST(ServerPairingRecords, StoredPairedDevice) {
    check_texts<PairedDevice>({
        {R"({"id":"d","device_name":"n","paired_at":"1"})", R"({"id":"d","device_name":"n","paired_at":"1","last_seen":null})"},
        {R"({"id":"d","device_name":"n","paired_at":1})", "invalid type: integer `1`, expected a string at line 1 column 41"},
        {R"(["d","n","1"])", "invalid length 3, expected struct PairedDevice with 4 elements at line 1 column 13"},
        {R"({"id":"d","id":"e"})", "duplicate field `id` at line 1 column 14"},
        {R"({"device_name":"n"})", "missing field `id` at line 1 column 19"},
    });
    check_round_trip<PairedDevice>(R"(["d","n","1","today"])");
}

}  // namespace
}  // namespace vestral::desktop
