/*
 * Pins the JSON of the dictation results sent out and of the option arguments taken in. The result
 * test builds records in code and compares their full text, so key names, key order and nulls are
 * all fixed. The option test reads two optional enums through `from_args` as arguments of one
 * command, including the errors it would give. Both use tables whose strings are computed while
 * the table is built and compared in a loop afterwards.
 */
#include "records/dictation_records.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

TEST(DictationResults, WriteEveryKeyInOrder) {
    // `written` owns its string because it is produced at run time, while `expected` can be a
    // view, as string literals live for the whole program.
    const struct {
        std::string written;
        std::string_view expected;
    } rows[] = {
        // A failed insertion names no method: the key stays, with null.
        {json::to_text(DictationInsertResult{DictationInsertStatus::Failed, std::nullopt, false, false, false, 2,
                                             "Insertion failed.", std::nullopt}),
         R"({"status":"failed","method":null,"inserted":false,"pasteDispatched":false,"accessibilityTrusted":false,)"
         R"("textBytes":2,"message":"Insertion failed.","diagnostic":null})"},
        {json::to_text(DictationInsertResult{DictationInsertStatus::PasteDispatched,
                                             DictationInsertionMethod::AccessibilitySelectedText, false, true, true,
                                             18446744073709551615u, "ok", "d"}),
         R"({"status":"paste_dispatched","method":"accessibility_selected_text","inserted":false,"pasteDispatched":true,)"
         R"("accessibilityTrusted":true,"textBytes":18446744073709551615,"message":"ok","diagnostic":"d"})"},
        {json::to_text(DictationAutoSendResult{false, "Auto-send is off."}),
         R"({"applied":false,"message":"Auto-send is off."})"},
        {json::to_text(DictationLiveInsertResult{true}), R"({"applied":true})"},
        {json::to_text(DictationShortcutStatusView{true, false, std::nullopt, "vestral://dictation/shortcut", "m"}),
         R"({"supported":true,"registered":false,"shortcut":null,"eventName":"vestral://dictation/shortcut","message":"m"})"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.written, row.expected);

    // Goes through the status names as text, which covers those that the rows above do not build.
    // The rest of the record is the same each time, so a failure points at the status.
    const char* statuses[] = {"inserted", "paste_dispatched", "skipped", "accessibility_required", "unsupported", "failed"};
    for (const char* status : statuses) {
        check_round_trip<DictationInsertResult>(
            std::string(R"({"status":")") + status +
            R"(","method":"clipboard_paste","inserted":true,"pasteDispatched":false,"accessibilityTrusted":false,)"
            R"("textBytes":0,"message":"","diagnostic":null})");
    }
    // Complements the row with a null shortcut: here a value is present and has to survive reading
    // and writing.
    check_round_trip<DictationShortcutStatusView>(
        R"({"supported":true,"registered":true,"shortcut":"LControl+LCommand","eventName":"e","message":""})");
}

TEST(DictationOptionArguments, ExactSpellingsFromStringOrOneKeyObject) {
    using Paste = std::optional<DictationPasteMode>;
    using Clipboard = std::optional<DictationClipboardMode>;
    // Put before the reader's reason in each failing `paste` row. The `clipboard` row spells its
    // prefix out, since the argument name is part of it.
    const std::string paste_prefix = "invalid args `paste` for command `dictation_insert_text`: ";
    // The inner null in `{"clipboard":null}` belongs to the one-key enum form and selects that
    // member, unlike a null for the whole argument, which means no choice. An empty object is not
    // taken as no choice either: it fails the single-key rule, as does an object with two valid
    // names. Spelling is exact, so `Clipboard` and `Copy` are refused.
    const struct {
        std::string got;
        std::string expected;
    } rows[] = {
        {from_args<Paste>(R"({"paste":"clipboard"})", "dictation_insert_text", "paste"), R"("clipboard")"},
        {from_args<Paste>(R"({"paste":{"clipboard":null}})", "dictation_insert_text", "paste"), R"("clipboard")"},
        {from_args<Paste>(R"({"paste":null})", "dictation_insert_text", "paste"), "null"},
        {from_args<Paste>(R"({"text":"x"})", "dictation_insert_text", "paste"), "null"},
        {from_args<Paste>(R"({"paste":"Clipboard"})", "dictation_insert_text", "paste"),
         paste_prefix + "unknown variant `Clipboard`, expected one of `direct`, `clipboard`, `none`"},
        {from_args<Paste>(R"({"paste":{"clipboard":1}})", "dictation_insert_text", "paste"),
         paste_prefix + "invalid type: integer `1`, expected unit"},
        {from_args<Paste>(R"({"paste":{}})", "dictation_insert_text", "paste"),
         paste_prefix + "invalid value: map, expected map with a single key"},
        {from_args<Paste>(R"({"paste":{"direct":null,"none":null}})", "dictation_insert_text", "paste"),
         paste_prefix + "invalid value: map, expected map with a single key"},
        {from_args<Paste>(R"({"paste":2})", "dictation_insert_text", "paste"),
         paste_prefix + "invalid type: integer `2`, expected string or map"},
        {from_args<Clipboard>(R"({"clipboard":"copy"})", "dictation_insert_text", "clipboard"), R"("copy")"},
        {from_args<Clipboard>(R"({"clipboard":"Copy"})", "dictation_insert_text", "clipboard"),
         "invalid args `clipboard` for command `dictation_insert_text`: unknown variant `Copy`, expected `ignore` or `copy`"},
    };
    // The loop runs after all rows are built, and a mismatch does not stop it, so one run shows
    // each row that differs.
    for (const auto& row : rows) EXPECT_EQ(row.got, row.expected);
}

}  // namespace
}  // namespace vestral::desktop
