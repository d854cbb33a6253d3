/*
 * Turns reports from the front end into lines of desktop.log. Free text is redacted and then cut
 * by sanitize_log_field, stage identifiers pass through log_token, and the request context is
 * reduced by format_request_context_line. The finished lines are flushed to the disk, except the
 * request line, which is appended without a flush.
 */
#include "desktop_log/log_commands.h"

#include <fmt/format.h>

#include "desktop_log/desktop_log.h"
#include "desktop_log/log_sanitize.h"
#include "desktop_log/request_context.h"
#include "desktop_log/stage_record.h"
#include "common/log_redaction.h"
#include "records/text_sanitizers.h"

namespace vestral::commands {

using namespace desktop_log;

void desktop_log(std::string_view message) {
    // Redacted before it is cut, so a secret that straddles the limit leaves nothing behind.
    const std::string text = sanitize_log_field(log_redaction::redact_log_text(message), 240);
    append_desktop_log_line("frontend: " + text, true);
}

void log_ui_error(std::string_view source, std::string_view message, std::string_view diagnostic,
                  const platform::MemoryStatus& memory) {
    const auto available = memory.available_physical_bytes().value_or(0);
    // A missing reading and a reading of 0 both print "unknown". Otherwise the division rounds
    // down: 1'610'612'735 bytes print 1535.
    const std::string mib = available == 0 ? std::string("unknown") : fmt::format("{}", available / 1'048'576);
    // The limit counts characters of the redacted text, so redaction has to stay the inner call;
    // the other order could cut a secret into a piece that no longer looks like one.
    auto field = [](std::string_view text, std::size_t limit) {
        return sanitize_log_field(log_redaction::redact_log_text(text), limit);
    };
    append_desktop_log_line(fmt::format("ui_error: source={} message={} diagnostic={} ram_available_mib={}",
                                        field(source, 200), field(message, 2000), field(diagnostic, 2000), mib),
                            true);
}

void desktop_log_stage(std::string_view component, std::string_view stage) {
    log_startup_stage(desktop::log_token(component, 64), desktop::log_token(stage, 64));
}

void log_request_context(std::string_view feature, std::string_view model, std::string_view execution_target) {
    append_desktop_log_line(format_request_context_line(feature, model, execution_target, std::nullopt, std::nullopt),
                            false);
}

}  // namespace vestral::commands
