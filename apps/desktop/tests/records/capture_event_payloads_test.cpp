#include "records/capture_event_payloads.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

HeldModifiers held(std::initializer_list<std::pair<Modifier, ModifierKeys>> keys) {
    HeldModifiers out{};
    for (const auto& [modifier, state] : keys) out[static_cast<std::size_t>(modifier)] = state;
    return out;
}

constexpr ModifierKeys kLeft{true, false, false};
constexpr ModifierKeys kRight{false, true, false};
constexpr ModifierKeys kBoth{true, true, false};
constexpr ModifierKeys kUnknown{false, false, true};

TEST(CaptureEventPayloads, SystemAudio) {
    EXPECT_EQ(json::to_text(CaptureStoppedPayload{std::string(kStoppedByUser)}), R"({"reason":"Stopped by user"})");
    EXPECT_EQ(json::to_text(CaptureErrorPayload{"no_default_render_endpoint", "No default render endpoint is available", ""}),
              R"({"code":"no_default_render_endpoint","message":"No default render endpoint is available","diagnostic":""})");
    EXPECT_EQ(json::to_text(CaptureDiagnosticPayload{"a \"b\""}), R"({"message":"a \"b\""})");
}

TEST(CaptureEventPayloads, ModifierNames) {
    struct Case {
        HeldModifiers keys;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {held({{Modifier::Control, kLeft}, {Modifier::Alt, kLeft}}), {"LControl", "LAlt"}},
        {held({{Modifier::Shift, kBoth}}), {"Shift"}},
        {held({{Modifier::Shift, kLeft}, {Modifier::Command, kRight}}), {"RCommand", "LShift"}},
        {held({{Modifier::Alt, kUnknown}}), {"Alt"}},
        {held({{Modifier::Control, {true, false, true}}}), {"Control"}},
        {held({}), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(held_modifier_names(c.keys), c.names);
}

TEST(CaptureEventPayloads, FunctionKeys) {
    for (const char* name : {"F1", "F5", "F07", "F+7", "F24", "F0024"}) EXPECT_TRUE(is_function_key_name(name)) << name;
    for (const char* name : {"F", "F0", "F25", "F-1", "Fx", "F+", "F++1", "f5", "Space", "F1a", "F99999999999999999999"}) {
        EXPECT_FALSE(is_function_key_name(name)) << name;
    }
}

TEST(CaptureEventPayloads, RecordingUpdates) {
    const HeldModifiers ctrl = held({{Modifier::Control, kLeft}});
    EXPECT_EQ(json::to_text(shortcut_record_progress(ctrl)), R"({"mods":["LControl"],"key":null,"done":false,"cancelled":false})");
    EXPECT_EQ(json::to_text(shortcut_record_completed(held({}), "F5")), R"({"mods":[],"key":"F5","done":true,"cancelled":false})");
    EXPECT_EQ(json::to_text(shortcut_record_modifier_only(ctrl)), R"({"mods":["LControl"],"key":null,"done":true,"cancelled":false})");
    EXPECT_EQ(json::to_text(shortcut_record_cancelled()), R"({"mods":[],"key":null,"done":false,"cancelled":true})");
}

}  // namespace
}  // namespace vestral::desktop
