#include "records/remote_client_state.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

const std::string kDefault = R"({"host":"","port":8080,"status":"idle","safety_code":null,"request_id":null,"server_fingerprint":null,)"
                             R"("device_id":null,"credential_ref":null,"paired_at":null,"message":null})";

TEST(RemoteClientState, Reading) {
    check_texts<RemoteClientState>({
        {"{}", kDefault},
        {R"({"port":65535})", R"({"host":"","port":65535,"status":"idle","safety_code":null,"request_id":null,)"
                              R"("server_fingerprint":null,"device_id":null,"credential_ref":null,"paired_at":null,"message":null})"},
        {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {R"({"port":8080.5})", "invalid type: floating point `8080.5`, expected u16 at line 1 column 14"},
        {R"({"host":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"message":null})", kDefault},
        {R"({"message":""})", R"({"host":"","port":8080,"status":"idle","safety_code":null,"request_id":null,)"
                              R"("server_fingerprint":null,"device_id":null,"credential_ref":null,"paired_at":null,"message":""})"},
        {R"({"host":"a","host":"b"})", "duplicate field `host` at line 1 column 18"},
        {R"({"junk":[1,{"a":[2]}],"status":"connected"})",
         R"({"host":"","port":8080,"status":"connected","safety_code":null,"request_id":null,"server_fingerprint":null,)"
         R"("device_id":null,"credential_ref":null,"paired_at":null,"message":null})"},
        {R"({"status":"Paired"})", "unknown variant `Paired`, expected one of `idle`, `pairing`, `connected`, `error` at line 1 column 18"},
        {R"(["gpu-box",9000])", R"({"host":"gpu-box","port":9000,"status":"idle","safety_code":null,"request_id":null,)"
                                R"("server_fingerprint":null,"device_id":null,"credential_ref":null,"paired_at":null,"message":null})"},
        {"[]", kDefault},
        {R"(["h",1,"idle",null,null,null,null,null,null,null,null])", "trailing characters at line 1 column 50"},
        {"5", "invalid type: integer `5`, expected struct RemoteClientState at line 1 column 1"},
    });
    check_round_trip<RemoteClientState>(R"({"host":"h","status":"error","device_id":"d","paired_at":"1700000000","message":"m"})");
    // Indented, as the stored document carries it: every key, nulls included.
    RemoteClientState state;
    state.host = "gpu-box";
    EXPECT_EQ(json::to_text(state, json::Style::Pretty),
              "{\n  \"host\": \"gpu-box\",\n  \"port\": 8080,\n  \"status\": \"idle\",\n  \"safety_code\": null,\n"
              "  \"request_id\": null,\n  \"server_fingerprint\": null,\n  \"device_id\": null,\n  \"credential_ref\": null,\n"
              "  \"paired_at\": null,\n  \"message\": null\n}");
}

}  // namespace
}  // namespace vestral::desktop
