#include <gtest/gtest.h>

#include <set>

#include "dispatch/command_table.h"
#include "invoke_harness.h"
#include "json/writer.h"

namespace vestral::testing {
namespace {

// What the overlays' pages call: their window commands, the log lines of every page (errors,
// stages), the locale mirror and the tray refresh. Everything else, private data first, answers
// the main window only.
const std::set<std::string_view> kOverlayCommands = {
    "desktop_log", "log_ui_error", "desktop_log_stage", "desktop_local_settings_set", "desktop_tray_sync",
    "desktop_overlay_material_active",
    "live_overlay_resize", "live_overlay_begin_drag", "live_overlay_refresh_chrome",
};

TEST(WindowAccess, EveryMainOnlyRowRefusesTheOverlaysAndCallsWithoutAWindow) {
    InvokeHarness h;
    std::size_t main_only = 0;
    for (const dispatch::CommandRow& row : dispatch::command_rows()) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(row.windows == dispatch::Windows::Any, kOverlayCommands.contains(row.name));
        if (row.windows == dispatch::Windows::MainByHandler) {
            // The platform services, the text providers, the system text history and typing into other applications
            // refuse other windows themselves, with their own error.
            EXPECT_TRUE(row.name.starts_with("apple_") || row.name.starts_with("text_provider_") || row.name.starts_with("system_text_history_") ||
                        row.name.starts_with("derived_text_") ||
                        row.name == "history_delete_orchestrated" || row.name.starts_with("dictation_"));
            Outcome out = h.call(h.make(std::string(row.name), json::Value(json::Value::Object{}), "live-overlay"));
            ASSERT_TRUE(out.answer);
            EXPECT_FALSE(out.answer->ok);
            continue;
        }
        if (row.windows == dispatch::Windows::Any) continue;
        ++main_only;
        for (std::optional<std::string> window : {std::optional<std::string>("live-overlay"),
                                                  std::optional<std::string>("dictation-overlay"), std::optional<std::string>()}) {
            Outcome out = h.call(h.make(std::string(row.name), json::Value(json::Value::Object{}), window));
            ASSERT_TRUE(out.taken);
            ASSERT_TRUE(out.answer);
            EXPECT_FALSE(out.answer->ok);
            EXPECT_EQ(out.answer->json, json::write(json::Value(window ? "Command " + std::string(row.name) + " not allowed by ACL"
                                                                       : std::string(dispatch::kNotAWindowText))));
        }
    }
    // The private-data commands an overlay once reached are among them.
    for (const char* name : {"daemon_set_models_dir", "desktop_set_launch_at_login", "daemon_status", "transcribe_file_local",
                             "daemon_set_hf_token"}) {
        const dispatch::CommandRow* row = dispatch::find_command(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->windows, dispatch::Windows::Main) << name;
    }
    EXPECT_GT(main_only, 0u);
}

TEST(WindowAccess, OverlaysMirrorTheLocaleButNoOtherLocalSetting) {
    InvokeHarness h;
    Outcome other = h.call("desktop_local_settings_set", R"({"key":"vestral.speechEngine","value":"x"})", "live-overlay");
    ASSERT_TRUE(other.answer);
    EXPECT_FALSE(other.answer->ok);
    EXPECT_EQ(other.answer->json,
              json::write(json::Value(std::string("Command desktop_local_settings_set not allowed by ACL for key vestral.speechEngine"))));
}

}  // namespace
}  // namespace vestral::testing
