/*
 * Checks the replies used in pairing, which are parsed straight from text, and the HTTP reply that
 * is written as a result. Because parsing works on text, errors carry a line and column and a
 * repeated key is refused. The two pairing replies are read both through the tables and through
 * their own byte readers, while the HTTP reply is built in place and then read back in a round
 * trip.
 */
#include "records/pairing_records.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

TEST(PairingRequestReply, SafetyCodeOptionalStatusRequired) {
    // The safety code may be left out of an object and is then written as null, but an array must
    // hold all three places, with null for no code. Unknown keys such as ttl are skipped along
    // with their nested content, and keys may come in any order. The repeated status is caught at
    // column 40, the closing quote of its second name, before its value is read.
    check_texts<PairingRequestResponse>({
        {R"({"request_id":"r1","status":"pending"})", R"({"request_id":"r1","status":"pending","safety_code":null})"},
        {R"({"status":"pending","safety_code":"123-456","request_id":"r1","ttl":[1,{}]})",
         R"({"request_id":"r1","status":"pending","safety_code":"123-456"})"},
        {R"({"request_id":"r1","safety_code":"1"})", "missing field `status` at line 1 column 37"},
        {R"({"request_id":"r1","status":"p","status":"q"})", "duplicate field `status` at line 1 column 40"},
        {R"(["r1","pending",null])", R"({"request_id":"r1","status":"pending","safety_code":null})"},
        {R"(["r1","pending"])", "invalid length 2, expected struct PairingRequestResponse with 3 elements at line 1 column 16"},
        {"null", "invalid type: null, expected struct PairingRequestResponse at line 1 column 4"},
    });
    // The expected value stands in its own parentheses because the commas inside the braces would
    // otherwise split the macro's arguments.
    EXPECT_EQ(pairing_request_response_from_bytes(R"({"request_id":"r","status":"s"})").value(),
              (PairingRequestResponse{"r", "s", std::nullopt}));
}

TEST(PairingCredentialReply, EveryKeyRequired) {
    // A bad number is reported as soon as it ends, before the later keys are read: -5 ends at
    // column 42 and 1.5 at column 43. The sign makes an invalid value, the fraction an invalid
    // type. The time covers the full u64 range, as the array case with 18446744073709551615 shows.
    check_texts<PairingCredentialResponse>({
        {R"({"device_id":"d1","issued_at_unix_secs":1700000000,"bearer_token":"b"})",
         R"({"device_id":"d1","issued_at_unix_secs":1700000000,"bearer_token":"b"})"},
        {R"({"device_id":"d1","issued_at_unix_secs":-5,"bearer_token":"b"})",
         "invalid value: integer `-5`, expected u64 at line 1 column 42"},
        {R"({"device_id":"d1","issued_at_unix_secs":1.5,"bearer_token":"b"})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 43"},
        {R"({"device_id":"d1","issued_at_unix_secs":1})", "missing field `bearer_token` at line 1 column 42"},
        {R"(["d1",18446744073709551615,"b"])",
         R"({"device_id":"d1","issued_at_unix_secs":18446744073709551615,"bearer_token":"b"})"},
        {R"(["d1",1])", "invalid length 2, expected struct PairingCredentialResponse with 3 elements at line 1 column 8"},
    });
    // A time of 0 is a real value and is not taken for a missing one.
    EXPECT_EQ(pairing_credential_response_from_bytes(R"({"device_id":"d","issued_at_unix_secs":0,"bearer_token":"t"})")
                  .value()
                  .issued_at_unix_secs,
              0u);
}

TEST(RemoteHttpReplyResult, WritesStatusTypeAndBody) {
    // The body is carried as a string even when it holds JSON itself, so its quotes are escaped
    // and a reader must parse it a second time.
    EXPECT_EQ(json::to_text(RemoteHttpReply{404, "application/json", R"({"error":"no"})"}),
              R"({"status":404,"contentType":"application/json","body":"{\"error\":\"no\"}"})");
    // 65535 is the largest value that fits 16 bits, and empty strings must come back as empty
    // strings, not as null.
    check_round_trip<RemoteHttpReply>(R"({"status":65535,"contentType":"","body":""})");
}

}  // namespace
}  // namespace vestral::desktop
