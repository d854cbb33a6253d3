/*
 * Checks the JSON text written for capture and shortcut events, and which names count as function
 * keys; key order and the spelling of absent values are part of what is compared.
 */
#include "records/capture_event_payloads.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

TEST(CaptureEventPayloads, SystemAudio) {
    EXPECT_EQ(json::to_text(CaptureStoppedPayload{std::string(kStoppedByUser)}), R"({"reason":"Stopped by user"})");
    EXPECT_EQ(json::to_text(CaptureErrorPayload{"no_default_render_endpoint", "No default render endpoint is available", ""}),
              R"({"code":"no_default_render_endpoint","message":"No default render endpoint is available","diagnostic":""})");
    EXPECT_EQ(json::to_text(CaptureDiagnosticPayload{"a \"b\""}), R"({"message":"a \"b\""})");
}

TEST(CaptureEventPayloads, FunctionKeys) {
    // What follows "F" is read as a number from 1 to 24, so leading zeros and a single plus sign
    // pass: "F07" and "F+7" both give 7. The capital "F" is required, nothing may follow the
    // digits, and a number too long to hold is rejected.
    for (const char* name : {"F1", "F5", "F07", "F+7", "F24", "F0024"}) EXPECT_TRUE(is_function_key_name(name)) << name;
    for (const char* name : {"F", "F0", "F25", "F-1", "Fx", "F+", "F++1", "f5", "Space", "F1a", "F99999999999999999999"}) {
        EXPECT_FALSE(is_function_key_name(name)) << name;
    }
}

TEST(CaptureEventPayloads, RecordingUpdates) {
    EXPECT_EQ(json::to_text(ShortcutRecordPayload{{"LControl"}, std::nullopt, false, false}),
              R"({"mods":["LControl"],"key":null,"done":false,"cancelled":false})");
    EXPECT_EQ(json::to_text(ShortcutRecordPayload{{}, "F5", true, false}), R"({"mods":[],"key":"F5","done":true,"cancelled":false})");
    EXPECT_EQ(json::to_text(ShortcutRecordPayload{{}, std::nullopt, false, true}), R"({"mods":[],"key":null,"done":false,"cancelled":true})");
}

}  // namespace
}  // namespace vestral::desktop
