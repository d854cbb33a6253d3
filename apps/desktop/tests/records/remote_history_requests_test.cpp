#include "records/remote_history_requests.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

TEST(RemoteHistoryRequests, CreateAndReplace) {
    check_values<RemoteHistoryRequest>({
        {R"({"grantId":"g","model":"m","transcriptJson":"{}","other":[1,2]})", R"({"grantId":"g","model":"m","transcriptJson":"{}"})"},
        {R"(["g","m","{}"])", R"({"grantId":"g","model":"m","transcriptJson":"{}"})"},
        {R"(["g","m"])", "invalid length 2, expected struct RemoteHistoryRequest with 3 elements"},
        {"{}", "missing field `grantId`"},
    });
    check_values<RemoteHistoryReplaceRequest>({
        {R"({"id":"h","revision":0,"transcriptJson":"{}"})", R"({"id":"h","revision":0,"transcriptJson":"{}"})"},
        {R"({"id":"h","revision":"3","transcriptJson":"{}"})", R"(invalid type: string "3", expected u64)"},
        {R"({"id":"h","revision":2.0,"transcriptJson":"{}"})", "invalid type: floating point `2.0`, expected u64"},
        {R"({"id":"h","revision":-4,"transcriptJson":"{}"})", "invalid value: integer `-4`, expected u64"},
        {"{}", "missing field `id`"},
    });
}

TEST(RemoteHistoryRequests, SystemTextAndPreciseTimeline) {
    check_values<CreateSystemTextHistoryRequest>({
        {R"({"requestId":"r","sourceName":"mic","language":"en","text":""})",
         R"({"requestId":"r","sourceName":"mic","language":"en","text":""})"},
        {"{}", "missing field `requestId`"},
    });
    const std::string none = R"({"grantId":"g","transcriptJson":"{}","language":null,"expectedServerFingerprint":"f"})";
    check_values<RemotePreciseTimelineOptions>({
        {R"({"grantId":"g","transcriptJson":"{}","expectedServerFingerprint":"f"})", none},
        {R"({"grantId":"g","transcriptJson":"{}","language":null,"expectedServerFingerprint":"f"})", none},
        {R"({"grantId":"g","transcriptJson":"{}","language":7,"expectedServerFingerprint":"f"})",
         "invalid type: integer `7`, expected a string"},
        {R"({"grantId":"g","transcriptJson":"{}","executionTarget":"cpu","wordTimestamps":true,"expectedServerFingerprint":"f"})", none},
        {R"(["g","{}",null,"f"])", none},
        {R"(["g","{}",null])", "invalid length 3, expected struct RemotePreciseTimelineOptions with 4 elements"},
        {R"({"grantId":"g","transcriptJson":"{}"})", "missing field `expectedServerFingerprint`"},
        {"{}", "missing field `grantId`"},
    });
    check_round_trip<RemotePreciseTimelineOptions>(R"(["g","{}","de","f"])");
}

}  // namespace
}  // namespace vestral::desktop
