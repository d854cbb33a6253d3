/*
 * Pins both directions of the daemon's JSON: replies read from bytes, and command results written
 * out and read back. Errors from text carry a line and column, so the expected messages depend on
 * the exact characters of the inputs. Several inputs are made from a shared text by removing or
 * replacing a part, and some columns are computed from the result. A separate test checks when a
 * health reply identifies the started instance.
 */
#include "records/daemon_records.h"

#include <limits>

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

// A depth of 2 gives "[[]]". Depth 0 would give an empty text, which is not a JSON value.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Holds everything but "source", which a reply may leave out. kPackWritten below is the same pack
// with that key as null, so the two texts must be changed together.
const std::string kPackWithoutSource =
    R"({"model_id":"wb","display_name":"Whisper Base","quant":"q8_0","suffix":"q8","pull":"wb:q8_0",)"
    R"("filename":"wb.vstr","path":"/models/wb.vstr","url":"https://example.invalid/wb.vstr","hf_revision":"main",)"
    R"("sha256":"00ff","size_bytes":1024,"installed_at_unix_seconds":1700000000})";
const std::string kPackWritten =
    R"({"model_id":"wb","display_name":"Whisper Base","quant":"q8_0","suffix":"q8","pull":"wb:q8_0",)"
    R"("filename":"wb.vstr","path":"/models/wb.vstr","url":"https://example.invalid/wb.vstr","hf_revision":"main",)"
    R"("sha256":"00ff","size_bytes":1024,"installed_at_unix_seconds":1700000000,"source":null})";

// Removes the first occurrence of the part. The part must be present: erasing at the not-found
// position throws std::out_of_range.
std::string without(std::string text, std::string_view part) {
    text.erase(text.find(part), part.size());
    return text;
}

TEST(HealthProbeReply, TokenOptionalPidRequired) {
    // Columns count from 1 and mark the last character read. In the row with pid -1 the number
    // fills columns 22 and 23, so the error names 23; a repeated key is reported at the end of the
    // second key, before its value is read. The array form needs all three positions, so an absent
    // token must be given as null, and a fourth value is reported as trailing characters.
    check_texts<HealthProbe>({
        {R"({"status":"ok","pid":42})", R"({"status":"ok","pid":42,"instance_token":null})"},
        {R"({"status":"ok","pid":42,"instance_token":null})", R"({"status":"ok","pid":42,"instance_token":null})"},
        {" {\"instance_token\":\"t1\",\"extra\":[1,{\"a\":[]}],\"pid\":4294967295,\"status\":\"ok\"}\n",
         R"({"status":"ok","pid":4294967295,"instance_token":"t1"})"},
        {R"(["ok",7,null])", R"({"status":"ok","pid":7,"instance_token":null})"},
        // An unknown key is skipped however deep its value nests.
        {R"({"status":"ok","pid":1,"extra":)" + nested_arrays(300) + "}", R"({"status":"ok","pid":1,"instance_token":null})"},
        {R"({"status":"ok"})", "missing field `pid` at line 1 column 15"},
        {R"({"status":"ok","pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        {R"({"status":"ok","pid":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        {R"({"status":"ok","pid":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 24"},
        {R"({"status":"ok","pid":1,"pid":2})", "duplicate field `pid` at line 1 column 28"},
        {R"({"status":null,"pid":1})", "invalid type: null, expected a string at line 1 column 14"},
        {R"(["ok",7])", "invalid length 2, expected struct HealthProbe with 3 elements at line 1 column 8"},
        {R"(["ok",7,null,1])", "trailing characters at line 1 column 14"},
        {R"("ok")", "invalid type: string \"ok\", expected struct HealthProbe at line 1 column 4"},
        {R"({"status":"ok","pid":1} x)", "trailing characters at line 1 column 25"},
        {"", "EOF while parsing a value at line 1 column 0"},
    });
    EXPECT_EQ(health_probe_from_bytes(R"({"pid":3,"status":"ok"})").value(), (HealthProbe{"ok", 3, std::nullopt}));
}

// Only the kernel this supervisor started, by its pid and its whole instance token, is its own.
TEST(HealthProbeReply, OnlyTheStartedInstanceAnswersAsIt) {
    // One repeated letter makes the shorter row a prefix of the real token and the longer row an
    // extension of it, so a comparison that stopped at the shorter length would wrongly accept
    // both.
    const std::string token(64, 'a');
    const struct {
        HealthProbe health;
        bool own;
    } rows[] = {
        {{"ok", 42, token}, true},
        {{"starting", 42, token}, false},
        {{"ok", 43, token}, false},
        {{"ok", 42, std::nullopt}, false},
        {{"ok", 42, std::string()}, false},
        {{"ok", 42, token.substr(1)}, false},
        {{"ok", 42, token + "a"}, false},
        {{"ok", 42, std::string(63, 'a') + "b"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(json::to_text(row.health));
        // The pid and token must both match and the status must be "ok", so the right instance
        // does not answer while its status is still "starting".
        EXPECT_EQ(answers_as_instance(row.health, 42, token), row.own);
    }
}

TEST(DefaultModelReply, EveryKeyOptionalAndPackKeptAsValue) {
    // The sequence "null}" occurs once here, at the end, because the other nulls are followed by a
    // comma. Removing it leaves the text open right after the "pack" key, ready for a row to
    // append its own value and brace. The text before the nested arrays takes 8 characters, so the
    // 127th bracket, where the nesting limit is hit, stands at column 8 + 127 = 135.
    const std::string none =
        R"({"default_model_status":null,"default_model":null,"default_pull":null,"activation":null,)"
        R"("activation_outcome":null,"pack":null})";
    // The top-level object is the first open level: 126 arrays inside it still read, 127 do not.
    check_texts<DaemonDefaultModelWire>({
        {"{}", none},
        {R"({"pack":5})", without(none, "null}") + "5}"},
        {R"({"default_model_status":"installed","default_model":"m","default_pull":"m:q8","activation":"a",)"
         R"("activation_outcome":"rolled_back","pack":{"x":[1]},"other":true})",
         R"({"default_model_status":"installed","default_model":"m","default_pull":"m:q8","activation":"a",)"
         R"("activation_outcome":"rolled_back","pack":{"x":[1]}})"},
        {R"({"pack":)" + nested_arrays(126) + "}", without(none, "null}") + nested_arrays(126) + "}"},
        {R"({"pack":)" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 135"},
        {R"({"default_model_status":7})", "invalid type: integer `7`, expected a string at line 1 column 25"},
        {"[]", "invalid length 0, expected struct DaemonDefaultModelWire with 6 elements at line 1 column 2"},
    });
    // The pack is not checked against the pack record here, so a bare 5 is kept as it came; the
    // commit reply below reads it into a full pack.
    EXPECT_EQ(default_model_wire_from_bytes(R"({"pack":5})").value().pack, json::Value(5));
}

TEST(DefaultModelCommitReply, PackOptionalButComplete) {
    const std::string with_pack = R"({"pack":)" + kPackWithoutSource + "}";
    // The removed part takes its comma along so the rest stays valid JSON. The missing key is
    // noticed at the brace that closes the pack, one before the end of the text, which is why the
    // expected column is the size less 1.
    const std::string without_url = without(with_pack, R"("url":"https://example.invalid/wb.vstr",)");
    std::string negative_size = with_pack;
    // Swaps the size 1024 for -1. If the minus sign has 0-based index i, the digit stands at
    // 1-based column i + 2, which is the column expected below.
    negative_size.replace(negative_size.find("1024"), 4, "-1");
    check_texts<DaemonDefaultModelCommit>({
        {"{}", R"({"pack":null})"},
        {R"({"pack":null})", R"({"pack":null})"},
        {with_pack, R"({"pack":)" + kPackWritten + "}"},
        {R"({"pack":["wb","Whisper Base","q8_0","q8","wb:q8_0","wb.vstr","/models/wb.vstr",)"
         R"("https://example.invalid/wb.vstr","main","00ff",1024,1700000000,"catalog"]})",
         R"({"pack":)" + without(kPackWritten, "null}") + R"("catalog"}})"},
        {without_url, "missing field `url` at line 1 column " + std::to_string(without_url.size() - 1)},
        {negative_size,
         "invalid value: integer `-1`, expected u64 at line 1 column " + std::to_string(negative_size.find("-1") + 2)},
        // The array form may leave out only the last value, "source".
        {R"({"pack":["a","b","c","d","e","f","g","h","i","j",1]})",
         "invalid length 11, expected struct InstalledPack with 13 elements at line 1 column 51"},
        {"[]", "invalid length 0, expected struct DaemonDefaultModelCommit with 1 element at line 1 column 2"},
    });
    check_round_trip<DaemonDefaultModelCommit>(with_pack);
    EXPECT_EQ(default_model_commit_from_bytes("{}").value(), DaemonDefaultModelCommit{});
}

TEST(DaemonCommandResults, WriteEveryKeyInOrder) {
    HardwareProfileView profile{"AMD Ryzen 7",
                                "32 GB system memory",
                                12.0,
                                std::nullopt,
                                {{"auto", "Automatic", "Best device", "auto", "auto", "cpu", std::nullopt},
                                 {"cpu", "CPU", "Processor", "cpu", "cpu", "cpu", "32 GB"}},
                                "cpu"};
    HardwareProfileView unknown_budget = profile;
    // JSON has no NaN, so an unknown budget is expected as null.
    unknown_budget.fit_gb = std::numeric_limits<double>::quiet_NaN();
    // This is 32 times 2 to the power 30, too large for 32 bits.
    unknown_budget.total_memory_bytes = 34359738368u;
    unknown_budget.compute_devices.clear();
    // The rows fix the key order, the camelCase names and the nulls for absent values. The largest
    // u64 must come out digit for digit, which a detour through a double would not keep. The two
    // enums are spelled differently: "not_installed" takes an underscore and "rolled-back" a
    // hyphen.
    const struct {
        std::string written;
        std::string_view expected;
    } rows[] = {
        {json::to_text(DaemonStatusView{}),
         R"({"running":false,"url":null,"token":null,"pid":null,"backend":null,"modelPackPath":null,)"
         R"("binaryPath":null,"lastError":null})"},
        {json::to_text(DaemonStatusView{true, "http://127.0.0.1:5000", "tok", 4242, "cpu", "/m/a.vstr", "/opt/vestral",
                                        std::nullopt}),
         R"({"running":true,"url":"http://127.0.0.1:5000","token":"tok","pid":4242,"backend":"cpu",)"
         R"("modelPackPath":"/m/a.vstr","binaryPath":"/opt/vestral","lastError":null})"},
        {json::to_text(DaemonEndpointView{"http://127.0.0.1:5000", "tok", 4294967295u}),
         R"({"url":"http://127.0.0.1:5000","token":"tok","pid":4294967295})"},
        {json::to_text(DaemonCrashSignalView{18446744073709551615u, true}),
         R"({"lastCrashEpochMs":18446744073709551615,"cpuForcedDegraded":true})"},
        {json::to_text(DaemonDefaultModelView{DefaultModelStatus::NotInstalled, std::nullopt, std::nullopt,
                                              DefaultModelActivation::RolledBack}),
         R"({"status":"not_installed","modelId":null,"pull":null,"activation":"rolled-back"})"},
        {json::to_text(DaemonDefaultModelView{DefaultModelStatus::Installed, "m", "m:q8", DefaultModelActivation::Committed}),
         R"({"status":"installed","modelId":"m","pull":"m:q8","activation":"committed"})"},
        {json::to_text(ModelsDirMigrationResult{"/old", "/new", 3}),
         R"({"previousPath":"/old","newPath":"/new","migratedFiles":3})"},
        {json::to_text(profile),
         R"({"name":"AMD Ryzen 7","memory":"32 GB system memory","fitGb":12.0,"totalMemoryBytes":null,"computeDevices":[)"
         R"({"id":"auto","name":"Automatic","meta":"Best device","kind":"auto","target":"auto","effectiveTarget":"cpu","memory":null},)"
         R"({"id":"cpu","name":"CPU","meta":"Processor","kind":"cpu","target":"cpu","effectiveTarget":"cpu","memory":"32 GB"}],)"
         R"("defaultExecutionTarget":"cpu"})"},
        {json::to_text(unknown_budget),
         R"({"name":"AMD Ryzen 7","memory":"32 GB system memory","fitGb":null,"totalMemoryBytes":34359738368,)"
         R"("computeDevices":[],"defaultExecutionTarget":"cpu"})"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.written, row.expected);
}

TEST(DaemonCommandResults, ReadBackAsWritten) {
    check_round_trip<DaemonStatusView>(
        R"({"running":true,"url":"u","token":"t","pid":7,"backend":null,"modelPackPath":null,"binaryPath":"/v","lastError":"x"})");
    check_round_trip<DaemonDefaultModelView>(R"({"status":"unset","modelId":null,"pull":"p","activation":"fallback"})");
    check_round_trip<DaemonEndpointView>(R"({"url":"u","token":"t","pid":0})");
    // The hyphenated spelling is the one read back, so "rolled_back" is refused at column 44, its
    // closing quote. DaemonDefaultModelWire accepts the same word in "activation_outcome" because
    // it is held as plain text there.
    check_texts<DaemonDefaultModelView>({
        {R"({"status":"unset","activation":"rolled_back"})",
         "unknown variant `rolled_back`, expected one of `committed`, `rolled-back`, `fallback`, `unavailable` "
         "at line 1 column 44"},
    });
}

}  // namespace
}  // namespace vestral::desktop
