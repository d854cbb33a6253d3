#include "records/remote_compute_state.h"

#include "common/file_io.h"
#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

std::string read_and_write(const std::string& text) {
    auto state = remote_compute_state_from_bytes(text);
    return state ? json::to_text(*state) : state.error().to_string();
}

const std::string kDefaultClient =
    R"({"host":"","port":8080,"status":"idle","safety_code":null,"request_id":null,"server_fingerprint":null,)"
    R"("device_id":null,"credential_ref":null,"paired_at":null,"message":null})";
const std::string kDefaultServer = R"({"listen_address":"127.0.0.1","port":8080,"pending_requests":[],"paired_devices":[]})";

TEST(RemoteComputeStateDocument, StoredFilesReadOrAreReportedDamaged) {
    const std::string stored = fixture("remote_compute", "desktop_remote_compute.json");
    auto state = remote_compute_state_from_bytes(stored);
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(state->role, RemoteComputeRole::Client);
    EXPECT_EQ(state->client.status, RemoteClientStatus::Connected);
    EXPECT_EQ(state->client.message, "");  // an empty message stays empty, not null
    ASSERT_EQ(state->server.paired_devices.size(), 1u);
    EXPECT_EQ(state->server.paired_devices[0].device_name, "Desk \"PC\"");
    // The document's own indented form is written back byte for byte.
    EXPECT_EQ(json::to_text(*state, json::Style::Pretty), stored);

    const struct {
        const char* file;
        std::string result;  // the state written compactly, or the reader's error
    } rows[] = {
        {"empty.json", R"({"role":"local","client":)" + kDefaultClient + R"(,"server":)" + kDefaultServer + "}"},
        // Unknown keys at any level are skipped; the role may be a one-key object.
        {"older-writer.json",
         R"({"role":"server","client":)" + kDefaultClient +
             R"(,"server":{"listen_address":"127.0.0.1","port":9000,"pending_requests":[],)"
             R"("paired_devices":[{"id":"dev-2","device_name":"Desk","paired_at":"1690000000","last_seen":"today"}]}})"},
        {"port-out-of-range.json", "invalid value: integer `70000`, expected u16 at line 4 column 17"},
        {"null-devices.json", "invalid type: null, expected a sequence at line 4 column 26"},
        {"null-role.json", "expected value at line 2 column 11"},
    };
    for (const auto& row : rows) EXPECT_EQ(read_and_write(fixture("remote_compute", row.file)), row.result) << row.file;
}

TEST(RemoteComputeStateDocument, RoleAndStatusSpellings) {
    const struct {
        const char* text;
        const char* error;
    } rows[] = {
        {R"({"role":"Server"})", "unknown variant `Server`, expected one of `local`, `server`, `client` at line 1 column 16"},
        {R"({"role":{"client":null,"server":null}})", "expected value at line 1 column 22"},
        {R"({"role":{7:null}})", "invalid type: integer `7`, expected variant identifier at line 1 column 10"},
        {R"({"role":{"client":1}})", "invalid type: integer `1`, expected unit at line 1 column 19"},
        {R"({"client":{"status":"paired"}})",
         "unknown variant `paired`, expected one of `idle`, `pairing`, `connected`, `error` at line 1 column 28"},
        {R"({"client":{"port":-1}})", "invalid value: integer `-1`, expected u16 at line 1 column 20"},
        {R"({"client":{"host":null}})", "invalid type: null, expected a string at line 1 column 22"},
        {R"({"client":null})", "invalid type: null, expected struct RemoteClientState at line 1 column 14"},
        {R"({"server":{"pending_requests":[{"id":"r","device_name":"d","safety_code":"s"}]})",
         "missing field `requested_at` at line 1 column 77"},
        {R"({"role":"local","role":"client"})", "duplicate field `role` at line 1 column 22"},
    };
    for (const auto& row : rows) EXPECT_EQ(read_and_write(row.text), row.error) << row.text;
    EXPECT_EQ(read_and_write(R"({"role":{"client":null},"client":{"status":{"pairing":null},"port":65535}})"),
              R"({"role":"client","client":{"host":"","port":65535,"status":"pairing","safety_code":null,"request_id":null,)"
              R"("server_fingerprint":null,"device_id":null,"credential_ref":null,"paired_at":null,"message":null},)"
              R"("server":)" + kDefaultServer + "}");
}

TEST(RemoteServerStateResult, DefaultsAndCompactForm) {
    EXPECT_EQ(json::to_text(RemoteServerState{}), kDefaultServer);
    check_values<RemoteServerState>({
        {"{}", kDefaultServer},
        {R"({"paired_devices":[{"id":"d","device_name":"n","paired_at":"1"}]})",
         R"({"listen_address":"127.0.0.1","port":8080,"pending_requests":[],)"
         R"("paired_devices":[{"id":"d","device_name":"n","paired_at":"1","last_seen":null}]})"},
        {R"({"paired_devices":null})", "invalid type: null, expected a sequence"},
        {R"({"listen_address":null})", "invalid type: null, expected a string"},
        {R"({"port":8080.5})", "invalid type: floating point `8080.5`, expected u16"},
    });
}

}  // namespace
}  // namespace vestral::desktop
