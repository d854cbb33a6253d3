/*
 * Binds each command name to the handler that runs it and the windows that may call it, and finds
 * a row by name. The wrappers ahead of the table fit service functions to the parameter kinds; a
 * handler takes its parameters in the order its row lists them, so a wrapper's signature and its
 * row must change together. Rows choose between answering on the calling thread, running as a task
 * and waiting in the shared typing line. Compile-time checks hold the table to the list of command
 * names and kinds, and a copy sorted at compile time serves the lookup.
 */
#include "dispatch/command_table.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "capture/microphone_capture.h"
#include "capture/recordings.h"
#include "capture/system_audio_capture.h"
#include "catalog_sync/catalog_commands.h"
#include "common/running_program.h"
#include "desktop_log/log_commands.h"
#include "desktop_shell/close_behavior.h"
#include "desktop_shell/gpu_adapters.h"
#include "desktop_shell/gpu_diagnostics.h"
#include "desktop_shell/hardware_profile.h"
#include "desktop_shell/launch_at_login.h"
#include "desktop_shell/local_settings.h"
#include "desktop_shell/main_window.h"
#include "desktop_shell/onboarding.h"
#include "desktop_shell/system_menu.h"
#include "desktop_shell/window_chrome.h"
#include "dispatch/command_names.h"
#include "dispatch/dispatcher.h"
#include "dispatch/deep_link_buffer.h"
#include "derived_text/derived_text_commands.h"
#include "dispatch/inline_commands.h"
#include "dispatch/media_commands.h"
#include "dictation/dictation_commands.h"
#include "dictation/global_shortcut.h"
#include "dictation/overlay_commands.h"
#include "backend_manager/kernel_commands.h"
#include "backend_plugin_host/plugin_host.h"
#include "engine_activity/engine_activity.h"
#include "history_delete/orchestrated_delete.h"
#include "local_transcribe/local_transcription.h"
#include "local_transcribe/source_audio_requests.h"
#include "media_grants/media_grant_registry.h"
#include "media_grants/media_host.h"
#include "media_grants/picked_folders.h"
#include "platform/window_menu.h"
#include "platform_services/apple_services.h"
#include "records/dictation_status_results.h"
#include "remote_compute/remote_compute_commands.h"
#include "remote_compute/remote_history.h"
#include "remote_server/operator_commands.h"
#include "sidecar/server_mode.h"
#include "sidecar/daemon_commands.h"
#include "sidecar/default_model.h"
#include "sidecar/download_settings.h"
#include "sidecar/launch_plan.h"
#include "sidecar/models_dir_migration.h"
#include "system_text_history/history_commands.h"
#include "text_providers/text_provider_commands.h"
#include "tray_menu/tray_controller.h"
#include "updater/update_commands.h"

namespace vestral::dispatch {

namespace {

using desktop::App;
using desktop::DownloadAccelState;
using OptString = std::optional<std::string>;
using sidecar::DaemonSupervisor;
using Supervisor = StateParam<DaemonSupervisor, "supervisor">;
// Facilities the application handle ("app") carries.
using Host = StateParam<sidecar::SidecarHost, "app">;
using Tray = StateParam<tray_menu::TrayController, "app">;
using LoginItem = StateParam<platform::LaunchAtLogin, "app">;
using Updater = StateParam<desktop::UpdaterSettings, "app">;
using Accel = StateParam<DownloadAccelState, "app">;
using StagedUpdate = StateParam<desktop::StagedUpdateState, "app">;
using Catalog = StateParam<catalog_sync::DesktopCatalog, "app">;
using KernelManager = StateParam<backend_manager::KernelManagerState, "manager">;
using KernelState = StateParam<backend_manager::KernelManagerState, "kernelState">;
// A pack download answers to the user's cancels sent after it was called, even while it still
// waits to start, and to none sent before.
template <auto Fn, class... Ps>
constexpr Handler spawn_download = spawn_noting<&backend_plugin_host::plugin_cancel_mark, Fn, Ps...>;

// The commands that act on a folder the page names take it from the calling window's picks.
using Picks = StateParam<media_grants::PickedFolders, "app">;

// `mark` comes first because `spawn_noting` passes the noted value ahead of the parameters. The
// rest follows the row: host, backend, path, enable, manager, supervisor, activity, picks, window.
// A parameter added here needs its entry at the same place in the row.
backend_manager::Managed<backend_manager::KernelStatus> kernel_import(
    backend_manager::PluginCancelMark mark, sidecar::SidecarHost& host, std::string backend, std::string path, bool enable,
    backend_manager::KernelManagerState& manager, DaemonSupervisor& supervisor, engine_activity::EngineActivityRegistry& activity,
    media_grants::PickedFolders& picked, CallingWindow&& window) {
    // Both strings are this wrapper's own, moved out of the taken arguments, and nothing reads
    // them after this call, so they are moved on. The window is needed for its label alone, which
    // says whose picks the path is to be looked for in.
    return backend_manager::kernel_import(mark, host, std::move(backend), std::move(path), enable, manager, supervisor, activity,
                                          picked, window.label);
}

// The row takes `newDir` before the picks and the window, and the service wants it last, so the
// wrapper reorders them. The order in the row decides which error a bad call gets: without
// `newDir` it is the argument error, and the picks and the window are not tried.
std::expected<desktop::ModelsDirMigrationResult, std::string> daemon_set_models_dir(sidecar::SidecarHost& host,
                                                                                   const std::string& new_dir,
                                                                                   media_grants::PickedFolders& picked,
                                                                                   CallingWindow&& window) {
    return sidecar::daemon_set_models_dir(host, picked, window.label, new_dir);
}

// Success carries no value, so the page receives null; a failure rejects the invoke with the
// message as a JSON string. The same holds for the other wrappers here that return
// `std::expected<void, std::string>`.
std::expected<void, std::string> desktop_hide_main_window(App& app) { return commands::desktop_hide_main_window(app.shell()); }

std::expected<void, std::string> desktop_window_show_system_menu(App& app, CallingWindow&& window) {
    platform::WindowMenu* menus = app.shell().window_menu();
    // The shell gives a null pointer when it has no window menu. The command takes a reference, so
    // the null has to become an error text before the pointer is followed.
    if (menus == nullptr) return std::unexpected(std::string(platform::kNoWindowMenu));
    return commands::desktop_window_show_system_menu(*menus, window.label);
}

// Runs as a task, and its states are looked up when that task starts. The settings and the
// download state can only be read here; `staged` can be changed, and it is the same object that
// `desktop_relaunch_for_update` is given, so whatever this command leaves in it is what the
// relaunch finds.
std::expected<void, std::string> desktop_download_and_install_update(App& app, const desktop::UpdaterSettings& settings,
                                                                     const DownloadAccelState& accel,
                                                                     desktop::StagedUpdateState& staged,
                                                                     const std::string& channel) {
    // Looked up before the update service is called, so that a program path that cannot be found
    // ends the command with nothing begun.
    auto executable = running_program_path();
    if (!executable) return std::unexpected(executable.error().to_string());
    return desktop::desktop_download_and_install_update(settings, accel, staged, app.shell(), *executable, channel);
}

// Answers only when the restart could not happen.
std::expected<void, std::string> desktop_relaunch_for_update(App& app, const desktop::UpdaterSettings& settings,
                                                             desktop::StagedUpdateState& staged) {
    // Has to come before the restart: once this process is replaced, nobody is left to answer the
    // invoke with the error.
    auto executable = running_program_path();
    if (!executable) return std::unexpected(executable.error().to_string());
    // The restart goes in as a callable, so nothing is replaced until the service calls it.
    // `App::restart` comes back only with a reason: the one from the installed restarter, or a
    // fixed text when none was installed. The callable refers to `app` and does not own it, so it
    // must not be kept longer than the application lives.
    return desktop::desktop_relaunch_for_update(settings, staged, *executable, [&app] { return app.restart(); });
}

// Deletes from the kernel's history database directly, so no kernel needs to run.
using TextHistory = StateParam<system_text_history::SystemTextHistoryStore, "store">;
using DerivedStore = StateParam<derived_text::DerivedTextStore, "store">;

// The row is `MainByHandler`, so `window_may_call` lets a call from another window through, and
// the label is passed on for the service to judge. Both store parameters are named "store", so if
// either is not managed the page gets the same text, naming field `store` and this command; it
// does not tell which of the two is absent.
std::expected<history_delete::HistoryDeleteResult, std::string> history_delete_orchestrated(
    CallingWindow&& window, system_text_history::SystemTextHistoryStore& history, derived_text::DerivedTextStore& derived,
    const desktop::HistoryDeleteRequest& request) {
    // The steps are built for this one call, over the same derived-text store that is passed
    // beside them. Giving them another store would make the two arguments disagree about where the
    // derived texts are.
    return history_delete::history_delete_orchestrated(window.label, history, derived, request, history_delete::store_steps(derived));
}

using Grants = StateParam<media_grants::MediaGrantRegistry, "grants">;
using Activity = StateParam<engine_activity::EngineActivityRegistry, "activity">;

// The three states are taken before the options, so a call with a malformed `options` object gets
// its argument error only once supervisor, grants and activity have all been found. The service
// runs inside a task, off the event-loop thread.
std::expected<local_transcribe::LocalTranscriptionReply, std::string> transcribe_file_local(
    DaemonSupervisor& supervisor, media_grants::MediaGrantRegistry& grants, engine_activity::EngineActivityRegistry& activity,
    const desktop::LocalTranscribeFileOptions& options) {
    return local_transcribe::transcribe_file_local(supervisor, grants, activity, options);
}

// Gets the same three objects as the transcription above, because managed state is looked up by
// type; the option record is the only input that differs. A change to the shared parameters
// therefore concerns both wrappers and both rows.
std::expected<local_transcribe::LocalTranscriptionReply, std::string> precise_timeline_local(
    DaemonSupervisor& supervisor, media_grants::MediaGrantRegistry& grants, engine_activity::EngineActivityRegistry& activity,
    const desktop::PreciseTimelineLocalOptions& options) {
    return local_transcribe::precise_timeline_local(supervisor, grants, activity, options);
}

// Unlike the two requests above, this one is not handed the activity registry, so its row lists
// only the supervisor and the grants before the request.
std::expected<local_transcribe::VoiceIdSourceReply, std::string> voice_id_from_source_audio(
    DaemonSupervisor& supervisor, media_grants::MediaGrantRegistry& grants, const desktop::SourceAudioVoiceIdRequest& request) {
    return local_transcribe::voice_id_from_source_audio(supervisor, grants, request);
}

// The platform speech and translation services: the request is checked, then refused.
using platform_services::ServiceError;

template <auto Check, class Request>
std::expected<void, ServiceError> apple_service(CallingWindow&& window, const Request& request) {
    // `Check` gives back the error itself and not a verdict, so there is no successful way out of
    // this function. `ServiceError` is written by its codec, which means the page receives an
    // error object where the string-error commands give it a message text. The label goes in with
    // the request, so the check can answer a call from another window in its own terms.
    return std::unexpected(Check(window.label, request));
}

// The grant registry is required like any state, but the grant is not resolved.
std::expected<void, ServiceError> apple_speech_recognize_file(CallingWindow&& window, media_grants::MediaGrantRegistry&,
                                                              const desktop::AppleSpeechFileRequest& request) {
    // Kept apart from the template above because its row has the grant registry between the window
    // and the request. The parameter has no name since nothing reads it, but its place in the row
    // still counts: with no registry managed, the call ends with the state error for `grants`
    // before the request is decoded.
    return std::unexpected(platform_services::apple_speech_recognize_file(window.label, request));
}

// Fixes the parameters as the window, then a record under the key "request". Decoding happens
// before the check runs, so JSON that does not fit `Request` gets the plain argument error, from
// whichever window it came, and the service error is seen only for a well-formed request.
template <auto Check, class Request>
inline constexpr Handler apple_row = run<&apple_service<Check, Request>, WindowParam, Arg<Request, "request">>;

void desktop_show_main_window_ready(desktop::App& app) {
    // The state is fetched by hand and not through `StateParam`, which would refuse the call when
    // it is not managed. Here a null pointer is passed on instead, so the command still runs.
    commands::desktop_show_main_window_ready(app.states().try_get<desktop_shell::MainWindowShownState>(), app.shell());
}

// The overlays mirror the interface locale only; every other key is the main window's.
std::expected<void, std::string> desktop_local_settings_set(CallingWindow&& window, const std::string& key,
                                                            const std::optional<std::string>& value) {
    // The row is open to every window, so `window_may_call` cannot make this distinction and the
    // key has to be judged here. Without this test an overlay could write any of the main window's
    // settings. The key is compared exactly: from an overlay "vestral-locale" passes,
    // "Vestral-Locale" does not.
    if (window.label != desktop_shell::kMainWindowLabel && key != "vestral-locale") {
        return std::unexpected(fmt::format("Command desktop_local_settings_set not allowed by ACL for key {}", key));
    }
    // An absent or null `value` arrives as none and is passed on as none. It is not refused and no
    // default takes its place, so its meaning is settled by the settings function.
    return desktop::desktop_local_settings_set(key, value);
}

// Live captures: the capture thread emits to the main window through the application's shell.
using Microphone = StateParam<capture::MicrophoneAudioCaptureState, "state">;
using SystemAudio = StateParam<capture::SystemAudioCaptureState, "state">;

// Lets the capture code send frames without knowing the dispatcher. The outlet owns its channel,
// and the channel shares ownership of the sink, so both stay usable after the start command has
// answered and its invoke is gone.
class ChannelOutlet final : public capture::FrameOutlet {
public:
    explicit ChannelOutlet(Channel channel) : channel_(std::move(channel)) {}
    // Passes on three outcomes: sent, shed because too many messages wait, or failed with the
    // reason the page cannot be reached. Shedding is a value and not an error: with `max_queued` 8
    // and eight messages waiting, the frame is dropped and the caller still gets a result it can
    // go on from.
    std::expected<Offer, std::string> offer(const std::vector<std::uint8_t>& message, std::size_t max_queued) override {
        auto sent = channel_.offer(message, max_queued);
        if (!sent) return std::unexpected(std::move(sent.error()));
        // The two enumerations are separate types, so the value is mapped by name and does not
        // depend on their numbering. Anything other than `Sent` comes out as `Shed`; a further
        // value added to `Channel::Offer` would need its own case here.
        return *sent == Channel::Offer::Sent ? Offer::Sent : Offer::Shed;
    }

private:
    Channel channel_;
};

// The last three parameters are all optional strings, filled from the keys "label", "deviceId" and
// "appleSpeechRequestId" in that order. The compiler cannot tell them apart, so two of them
// swapped in the row would build and quietly deliver each value to the wrong place.
std::expected<void, std::string> microphone_audio_start(App& app, capture::MicrophoneAudioCaptureState& state,
                                                        engine_activity::EngineActivityRegistry& activity, Channel&& channel,
                                                        const OptString& label, const OptString& device_id, const OptString& request_id) {
    // The channel is moved into an outlet with shared ownership, because frames are sent after
    // this command has returned; a reference to the parameter would be dangling by then. The
    // outlet lives until its last holder lets it go.
    return capture::microphone_audio_start(state, activity, app.shell(), std::make_shared<ChannelOutlet>(std::move(channel)), label,
                                            device_id, request_id);
}

// There is no error to return, so the page gets null as soon as the stop comes back. The row makes
// it a task: if stopping takes a while, the event loop goes on meanwhile.
void microphone_audio_stop(App& app, capture::MicrophoneAudioCaptureState& state) { capture::microphone_audio_stop(state, app.shell()); }

// Has no device parameter, so the request identifier directly follows the label, one place earlier
// than in the microphone command. Its state shares the parameter name "state" with the
// microphone's; the object is found by its type, and the name appears only in the error text.
std::expected<void, std::string> system_audio_start(App& app, capture::SystemAudioCaptureState& state,
                                                    engine_activity::EngineActivityRegistry& activity, Channel&& channel,
                                                    const OptString& label, const OptString& request_id) {
    return capture::system_audio_start(state, activity, app.shell(), std::make_shared<ChannelOutlet>(std::move(channel)), label, request_id);
}

// Must be given the state that `system_audio_start` was given, which the lookup by type ensures;
// the microphone's capture is a different object and is not touched by this.
void system_audio_stop(App& app, capture::SystemAudioCaptureState& state) { capture::system_audio_stop(state, app.shell()); }

using Media = StateParam<desktop::MediaHost, "app">;

std::expected<std::uint64_t, std::string> recordings_prune(const desktop::MediaHost& host, const std::string& retention) {
    // The last saved recording is read at the moment of the call and handed to the prune together
    // with the folder. `retention` goes on as the page sent it, with no check here of whether it
    // names a known setting.
    return capture::prune_recordings(host.recordings_dir(), retention, capture::last_saved_recording());
}

// Dictation: the hotkey and recorder emit to every window; insertion refuses all but the main window itself.
using Dictation = StateParam<dictation::DictationDesktop, "state">;
using OptDouble = std::optional<double>;
// Typing runs off the event loop, so that our own window can read its keys meanwhile, and in the
// order it was asked for.
detail::InvokeLine typing_line;
// The typing commands share this one line on purpose. If a live correction and then the auto-send
// are asked for, the keypress waits until the correction has run; with a line for each command,
// two tasks could run side by side and the message might be sent before its last words were typed.
// The line is a template argument by reference, so it has to be an object of static storage, not a
// local one.
template <auto Fn, class... Ps>
constexpr Handler type_in_line = spawn_in_line<typing_line, Fn, Ps...>;

// Returns a plain status and no `std::expected`, so trouble that the hotkey service reports
// reaches the page inside the status record, and the invoke resolves all the same. Page code has
// to read the status and cannot rely on a rejection.
desktop::DictationHotkeyStatus dictation_hotkey_register(App& app, dictation::DictationDesktop& d, const std::string& shortcut) {
    return dictation::dictation_hotkey_register(app.shell(), d, shortcut);
}
// The window has no name because its label is not used, yet listing it has an effect:
// `WindowParam` fails for an invoke that comes from no window's own page, and recording then does
// not start. Dropping the parameter would drop that condition.
desktop::ShortcutRecordingStatus dictation_shortcut_record_start(App& app, CallingWindow&&, dictation::DictationDesktop& d) {
    return dictation::dictation_shortcut_record_start(app.shell(), d);
}
// Takes the window for the same reason as the start above. Nothing is returned, so the page gets
// null even if no recording was under way when the call came.
void dictation_shortcut_record_cancel(CallingWindow&&, dictation::DictationDesktop& d) { dictation::dictation_shortcut_record_cancel(d); }
// `paste` and `clipboard` are optional: absent or null gives none, which is passed on as it is, so
// the choice made for an unspecified mode belongs to the dictation code. `text` is required, and a
// call without it is refused before anything is typed.
std::expected<desktop::DictationInsertResult, std::string> dictation_insert_text(
    CallingWindow&& window, dictation::DictationDesktop& d, const std::string& text, const std::optional<desktop::DictationPasteMode>& paste,
    const std::optional<desktop::DictationClipboardMode>& clipboard) {
    return dictation::dictation_insert_text(window.label, d, text, paste, clipboard);
}
// The page sends the count under the key "deleteGraphemes". Deletions come before the new text, as
// the parameters do: to turn a typed "helo" into "hello", the common start "hel" stays, so the
// page asks for 1 deletion and the text "lo".
std::expected<desktop::DictationLiveInsertResult, std::string> dictation_live_insert(CallingWindow&& window,
                                                                                     dictation::DictationDesktop& d,
                                                                                     std::uint32_t delete_count,
                                                                                     const std::string& text) {
    return dictation::dictation_live_insert(window.label, d, delete_count, text);
}
// `mode` is not optional, so a call that leaves it out gets an argument error and no key is
// pressed. The label is handed over because the row leaves it to the handler to refuse other
// windows.
std::expected<desktop::DictationAutoSendResult, std::string> dictation_auto_send(CallingWindow&& window, dictation::DictationDesktop& d,
                                                                                 desktop::DictationAutoSendMode mode) {
    return dictation::dictation_auto_send(window.label, d, mode);
}
using Shortcut = StateParam<dictation::DictationShortcutState, "state">;
// Unlike the hotkey registration above, this one can fail as a command: an error from the state
// object rejects the invoke with its text, and a status view resolves it. Page code therefore
// needs to handle both.
std::expected<desktop::DictationShortcutStatusView, std::string> dictation_shortcut_register(App& app, dictation::DictationShortcutState& s,
                                                                                            const std::string& shortcut) {
    return s.register_shortcut(app.shell(), shortcut);
}
// Gives the same view type as registering and unregistering do, so a page can treat the answer of
// all three alike. It needs no shell, since it only asks the state object.
std::expected<desktop::DictationShortcutStatusView, std::string> dictation_shortcut_status(dictation::DictationShortcutState& s) {
    return s.status();
}
std::expected<desktop::DictationShortcutStatusView, std::string> dictation_shortcut_unregister(dictation::DictationShortcutState& s) {
    return s.unregister();
}
// Turns a function on the window shell into one on the application, which is what `AppParam`
// supplies. The row spells out the argument types and so fixes the signature:
// `on_shell<&dictation::live_overlay_resize, double>` takes an `App&` and a `double`, and a
// command with no arguments of its own takes the `App&` alone. These types must match the `Arg`
// entries that follow in the row.
template <auto Command, class... Args>
std::expected<void, std::string> on_shell(App& app, Args... args) {
    return Command(app.shell(), args...);
}

// Text providers: every command answers a call from another window with its own error.
using Broker = StateParam<text_providers::TextProviderBroker, "broker">;

// The parameters are taken exactly as the row spells their types, so a store has to be written
// with its `&`: `SystemTextHistoryStore&` passes the managed object itself, while the bare type
// would ask for a copy of it. Requests are named as const references for the same reason. The
// return type is deduced, so each command's own error type reaches the answer unchanged.
template <auto Command, class... Args>
auto from_window(CallingWindow&& window, Args... args) {
    return Command(window.label, args...);
}

// Answers on the calling thread. The cancel command uses this form, while the translations and
// polishings it is meant for run as tasks; it can thus be handled while they are still waiting on
// the network.
template <auto Command, class Request>
inline constexpr Handler text_provider_row = run<&from_window<Command, text_providers::TextProviderBroker&, const Request&>,
                                                 WindowParam, Broker, Arg<Request, "request">>;

// Translations and polishings wait on the network, the credential commands on the keyring (an
// unlock prompt nobody answers): they run as tasks, so the shell's main loop goes on.
template <auto Command, class Request>
inline constexpr Handler text_provider_task = spawn<&from_window<Command, text_providers::TextProviderBroker&, const Request&>,
                                                    WindowParam, Broker, Arg<Request, "request">>;

// The derived-text store: main window only, judged by the commands themselves.
template <auto Command, class Argument, Name Key>
inline constexpr Handler derived_row =
    run<&from_window<Command, derived_text::DerivedTextStore&, const Argument&>, WindowParam, DerivedStore, Arg<Argument, Key>>;

void log_ui_error(std::string_view source, std::string_view message, std::string_view diagnostic) {
    // The memory status is read for each report, so the log shows the machine as it was when the
    // error came in and the page need not know it. The three views point into strings that live
    // only as long as this call, so whatever is to be kept of them must be copied.
    commands::log_ui_error(source, message, diagnostic, platform::system_memory_status());
}

// The paired-server commands (client role); the credential store is the application's. Like
// every private-data command they answer the main window only; the handlers check it again.
// Those that may end a pairing run as tasks: deleting its token waits on the keyring.
using RemoteStore = StateParam<remote_compute::RemoteComputeStore, "store">;
using Realtime = StateParam<remote_compute::RemoteRealtimeStore, "realtimeStore">;
namespace remote = remote_compute::commands;
// Other remote rows name their service function directly. This service wants the caller's label as
// text, so the wrapper takes the window and unpacks it; the window comes first in the row, and a
// call from no window's own page ends there, before the host, the store or the grants are looked
// up.
std::expected<desktop::RemoteHttpReply, std::string> remote_compute_precise_timeline(
    CallingWindow&& window, sidecar::SidecarHost& host, remote_compute::RemoteComputeStore& store, media_grants::MediaGrantRegistry& grants,
    const desktop::RemotePreciseTimelineOptions& options) {
    return remote::precise_timeline(window.label, host, store, grants, options);
}
// There are two kinds of success: a history entry, or none. None is not a failure, so the invoke
// resolves for it too, and a caller must be ready for an answer without an entry.
std::expected<std::optional<desktop::HistoryEntryView>, std::string> remote_transcript_history_create(
    CallingWindow&& window, media_grants::MediaGrantRegistry& grants, const desktop::RemoteHistoryRequest& request) {
    return remote_compute::remote_transcript_history_create(window.label, grants, request);
}
// Differs from the creation above in two ways: it is not given the grants, so the row lists only
// the window and the request, and its success always carries an entry.
std::expected<desktop::HistoryEntryView, std::string> remote_transcript_history_replace(CallingWindow&& window,
                                                                                        const desktop::RemoteHistoryReplaceRequest& request) {
    return remote_compute::remote_transcript_history_replace(window.label, request);
}

// One row per command, in any order. Rows of subsystems that are not built yet are added when
// their operations land.
constexpr CommandRow kRows[] = {
    {"desktop_log", run<&commands::desktop_log, Arg<std::string, "message">>, Windows::Any},
    {"desktop_log_stage", run<&commands::desktop_log_stage, Arg<std::string, "component">, Arg<std::string, "stage">>, Windows::Any},
    {"log_ui_error", run<&log_ui_error, Arg<std::string, "source">, Arg<std::string, "message">, Arg<std::string, "diagnostic">>, Windows::Any},
    {"log_request_context", run<&commands::log_request_context, Arg<std::string, "feature">, Arg<std::string, "model">, Arg<std::string, "executionTarget">>},
    {"desktop_gpu_adapters", run<&desktop::desktop_gpu_adapters>},
    {"desktop_hardware_profile", run<&desktop::desktop_hardware_profile>},
    {"desktop_local_settings_load", run<&desktop::desktop_local_settings_load>},
    {"desktop_local_settings_set",
     run<&desktop_local_settings_set, WindowParam, Arg<std::string, "key">, Arg<OptString, "value">>, Windows::Any},
    {"take_pending_deep_link", run<&desktop::take_pending_deep_link, StateParam<desktop::DeepLinkBuffer, "buffer">>},
    {"desktop_set_download_accel", run<&desktop_set_download_accel, StateParam<DownloadAccelState, "state">, Arg<bool, "enabled">>},
    {"dictation_hotkey_set_mode", run<&dictation_hotkey_set_mode, Arg<bool, "pushToTalk">>},
    {"accessibility_permission_status", run<&dictation::accessibility_permission_report>},
    {"accessibility_permission_request", run<&dictation::accessibility_permission_report>},
    {"dictation_hotkey_register", run<&dictation_hotkey_register, AppParam, Dictation, Arg<std::string, "shortcut">>},
    {"dictation_hotkey_unregister", run<&dictation::dictation_hotkey_unregister, Dictation>},
    {"dictation_shortcut_register", run<&dictation_shortcut_register, AppParam, Shortcut, Arg<std::string, "shortcut">>},
    {"dictation_shortcut_status", run<&dictation_shortcut_status, Shortcut>},
    {"dictation_shortcut_unregister", run<&dictation_shortcut_unregister, Shortcut>},
    {"dictation_shortcut_record_start", run<&dictation_shortcut_record_start, AppParam, WindowParam, Dictation>},
    {"dictation_shortcut_record_cancel", run<&dictation_shortcut_record_cancel, WindowParam, Dictation>},
    {"dictation_insert_text",
     type_in_line<&dictation_insert_text, WindowParam, Dictation, Arg<std::string, "text">,
         Arg<std::optional<desktop::DictationPasteMode>, "paste">, Arg<std::optional<desktop::DictationClipboardMode>, "clipboard">>,
     Windows::MainByHandler},
    {"dictation_live_insert",
     type_in_line<&dictation_live_insert, WindowParam, Dictation, Arg<std::uint32_t, "deleteGraphemes">, Arg<std::string, "text">>,
     Windows::MainByHandler},
    {"dictation_auto_send", type_in_line<&dictation_auto_send, WindowParam, Dictation, Arg<desktop::DictationAutoSendMode, "mode">>,
     Windows::MainByHandler},
    {"dictation_overlay_set_visible",
     run<&on_shell<&dictation::dictation_overlay_set_visible, bool, OptDouble>, AppParam, Arg<bool, "visible">, Arg<OptDouble, "width">>},
    {"live_overlay_set_visible",
     run<&on_shell<&dictation::live_overlay_set_visible, bool, OptDouble>, AppParam, Arg<bool, "visible">, Arg<OptDouble, "height">>},
    {"live_overlay_resize", run<&on_shell<&dictation::live_overlay_resize, double>, AppParam, Arg<double, "height">>, Windows::Any},
    {"live_overlay_begin_drag", run<&on_shell<&dictation::live_overlay_begin_drag>, AppParam>, Windows::Any},
    {"live_overlay_refresh_chrome", run<&on_shell<&dictation::live_overlay_refresh_chrome>, AppParam>, Windows::Any},
    {"native_word_anchor_support", run<&native_word_anchor_support>},
    {"desktop_close_behavior_status", run<&commands::desktop_close_behavior_status>},
    {"desktop_set_close_behavior", run<&commands::desktop_set_close_behavior, Arg<std::string, "behavior">>},
    {"desktop_reset_close_behavior", run<&commands::desktop_reset_close_behavior>},
    {"desktop_show_main_window_ready", run<&desktop_show_main_window_ready, AppParam>},
    {"desktop_hide_main_window", run<&desktop_hide_main_window, AppParam>},
    {"desktop_onboarding_complete", run<&commands::desktop_onboarding_complete>},
    {"desktop_mark_onboarded", run<&commands::desktop_mark_onboarded>},
    {"collect_gpu_diagnostics", run<&commands::collect_gpu_diagnostics>},
    {"daemon_status", run<&sidecar::daemon_status, Supervisor>},
    {"daemon_endpoint", run<&sidecar::daemon_endpoint, Supervisor>},
    {"daemon_crash_signal", run<&sidecar::daemon_crash_signal, Supervisor>},
    {"daemon_download_source", run<&sidecar::daemon_download_source>},
    {"daemon_models_dir", run<&sidecar::daemon_models_dir>},
    {"remote_server_pairing_state", spawn<&remote_server::remote_server_pairing_state, Supervisor>},
    {"remote_server_approve_device", spawn<&remote_server::remote_server_approve_device, Supervisor, Arg<std::string, "requestId">>},
    {"remote_server_reject_device", spawn<&remote_server::remote_server_reject_device, Supervisor, Arg<std::string, "requestId">>},
    {"remote_server_remove_device", spawn<&remote_server::remote_server_remove_device, Supervisor, Arg<std::string, "deviceId">>},
    {"remote_server_get_models", spawn<&remote_server::remote_server_get_models, Supervisor>},
    {"remote_server_operator_json", spawn<&remote_server::remote_server_operator_json, Supervisor, Arg<std::string, "method">, Arg<std::string, "path">, Arg<OptString, "body">>},
    {"remote_compute_state", run<&remote::state, RemoteStore>},
    {"remote_compute_set_role", spawn<&remote::set_role, Host, RemoteStore, Arg<desktop::RemoteComputeRole, "role">>},
    {"remote_compute_set_client_config",
     spawn<&remote::set_client_config, Host, RemoteStore, Arg<std::string, "host">, Arg<std::uint16_t, "port">>},
    {"remote_compute_set_server_config",
     run<&remote::set_server_config, RemoteStore, Arg<std::string, "listenAddress">, Arg<std::uint16_t, "port">>},
    {"remote_compute_disconnect_client", spawn<&remote::disconnect_client, Host, RemoteStore>},
    {"remote_compute_cancel_client_pairing", spawn<&remote::disconnect_client, Host, RemoteStore>},
    {"remote_compute_lan_ipv4", run<&remote::lan_ipv4>},
    {"remote_compute_begin_client_pairing",
     spawn<&remote::begin_client_pairing, Host, RemoteStore, Arg<std::string, "host">, Arg<std::uint16_t, "port">>},
    {"remote_compute_poll_client_pairing", spawn<&remote::poll_client_pairing, Host, RemoteStore>},
    {"remote_compute_get_models", spawn<&remote::get_models, Host, RemoteStore>},
    {"remote_compute_control_transcription",
     spawn<&remote::control_transcription, Host, RemoteStore, Arg<std::string, "transcriptionId">, Arg<std::string, "action">>},
    {"remote_compute_json",
     spawn<&remote::json_call, Host, RemoteStore, Arg<std::string, "method">, Arg<std::string, "path">, Arg<OptString, "body">>},
    {"remote_compute_transcribe_file",
     spawn<&remote::transcribe_file, Host, RemoteStore, Grants, Arg<desktop::RemoteTranscribeFileOptions, "options">,
           Arg<OptString, "expectedServerFingerprint">>},
    {"remote_compute_precise_timeline",
     spawn<&remote_compute_precise_timeline, WindowParam, Host, RemoteStore, Grants, Arg<desktop::RemotePreciseTimelineOptions, "options">>},
    {"remote_compute_realtime_open", spawn<&remote::realtime_open, Host, RemoteStore, Realtime>},
    {"remote_compute_realtime_send_audio",
     run<&remote_compute::remote_compute_realtime_send_audio, Realtime, Arg<std::vector<std::uint8_t>, "bytes">>},
    {"remote_compute_realtime_send_text", run<&remote_compute::remote_compute_realtime_send_text, Realtime, Arg<std::string, "text">>},
    {"remote_compute_realtime_close", run<&remote_compute::remote_compute_realtime_close, Realtime>},
    {"remote_transcript_history_create",
     run<&remote_transcript_history_create, WindowParam, Grants, Arg<desktop::RemoteHistoryRequest, "request">>},
    {"remote_transcript_history_replace",
     run<&remote_transcript_history_replace, WindowParam, Arg<desktop::RemoteHistoryReplaceRequest, "request">>},
    {"daemon_set_download_source", run<&sidecar::daemon_set_download_source, Arg<std::string, "source">>},
    {"daemon_default_model", run<&sidecar::daemon_default_model, Supervisor>},
    // The model-hosting token lives in the keyring, which may wait on an unlock prompt.
    {"daemon_hf_token_present", spawn<&sidecar::daemon_hf_token_present, Host>},
    {"daemon_set_hf_token", spawn<&sidecar::daemon_set_hf_token, Host, Arg<OptString, "token">>},
    {"bundled_core_provenance_json", run<&sidecar::bundled_core_provenance_json, Host>},
    {"active_catalog_json", run<&catalog_sync::active_catalog_json, Host, Catalog>},
    {"refresh_model_catalog", spawn<&catalog_sync::refresh_model_catalog, Catalog>},
    {"read_bundled_doc", run<&sidecar::read_bundled_doc, Host, Arg<std::string, "name">>},
    {"reveal_bundled_doc", run<&sidecar::reveal_bundled_doc, Host, Arg<std::string, "name">>},
    {"open_log_directory", run<&sidecar::open_log_directory, Host>},
    {"daemon_start", spawn<&sidecar::daemon_start, Host, Supervisor>},
    {"kernel_status", spawn<&backend_manager::kernel_status, Host>},
    {"kernel_record_maintenance_choice",
     spawn<&backend_manager::kernel_record_maintenance_choice, Arg<std::string, "backend">, Arg<std::optional<bool>, "enabled">,
           KernelState>},
    {"kernel_switch",
     spawn_download<&backend_manager::kernel_switch, Host, Arg<std::string, "backend">, Supervisor, KernelManager,
           StateParam<engine_activity::EngineActivityRegistry, "activity">>},
    {"kernel_install", spawn_download<&backend_manager::kernel_install, Host, Arg<std::string, "backend">, KernelState>},
    {"kernel_uninstall", spawn<&backend_manager::kernel_uninstall, Host, Arg<std::string, "backend">, KernelState>},
    {"kernel_import",
     spawn_download<&kernel_import, Host, Arg<std::string, "backend">, Arg<std::string, "path">, Arg<bool, "enable">, KernelState,
                    Supervisor, StateParam<engine_activity::EngineActivityRegistry, "activity">, Picks, WindowParam>},
    {"kernel_manifest_sizes", spawn<&backend_manager::kernel_manifest_sizes, Host>},
    {"kernel_cancel_download", run<&backend_manager::kernel_cancel_download>},
    {"daemon_stop", spawn<&sidecar::daemon_stop, Host, Supervisor>},
    {"daemon_restart", spawn<&sidecar::daemon_restart, Host, Supervisor>},
    {"remote_server_sync", spawn<&sidecar::remote_server_sync, Host, Supervisor>},
    {"daemon_set_models_dir", spawn<&daemon_set_models_dir, Host, Arg<std::string, "newDir">, Picks, WindowParam>},
    {"daemon_set_default_model", spawn<&sidecar::daemon_set_default_model, Host, Supervisor, Arg<std::string, "model">>},
    {"desktop_tray_sync", run<&commands::desktop_tray_sync, Tray>, Windows::Any},
    {"desktop_set_tray_icon", run<&commands::desktop_set_tray_icon, Tray, Arg<bool, "enabled">>},
    {"desktop_tray_icon_status", run<&commands::desktop_tray_icon_status, Tray>},
    {"desktop_tray_set_dictation_active", run<&commands::desktop_tray_set_dictation_active, Tray, Arg<bool, "active">>},
    {"desktop_launch_at_login_status", run<&commands::desktop_launch_at_login_status, LoginItem>},
    {"desktop_set_launch_at_login", run<&commands::desktop_set_launch_at_login, LoginItem, Arg<bool, "enabled">>},
    {"desktop_window_show_system_menu", run<&desktop_window_show_system_menu, AppParam, WindowParam>},
    {"desktop_window_material_active", run<&desktop_shell::main_window_material_active>},
    {"desktop_overlay_material_active", run<&desktop_shell::overlay_material_active>, Windows::Any},
    {"desktop_check_for_update", spawn<&desktop::desktop_check_for_update, Updater, Accel, Arg<std::string, "channel">>},
    {"desktop_download_and_install_update",
     spawn<&desktop_download_and_install_update, AppParam, Updater, Accel, StagedUpdate, Arg<std::string, "channel">>},
    {"desktop_relaunch_for_update", run<&desktop_relaunch_for_update, AppParam, Updater, StagedUpdate>},
    {"pick_media_grant", spawn<&invoke_pick_media_grant, AppParam, Arg<std::vector<std::string>, "extensions">, Arg<std::string, "title">,
                               Arg<std::string, "filterName">>},
    {"claim_dropped_media_grant", run<&invoke_claim_dropped_media_grant, AppParam, Arg<std::string, "path">>},
    {"paste_clipboard_media_grant", run<&invoke_paste_clipboard_media_grant, AppParam>},
    {"allow_dropped_model_path", run<&invoke_allow_dropped_model_path, AppParam, Arg<std::string, "path">>},
    {"grant_saved_recording", run<&invoke_grant_saved_recording, AppParam, Arg<std::string, "path">>},
    {"revoke_media_grant", run<&invoke_revoke_media_grant, AppParam, Arg<std::string, "grantId">>},
    {"history_delete_orchestrated",
     run<&history_delete_orchestrated, WindowParam, TextHistory, DerivedStore, Arg<desktop::HistoryDeleteRequest, "request">>,
     Windows::MainByHandler},
    {"transcribe_file_local",
     spawn<&transcribe_file_local, Supervisor, Grants, Activity, Arg<desktop::LocalTranscribeFileOptions, "options">>},
    {"precise_timeline_local",
     spawn<&precise_timeline_local, Supervisor, Grants, Activity, Arg<desktop::PreciseTimelineLocalOptions, "options">>},
    {"voice_id_from_source_audio",
     spawn<&voice_id_from_source_audio, Supervisor, Grants, Arg<desktop::SourceAudioVoiceIdRequest, "request">>},
    {"microphone_audio_start",
     spawn<&microphone_audio_start, AppParam, Microphone, StateParam<engine_activity::EngineActivityRegistry, "activity">,
           ChannelParam<"channel">, Arg<OptString, "label">, Arg<OptString, "deviceId">, Arg<OptString, "appleSpeechRequestId">>},
    {"microphone_audio_stop", spawn<&microphone_audio_stop, AppParam, Microphone>},
    {"microphone_list_devices", run<&capture::microphone_list_devices, Microphone>},
    {"microphone_permission_status", run<&capture::microphone_permission_status>},
    {"microphone_permission_request", run<&capture::microphone_permission_status>},
    {"microphone_audio_handoff_apple_speech_request",
     spawn<&capture::microphone_audio_handoff_apple_speech_request, Microphone, Arg<std::string, "previousRequestId">,
           Arg<std::string, "nextRequestId">>},
    {"microphone_audio_cancel_apple_speech_handoff",
     run<&capture::microphone_audio_cancel_apple_speech_handoff, Microphone, Arg<std::string, "nextRequestId">>},
    {"system_audio_start",
     spawn<&system_audio_start, AppParam, SystemAudio, StateParam<engine_activity::EngineActivityRegistry, "activity">,
           ChannelParam<"channel">, Arg<OptString, "label">, Arg<OptString, "appleSpeechRequestId">>},
    {"system_audio_stop", spawn<&system_audio_stop, AppParam, SystemAudio>},
    {"system_audio_status", run<&desktop::system_audio_status>},
    {"system_audio_handoff_apple_speech_request",
     spawn<&capture::system_audio_handoff_apple_speech_request, SystemAudio, Arg<std::string, "previousRequestId">,
           Arg<std::string, "nextRequestId">>},
    {"system_audio_cancel_apple_speech_handoff",
     run<&capture::system_audio_cancel_apple_speech_handoff, SystemAudio, Arg<std::string, "nextRequestId">>},
    {"recordings_prune", run<&recordings_prune, Media, Arg<std::string, "retention">>},
    {"apple_speech_capabilities",
     apple_row<&platform_services::reject_apple_service_request, desktop::AppleSystemServicesRequest>,
     Windows::MainByHandler},
    {"apple_speech_request_authorization",
     apple_row<&platform_services::reject_apple_service_request, desktop::AppleSystemServicesRequest>,
     Windows::MainByHandler},
    {"apple_speech_stream_start",
     apple_row<&platform_services::apple_speech_stream_start, desktop::AppleSpeechStartRequest>,
     Windows::MainByHandler},
    {"apple_speech_stream_push_pcm16",
     apple_row<&platform_services::apple_speech_stream_push_pcm16, desktop::AppleSpeechPcmRequest>,
     Windows::MainByHandler},
    {"apple_speech_stream_finish",
     apple_row<&platform_services::reject_apple_service_request, desktop::AppleSystemServicesRequest>,
     Windows::MainByHandler},
    {"apple_speech_cancel",
     apple_row<&platform_services::reject_apple_service_request, desktop::AppleSystemServicesRequest>,
     Windows::MainByHandler},
    {"apple_speech_recognize_file",
     run<&apple_speech_recognize_file, WindowParam, Grants, Arg<desktop::AppleSpeechFileRequest, "request">>,
     Windows::MainByHandler},
    {"apple_translation_capabilities",
     apple_row<&platform_services::reject_apple_translation_request, desktop::AppleTranslationCapabilitiesRequest>,
     Windows::MainByHandler},
    {"apple_translation_prepare",
     apple_row<&platform_services::reject_apple_translation_request, desktop::AppleTranslationCapabilitiesRequest>,
     Windows::MainByHandler},
    {"apple_translation_translate",
     apple_row<&platform_services::apple_translation_translate, desktop::AppleTranslationRequest>,
     Windows::MainByHandler},
    {"apple_translation_translate_batch",
     apple_row<&platform_services::apple_translation_translate_batch, desktop::CueTranslationRequest>,
     Windows::MainByHandler},
    {"apple_translation_cancel",
     apple_row<&platform_services::reject_apple_service_request, desktop::AppleSystemServicesRequest>,
     Windows::MainByHandler},
    {"apple_translation_cancel_batch",
     apple_row<&platform_services::apple_translation_cancel_batch, desktop::CueTranslationCancelRequest>,
     Windows::MainByHandler},
    {"text_provider_translate", text_provider_task<&text_providers::text_provider_translate, desktop::TextTransformRequest>,
     Windows::MainByHandler},
    {"text_provider_polish", text_provider_task<&text_providers::text_provider_polish, desktop::TextTransformRequest>,
     Windows::MainByHandler},
    {"text_provider_cancel", text_provider_row<&text_providers::text_provider_cancel, desktop::CancelTextTransformRequest>,
     Windows::MainByHandler},
    {"text_provider_set_credential",
     text_provider_task<&text_providers::text_provider_set_credential, desktop::SetTextProviderCredentialRequest>,
     Windows::MainByHandler},
    {"text_provider_delete_credential",
     text_provider_task<&text_providers::text_provider_delete_credential, desktop::DeleteTextProviderCredentialRequest>,
     Windows::MainByHandler},
    {"text_provider_capabilities", run<&from_window<&text_providers::text_provider_capabilities>, WindowParam>, Windows::MainByHandler},
    {"text_provider_list_profiles", run<&from_window<&text_providers::text_provider_list_profiles>, WindowParam>, Windows::MainByHandler},
    {"derived_text_list", derived_row<&derived_text::derived_text_list, std::string, "scopeId">, Windows::MainByHandler},
    {"derived_text_delete_scope", derived_row<&derived_text::derived_text_delete_scope, std::string, "scopeId">, Windows::MainByHandler},
    {"derived_text_history_metadata",
     derived_row<&derived_text::derived_text_history_metadata, desktop::HistoryDerivedTextSelection, "selection">, Windows::MainByHandler},
    {"derived_text_history_grant",
     derived_row<&derived_text::derived_text_history_grant, desktop::HistoryDerivedTextGrantRequest, "request">, Windows::MainByHandler},
    {"derived_text_get", derived_row<&derived_text::derived_text_get, desktop::GetDerivedTextContentRequest, "request">, Windows::MainByHandler},
    {"derived_text_append", derived_row<&derived_text::derived_text_append, desktop::AppendDerivedTextRequest, "request">, Windows::MainByHandler},
    {"derived_text_delete_version",
     derived_row<&derived_text::derived_text_delete_version, desktop::DeleteDerivedTextVersionRequest, "request">, Windows::MainByHandler},
    {"derived_text_timed_preflight",
     derived_row<&derived_text::derived_text_timed_preflight, desktop::TimedStorePreflightRequest, "request">, Windows::MainByHandler},
    {"derived_text_timed_renew",
     derived_row<&derived_text::derived_text_timed_renew, desktop::TimedReservationRenewRequest, "request">, Windows::MainByHandler},
    {"derived_text_timed_release",
     derived_row<&derived_text::derived_text_timed_release, desktop::TimedReservationReleaseRequest, "request">, Windows::MainByHandler},
    {"system_text_history_create",
     run<&from_window<&system_text_history::system_text_history_create, system_text_history::SystemTextHistoryStore&,
                      const desktop::CreateSystemTextHistoryRequest&>,
         WindowParam, TextHistory, Arg<desktop::CreateSystemTextHistoryRequest, "request">>,
     Windows::MainByHandler},
    {"system_text_history_get",
     run<&from_window<&system_text_history::system_text_history_get, system_text_history::SystemTextHistoryStore&, const std::string&>,
         WindowParam, TextHistory, Arg<std::string, "id">>,
     Windows::MainByHandler},
    {"system_text_history_list",
     run<&from_window<&system_text_history::system_text_history_list, system_text_history::SystemTextHistoryStore&,
                      const desktop::ListSystemTextHistoryRequest&>,
         WindowParam, TextHistory, Arg<desktop::ListSystemTextHistoryRequest, "request">>,
     Windows::MainByHandler},
};

// Index-based, so the check also stays a constant expression in sanitizer builds.
constexpr std::size_t listed(std::string_view name) {
    for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
        if (kCommandNames[i].name == name) return i;
    }
    // One past the last index stands for a name that is not listed. Callers have to test for it
    // before they use the result as an index.
    return kCommandNames.size();
}

// Used only in the assertion below, so it is evaluated while compiling. That is why a linear
// search for each row and a comparison of all pairs are good enough: they add nothing to start-up.
constexpr bool rows_are_listed_unique_and_of_their_kind() {
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        const std::size_t name = listed(kRows[i].name);
        // The size test has to stand first, since for an unlisted name the second half would read
        // past the end of the list. The kind test catches a row switched between `run` and one of
        // the `spawn` forms while the list still has the old kind: `run` is `Sync`, the three
        // `spawn` forms are `Async`.
        if (name == kCommandNames.size() || kCommandNames[name].kind != kRows[i].handler.kind) return false;
        // Looks only at the rows before this one, so each pair is compared once: row 3 is held
        // against rows 0, 1 and 2, and row 0 against none.
        for (std::size_t j = 0; j < i; ++j) {
            if (kRows[j].name == kRows[i].name) return false;
        }
    }
    return true;
}

// A misspelled name, a repeated one and a wrong kind all end in this same message, which does not
// say which row is at fault.
static_assert(rows_are_listed_unique_and_of_their_kind(), "every row names a listed command once, with its kind");
// Completes the check above. That one proves that the rows are distinct and listed, but would
// still pass with a row left out: four good rows for five listed names satisfy it. Only with equal
// counts does it follow that no listed command lacks a handler.
static_assert(std::size(kRows) == kCommandNames.size(), "every command has its row");

// Length decides first: "desktop_log" with 11 characters comes before "log_ui_error" with 12,
// although a shorter name may be later in the alphabet. Among equal lengths the bytes decide, so
// "daemon_stop" precedes "desktop_log". `find_command` depends on the length part; sorting by name
// alone would break its search.
constexpr bool by_length_then_bytes(const CommandRow& a, const CommandRow& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
}

constexpr auto sorted_rows() {
    // Starts out as empty rows because a constant expression needs an initialised array. The copy
    // then overwrites every one of them, as both arrays have the same size. Working on a copy
    // leaves `kRows` free to be grouped by subject.
    std::array<CommandRow, std::size(kRows)> rows{};
    std::copy(std::begin(kRows), std::end(kRows), rows.begin());
    // `std::sort` does not keep equal elements in order, but there are none: names are unique, so
    // the comparison gives exactly one possible result.
    std::sort(rows.begin(), rows.end(), by_length_then_bytes);
    return rows;
}

// A constant with static storage, so the span and the row pointers handed out below stay valid for
// the whole run and can be read from several threads without a lock.
constexpr auto kSorted = sorted_rows();

}  // namespace

// Callers see the rows by name length and then by bytes, not in the order in which the table lists
// them.
std::span<const CommandRow> command_rows() { return kSorted; }

// For "daemon_stop" the search skips all names shorter than 11 characters, then the loop compares
// names of exactly 11 until it meets the wanted one or a longer name. An unknown name gives null,
// which the caller must test for.
const CommandRow* find_command(std::string_view name) {
    // Rows are grouped by name length: one search for the group, then exact comparisons in it.
    auto group = std::lower_bound(kSorted.begin(), kSorted.end(), name.size(),
                                  [](const CommandRow& row, std::size_t n) { return row.name.size() < n; });
    // The search finds the first name that is at least as long, not one that is equally long. For
    // a length no command has, the loop therefore stops at its first test; for a name longer than
    // all of them `group` is the end, which must be checked before the row is read.
    for (auto it = group; it != kSorted.end() && it->name.size() == name.size(); ++it) {
        // Points into the constant table, so the caller neither owns the row nor has to copy it.
        if (it->name == name) return &*it;
    }
    return nullptr;
}

}  // namespace vestral::dispatch
