/*
 * Pins the JSON spelling of the desktop enums, which other tests in the suite rely on when records
 * embed them. One test walks the codec tables to prove that values survive writing and reading;
 * the others spell out strings, since a round trip alone would still pass if a name changed on
 * both sides. An enum is read from a bare string or from an object whose single key is the name
 * and whose value is null, and it is written as the bare string. The one-key form is checked
 * through values, text and command arguments, because the errors differ between them.
 */
#include "records/desktop_enums.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

// Every member writes as its bare string and reads back as itself.
template <class E>
void check_members_round_trip() {
    for (const auto& variant : json::Codec<E>::variants) {
        const std::string written = json::to_text(variant.value);
        auto back = json::from_text<E>(written);
        // A failed assertion leaves just this helper, so the remaining enums in the calling test
        // are still checked.
        ASSERT_TRUE(back) << written;
        // The comparison is by value, not by name, so a table entry that is a second spelling of
        // the same value would pass too.
        EXPECT_EQ(*back, variant.value) << written;
        EXPECT_EQ(written.front(), '"');
    }
}

TEST(DesktopEnums, MembersRoundTrip) {
    check_members_round_trip<RemoteComputeRole>();
    check_members_round_trip<RemoteClientStatus>();
    check_members_round_trip<MaintenanceConsent>();
    check_members_round_trip<TimelineQuality>();
    check_members_round_trip<DictationAutoSendMode>();
    check_members_round_trip<ThemePreference>();
    check_members_round_trip<UiDensity>();
    check_members_round_trip<HistoryRetention>();
    check_members_round_trip<IdleUnload>();
    check_members_round_trip<VoiceIdEmbedder>();
    check_members_round_trip<VoiceIdSegmenter>();
}

TEST(DesktopEnums, ExactMemberStrings) {
    // Names match byte for byte: other letter cases and a leading space are refused, and the error
    // quotes the input unchanged.
    check_values<ThemePreference>({
        {R"("dark")", R"("dark")"},
        {R"("Dark")", "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
        {R"("DARK")", "unknown variant `DARK`, expected one of `light`, `dark`, `system`"},
        {R"(" dark")", "unknown variant ` dark`, expected one of `light`, `dark`, `system`"},
    });
    // The hyphen is part of the name here, while the segmenter below uses underscores. Neither
    // enum accepts the other separator.
    check_values<DictationAutoSendMode>({
        {R"("cmd-enter")", R"("cmd-enter")"},
        {R"("cmd_enter")", "unknown variant `cmd_enter`, expected one of `off`, `enter`, `cmd-enter`, `ctrl-enter`"},
    });
    // `never` is an accepted second spelling of `forever`. Reading `"never"` and writing it again
    // gives `"forever"`, so the spelling changes on the first rewrite. The error still lists both.
    check_values<HistoryRetention>({
        {R"("never")", R"("forever")"},
        {R"("forever")", R"("forever")"},
        {R"("always")",
         "unknown variant `always`, expected one of `off`, `last5`, `week`, `month`, `quarter`, `year`, `forever`, `never`"},
    });
    // With exactly two names the error joins them with "or"; with three or more it uses "one of".
    check_values<VoiceIdSegmenter>({{R"("segmentation-3-0")", "unknown variant `segmentation-3-0`, expected `auto` or `segmentation_3_0`"}});
    check_values<IdleUnload>({{R"("2 m")", "unknown variant `2 m`, expected one of `never`, `now`, `2m`, `10m`, `1h`"}});
    check_values<TimelineQuality>({{R"({"forced_aligned":null})", R"("forced_aligned")"}});
    check_values<MaintenanceConsent>({{"5", "invalid type: integer `5`, expected string or map"}});
}

TEST(DesktopEnums, OneKeyObjectForm) {
    // The object must have exactly one key, and that key's value must be null. An empty object and
    // one with two keys give the same error when read from a value, even though both keys are
    // valid names.
    check_values<RemoteComputeRole>({
        {R"({"server":null})", R"("server")"},
        {R"({"server":1})", "invalid type: integer `1`, expected unit"},
        {R"({"server":null,"local":null})", "invalid value: map, expected map with a single key"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"remote":null})", "unknown variant `remote`, expected one of `local`, `server`, `client`"},
        {"null", "invalid type: null, expected string or map"},
    });
    // Reading from text fails differently on two keys: the parser wants the object to close after
    // the first null, and stops at column 14, the end of that null, without reaching the
    // single-key check. Spaces around the parts make no difference.
    check_texts<RemoteComputeRole>({
        {R"( {"server" : null} )", R"("server")"},
        {R"({"server":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
        {R"({"server":null,"local":null})", "expected value at line 1 column 14"},
    });
    // A command argument takes the one-key form as well, and a wrong letter case gets the usual
    // reason behind the argument prefix.
    EXPECT_EQ(from_args<RemoteComputeRole>(R"({"role":{"server":null}})", "remote_compute_set_role", "role"), R"("server")");
    EXPECT_EQ(from_args<DictationAutoSendMode>(R"({"mode":"Enter"})", "dictation_auto_send", "mode"),
              "invalid args `mode` for command `dictation_auto_send`: unknown variant `Enter`, expected one of `off`, `enter`, "
              "`cmd-enter`, `ctrl-enter`");
}

TEST(DesktopEnums, WrittenOnlyMembers) {
    // Compared with literal strings in one direction only, so these rows are what catches a
    // renamed member.
    EXPECT_EQ(json::to_text(DictationInsertionMethod::AccessibilitySelectedText), R"("accessibility_selected_text")");
    EXPECT_EQ(json::to_text(DictationInsertionMethod::SyntheticTyping), R"("synthetic_typing")");
    EXPECT_EQ(json::to_text(DictationInsertionMethod::ClipboardPaste), R"("clipboard_paste")");
    EXPECT_EQ(json::to_text(HistoryEntryKind::Live), R"("live")");
    EXPECT_EQ(json::to_text(RecordingProvenance::UserInitiated), R"("user_initiated")");
    EXPECT_EQ(json::to_text(ShortcutKeyState::Released), R"("released")");
    // An empty optional is written as null, which is how a record keeps the key of an absent enum.
    EXPECT_EQ(json::to_text(std::optional<DictationInsertionMethod>{}), "null");
}

}  // namespace
}  // namespace vestral::desktop
