/*
 * Checks how the kernel selection state is read from documents of several schema versions and
 * written back. There are two levels: the document reader turns whatever it is given into a usable
 * state, falling back to defaults, while the text reader reports precise errors and keeps the
 * version it finds. Reading from a home directory uses the first level on the file
 * kernel-selection.json. Fixtures cover the documents, and inline strings cover the text rules.
 */
#include "records/kernel_selection.h"

#include <filesystem>

#include "record_test_support.h"
#include "test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

const std::filesystem::path kFixtures = std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "fixtures" / "kernel_selection";

// Goes from raw bytes to written text, so the comparison covers both the document reader and the
// writer.
std::string state_of(const std::string& fixture) {
    return json::to_text(kernel_shell_state_from_document(vestral::testing::read_bytes(kFixtures / fixture)));
}

TEST(KernelSelection, DocumentFixtures) {
    // This is also what a document preferring "cpu" with nothing else set would give, so the
    // result alone does not tell a fallback from a real choice.
    const std::string fallback = R"({"schema_version":5,"preferred":"cpu","consent":"unknown","prompted_backends":[]})";
    // Describes a document from which the backend alone is taken: the version is raised to 5 and
    // the other fields hold their defaults.
    auto with_preferred = [](std::string_view backend) {
        return R"({"schema_version":5,"preferred":")" + std::string(backend) + R"(","consent":"unknown","prompted_backends":[]})";
    };
    EXPECT_EQ(state_of("v5.json"), R"({"schema_version":5,"preferred":"vulkan","consent":"enabled","prompted_backends":["cuda","vulkan"]})");
    EXPECT_EQ(state_of("v1_preferred_cuda.json"), with_preferred("cuda"));
    EXPECT_EQ(state_of("v2_selected_hip.json"), with_preferred("hip"));  // the consent is not carried over
    EXPECT_EQ(state_of("v3_selected_vulkan.json"), with_preferred("vulkan"));
    // From here on the documents yield the complete fallback and no error. Nothing is kept from a
    // document that is refused.
    EXPECT_EQ(state_of("v3_preferred_blocks_selected.json"), fallback);
    EXPECT_EQ(state_of("v4_unknown_backend.json"), fallback);
    EXPECT_EQ(state_of("v5_bad_consent.json"), fallback);
    EXPECT_EQ(state_of("v6.json"), fallback);
    EXPECT_EQ(state_of("version_string.json"), fallback);
    EXPECT_EQ(state_of("version_float.json"), fallback);
    EXPECT_EQ(state_of("damaged.json"), fallback);

    vestral::testing::TempDir home;
    // The directory holds no selection file yet, and that counts as the default state rather than
    // a failure.
    EXPECT_EQ(json::to_text(read_kernel_shell_state(home.path())), fallback);
    // Without an overwrite option copy_file throws if the target exists, so this step also depends
    // on the read above not having created the file.
    std::filesystem::copy_file(kFixtures / "v3_selected_vulkan.json", home / "kernel-selection.json");
    EXPECT_EQ(json::to_text(read_kernel_shell_state(home.path())), with_preferred("vulkan"));
    // Reading never rewrites the document.
    EXPECT_EQ(vestral::testing::read_bytes(home / "kernel-selection.json"), vestral::testing::read_bytes(kFixtures / "v3_selected_vulkan.json"));
}

TEST(KernelSelection, TextReading) {
    // At this level version 1 stays 1, because raising it is the document reader's work. The
    // version is the one required field, so "[5]" is enough and "[]" is not. Repeated backends
    // collapse into one, but a repeated key is an error. Consent may be a plain name or an object
    // such as {"disabled":null}. Columns count from 1 and point at the last character read: in
    // {"preferred":"cuda"} the closing brace is the 20th character, where the missing version
    // becomes certain. A leading byte order mark is not skipped.
    check_texts<KernelShellState>({
        {R"({"schema_version":1})", R"({"schema_version":1,"preferred":"cpu","consent":"unknown","prompted_backends":[]})"},
        {R"({"schema_version":5,"prompted_backends":["cuda","cuda"]})",
         R"({"schema_version":5,"preferred":"cpu","consent":"unknown","prompted_backends":["cuda"]})"},
        {R"({"preferred":"cuda"})", "missing field `schema_version` at line 1 column 20"},
        {"[]", "invalid length 0, expected struct KernelShellState with 4 elements at line 1 column 2"},
        {"[5]", R"({"schema_version":5,"preferred":"cpu","consent":"unknown","prompted_backends":[]})"},
        {R"([5,"hip",{"disabled":null}])", R"({"schema_version":5,"preferred":"hip","consent":"disabled","prompted_backends":[]})"},
        {R"([5,"hip","enabled",[],1])", "trailing characters at line 1 column 23"},
        {R"({"schema_version":5,"preferred":null})", "invalid type: null, expected a string at line 1 column 36"},
        {R"({"schema_version":5,"prompted_backends":null})", "invalid type: null, expected a sequence at line 1 column 44"},
        {R"({"schema_version":5,"schema_version":5})", "duplicate field `schema_version` at line 1 column 36"},
        {R"({"schema_version":5,"consent":"maybe"})", "unknown variant `maybe`, expected one of `unknown`, `disabled`, `enabled` at line 1 column 37"},
        {R"({"schema_version":5,"other":[1,{"a":null}]})", R"({"schema_version":5,"preferred":"cpu","consent":"unknown","prompted_backends":[]})"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    });
    // The object form of consent must work for parsed values as well as for text; the two have
    // separate entry points.
    check_values<KernelShellState>({{R"({"schema_version":5,"consent":{"enabled":null}})",
                                     R"({"schema_version":5,"preferred":"cpu","consent":"enabled","prompted_backends":[]})"}});
    KernelShellState state;
    state.preferred = "cuda";
    // Given out of order on purpose: the text below lists cuda before vulkan, so the output does
    // not depend on the order of insertion.
    state.prompted_backends = {"vulkan", "cuda"};
    const std::string pretty = json::to_text(state, json::Style::Pretty);
    EXPECT_EQ(pretty,
              "{\n  \"schema_version\": 5,\n  \"preferred\": \"cuda\",\n  \"consent\": \"unknown\",\n  \"prompted_backends\": [\n"
              "    \"cuda\",\n    \"vulkan\"\n  ]\n}");
    // The assertion stops the test on failure, so the result is not dereferenced when it holds no
    // state.
    auto back = kernel_shell_state_from_bytes(pretty);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, state);
}

}  // namespace
}  // namespace vestral::desktop
