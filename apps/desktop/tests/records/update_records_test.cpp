/*
 * Reads the three extension keys out of a release manifest and skips the manifest's other keys;
 * absent keys are written back as null.
 */
#include "records/update_records.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

TEST(ReleaseManifestNotes, ExtensionKeysOptionalOthersSkipped) {
    const std::string none = R"({"notes_zh":null,"notes_en":null,"core_version":null})";
    // A repeated key is refused as soon as its name is read: column 26 is the closing quote of the
    // second name, before its value.
    check_texts<ManifestNotesExtension>({
        {R"({"version":"1.2.0","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":{"linux-x86_64":{"url":"u"}}})",
         none},
        {R"({"notes_zh":"更新","notes_en":null,"core_version":"0.9.1","platforms":{}})",
         R"({"notes_zh":"更新","notes_en":null,"core_version":"0.9.1"})"},
        {R"({"notes_en":["x"]})", "invalid type: sequence, expected a string at line 1 column 12"},
        {R"({"notes_en":"a","notes_en":"b"})", "duplicate field `notes_en` at line 1 column 26"},
    });
    EXPECT_EQ(manifest_notes_extension_from_bytes(R"({"core_version":"1"})").value().core_version, "1");
}

}  // namespace
}  // namespace vestral::desktop
