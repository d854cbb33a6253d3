/*
 * Pins how the JSON records of a backend plugin run become typed views, and which record of a run
 * each reader settles on. The first two tests push texts through check_values, whose rows pair an
 * input with the record as written back or with the exact error. The later tests mostly build a
 * run with lines(), oldest value first, and hand it to the functions that pick a record from it.
 * Those scans pass over whatever a view refuses, so changing a required or defaulted field can
 * affect both halves.
 */
#include "records/backend_plugin_records.h"

#include <vector>

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

// Serves as input inside a status and as expected output. The repeated-key test cuts off its last
// character to append another key, so the text must end in the one closing brace.
const std::string kActivated =
    R"({"backend_id":"b","vendor":"cuda","host_abi_fingerprint":"h","artifact_fingerprint":"a","device_target":"sm_86"})";

TEST(BackendPluginRecords, Status) {
    const std::string none =
        R"({"schema_version":1,"host_mode":"plugin","host_abi":{"fingerprint":"h"},"activated":null,"boot_fallback":null})";
    const std::string fell_back = R"({"schema_version":1,"host_mode":"plugin","host_abi":{"fingerprint":"h"},"activated":null,)"
                                  R"("boot_fallback":{"backend_id":"vulkan-sim","reason":"sha256 mismatch"}})";
    // The array form must carry all five positions, although the object form may leave out the
    // last two, which are then written as null. A bad value is reported ahead of absent keys: the
    // row with only a schema_version of 4294967296, one past the largest u32, names that number
    // and not the missing "host_mode".
    check_values<BackendPluginHostStatus>({
        {R"({"schema_version":1,"host_mode":"plugin","host_abi":{"fingerprint":"h","version":3},"targets":{"x":[1]}})", none},
        {R"([1,"plugin",["h"],null,null])", none},
        {R"([1,"plugin",["h"]])", "invalid length 3, expected struct BackendPluginHostStatus with 5 elements"},
        {fell_back, fell_back},
        {R"({"schema_version":1,"host_mode":"plugin","host_abi":["h"],"boot_fallback":{"reason":"r"}})",
         "missing field `backend_id`"},
        {R"({"schema_version":1,"host_mode":"plugin","host_abi":null})", "invalid type: null, expected struct BackendHostAbiView"},
        {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"schema_version":"1"})", R"(invalid type: string "1", expected u32)"},
        {R"({"schema_version":1})", "missing field `host_mode`"},
        {R"({"schema_version":1,"host_mode":"p","host_abi":["h"],"activated":)" + kActivated + "}",
         R"({"schema_version":1,"host_mode":"p","host_abi":{"fingerprint":"h"},"activated":)" + kActivated +
             R"(,"boot_fallback":null})"},
    });
    check_values<BackendHostAbiView>({
        {R"({"version":3})", "missing field `fingerprint`"},
        {R"({"fingerprint":7})", "invalid type: integer `7`, expected a string"},
        {"[]", "invalid length 0, expected struct BackendHostAbiView with 1 element"},
    });
    check_values<ActivatedBackendView>({
        {R"({"backend_id":"b","vendor":"cuda","host_abi_fingerprint":"h","artifact_fingerprint":"a","device_target":"sm_86","driver_version":"1"})",
         kActivated},
        {R"(["b","cuda","h","a","sm_86","x"])", "invalid length 6, expected fewer elements in array"},
        {R"({"vendor":"cuda"})", "missing field `backend_id`"},
    });
}

TEST(BackendPluginRecords, InstalledDescriptionAndFailure) {
    const std::string bare = R"({"backend_id":"b1","vendor":"v1","artifact_fingerprint":"","host_abi_fingerprint":"","device_target":"",)"
                             R"("size_bytes":0,"protected_bytes":0})";
    // The defaults, empty strings and zero sizes, cover an absent key but not a null one. In the
    // array form they cover missing trailing values too: two values are enough, while one stops at
    // "vendor", position 1, and gives length 1.
    check_values<InstalledBackendView>({
        {R"({"backend_id":"b1","vendor":"v1","extra":[1,2]})", bare},
        {R"(["b1","v1"])", bare},
        {R"(["b1"])", "invalid length 1, expected struct InstalledBackendView with 7 elements"},
        {R"({"backend_id":"b1","vendor":"v1","size_bytes":null})", "invalid type: null, expected u64"},
        {R"({"backend_id":"b1","vendor":"v1","host_abi_fingerprint":null})", "invalid type: null, expected a string"},
    });
    const std::string description =
        R"({"vendor":"cuda","host_abi_fingerprint":"h","target_pack_count":2,"catalog_activated_pack_count":null,"size_bytes":10,)"
        R"("plugin_size_bytes":1,"vendor_size_bytes":9,"required_download_size_bytes":10,"required_plugin_download_size_bytes":1,)"
        R"("required_vendor_download_size_bytes":9})";
    // The length in the error is the position of the first missing value that has no default, not
    // the number of values given. Three values leave catalog_activated_pack_count at position 3 to
    // its default and stop at "size_bytes", position 4, hence "invalid length 4".
    check_values<BackendProviderDescriptionView>({
        {R"(["cuda","h",2])", "invalid length 4, expected struct BackendProviderDescriptionView with 10 elements"},
        {R"(["cuda","h",2,null,10,1,9,10,1,9])", description},
        {R"({"vendor":"cuda","host_abi_fingerprint":"h","target_pack_count":2.0})", "invalid type: floating point `2.0`, expected usize"},
        {R"({"vendor":"cuda","host_abi_fingerprint":"h","target_pack_count":2,"catalog_activated_pack_count":-1})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"vendor":"cuda","host_abi_fingerprint":"h","target_pack_count":2,"plugin_size_bytes":1})", "missing field `size_bytes`"},
    });
    // "code" may be absent and then reads as empty. In the array form "m" lands in position 3,
    // which is "code", and leaves "message" missing at position 4; dropping "m" as well gives the
    // same length, because "code" takes its default.
    check_values<BackendProviderFailureView>({
        {R"({"schema_version":1,"event":"failed","class":"io","message":"m"})",
         R"({"schema_version":1,"event":"failed","class":"io","code":"","message":"m"})"},
        {R"([1,"failed","io","m"])", "invalid length 4, expected struct BackendProviderFailureView with 5 elements"},
        {R"([1,"failed","io"])", "invalid length 4, expected struct BackendProviderFailureView with 5 elements"},
        {"{}", "missing field `schema_version`"},
        {R"({"schema_version":1,"event":"failed","class":"io"})", "missing field `message`"},
    });
}

// Builds a run from texts in the order given. The parse result is dereferenced directly, so the
// texts must be valid JSON.
std::vector<json::Value> lines(std::initializer_list<std::string_view> texts) {
    std::vector<json::Value> out;
    for (auto text : texts) out.push_back(*json::parse(text));
    return out;
}

TEST(BackendPluginRecords, ChoosingAmongARunsValues) {
    const std::string first = R"(["vulkan","h",1,null,1,1,1,1,1,1])";
    const std::string second = R"(["vulkan","h",2,null,2,2,2,2,2,2])";
    const std::string progress = R"({"event":"progress","percent":50})";
    // Folds success and error into one string. The two descriptions differ in their pack count, 1
    // or 2, which tells which one was picked.
    auto chosen = [](const std::vector<json::Value>& values) {
        auto d = select_provider_description(values);
        return d ? std::to_string(d->target_pack_count) : d.error();
    };
    EXPECT_EQ(chosen(lines({first, progress})), "1");
    EXPECT_EQ(chosen(lines({first, second, progress})), "2");
    EXPECT_EQ(chosen(lines({progress})), "backend plugin command returned no provider description");
    EXPECT_EQ(chosen({}), "backend plugin command returned no provider description");

    // Places the record under test after a start event. To count as a failure it needs schema
    // version 1, the event "failed", and a class, code and message that are not blank.
    auto failure = [](std::string_view last) { return plugin_failure_record(lines({R"({"event":"start"})", last})).has_value(); };
    EXPECT_TRUE(failure(R"({"schema_version":1,"event":"failed","class":"io","code":"E1","message":"disk full"})"));
    // The view itself would accept this record with an empty "code"; the failure lookup is
    // stricter and turns it down.
    EXPECT_FALSE(failure(R"({"schema_version":1,"event":"failed","class":"io","message":"disk full"})"));
    EXPECT_FALSE(failure(R"({"schema_version":1,"event":"failed","class":" ","code":"E1","message":"m"})"));
    EXPECT_FALSE(failure(R"({"schema_version":1,"event":"failed","class":"io","code":"E1","message":"\t\n"})"));
    EXPECT_FALSE(failure(R"({"schema_version":2,"event":"failed","class":"io","code":"E1","message":"m"})"));
    EXPECT_FALSE(failure(R"({"schema_version":1,"event":"done","class":"io","code":"E1","message":"m"})"));
    EXPECT_FALSE(plugin_failure_record({}).has_value());
}

// The scans walk from the last value back; the status and pack list read the last value only.
TEST(BackendPluginRecords, ReadersOfARun) {
    const std::string pack_a = R"({"backend_id":"vulkan","vendor":"vulkan","artifact_fingerprint":"a"})";
    const std::string pack_b = R"({"backend_id":"vulkan","vendor":"vulkan","artifact_fingerprint":"b","size_bytes":5})";
    const std::string progress = R"({"schema_version":1,"event":"verifying","bytes_done":1})";
    const std::string status = R"({"schema_version":1,"host_mode":"neutral_dynamic","host_abi":{"fingerprint":"f"}})";

    auto pack = installed_pack_from_records(lines({pack_a, pack_b, progress}));
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->artifact_fingerprint, "b");
    EXPECT_EQ(installed_pack_from_records(lines({pack_a}))->size_bytes, 0u);
    EXPECT_FALSE(installed_pack_from_records(lines({R"({"backend_id":"vulkan"})"})));

    EXPECT_EQ(activation_from_records(lines({kActivated, progress}))->device_target, "sm_86");
    EXPECT_EQ(activation_from_records(lines({progress})).error(), "backend plugin command returned no activation record");

    EXPECT_TRUE(find_uninstalled_record(lines({R"({"schema_version":1,"event":"uninstalled"})", progress})));
    EXPECT_FALSE(find_uninstalled_record(lines({R"({"schema_version":2,"event":"uninstalled"})"})));

    EXPECT_EQ(host_status_from_records(lines({progress, status}), status)->host_abi.fingerprint, "f");
    EXPECT_FALSE(host_status_from_records(lines({status}), status)->activated);
    // A good status earlier in the run does not help: the last value is the progress event, which
    // has a schema_version, so the first key found missing is "host_mode".
    EXPECT_EQ(host_status_from_records(lines({status, progress}), progress).error(),
              "backend plugin status was invalid: missing field `host_mode`");
    EXPECT_EQ(host_status_from_records({}, "").error(), "backend plugin status returned no JSON record");

    auto packs = [](const std::string& last) { return packs_from_records(lines({last})).size(); };
    EXPECT_EQ(packs("{\"packs\":[" + pack_a + "," + pack_b + "]}"), 2u);
    EXPECT_EQ(packs(R"({"packs":[]})"), 0u);
    EXPECT_EQ(packs(R"({"packs":{}})"), 0u);
    // One entry without a "vendor" empties the whole list; the good pack beside it is not returned
    // alone.
    EXPECT_EQ(packs("{\"packs\":[" + pack_a + R"(,{"backend_id":"cuda"}]})"), 0u);
}

// The host ABI view refuses a key given twice, in either form of the status; elsewhere in the
// status the later of a repeated key stands, as in the parsed value.
TEST(BackendPluginRecords, StatusWithAKeyGivenTwice) {
    const std::string head = R"("schema_version":1,"host_mode":"m",)";
    const std::string refused = "backend plugin status was invalid: duplicate field `fingerprint`";
    struct Case {
        std::string line;
        std::string outcome;  // the host mode, fingerprint and activated vendor, or the error
    };
    // Two equal fingerprints are still refused, as the rule is about the key and not its values.
    // When "host_abi" itself comes twice, the later one is judged, so a repeat inside the first
    // does not matter. In the last row a second "vendor" is added to kActivated, and "hip"
    // replaces "cuda".
    const Case cases[] = {
        {"{" + head + R"("host_abi":{"fingerprint":"a","fingerprint":"b"}})", refused},
        {R"([1,"m",{"fingerprint":"a","fingerprint":"b"},null,null])", refused},
        {"{" + head + R"("host_abi":{"fingerprint":"a","fingerprint":"a"}})", refused},
        {"{" + head + R"("host_abi":{"fingerprint":"a"},"host_abi":{"fingerprint":"b"}})", "m b"},
        {"{" + head + R"("host_abi":{"fingerprint":"a","fingerprint":"b"},"host_abi":{"fingerprint":"c"}})", "m c"},
        {"{" + head + R"("host_abi":{"fingerprint":"a","v":1,"v":2}})", "m a"},
        {R"({"host_mode":"x",)" + head + R"("host_abi":["a"]})", "m a"},
        {"{" + head + R"("host_abi":{"fingerprint":"a"},"activated":)" + kActivated.substr(0, kActivated.size() - 1) +
             R"(,"vendor":"hip"}})",
         "m a hip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The parsed value holds one entry per key, so a repeat can be seen only in the text
        // passed beside it. Both arguments must describe the same last record.
        auto status = host_status_from_records(lines({c.line}), c.line);
        std::string outcome = status ? status->host_mode + " " + status->host_abi.fingerprint : status.error();
        if (status && status->activated) outcome += " " + status->activated->vendor;
        EXPECT_EQ(outcome, c.outcome);
    }
}

}  // namespace
}  // namespace vestral::desktop
