// The desktop side of the desktop documents fuzz target, built with g++ and instrumented: the input
// is read by every reader of a whole text into a desktop record, as a stored document or a reply.
// What must hold of each:
//   - a refusal has a text and a position inside the input;
//   - a record read holds what record_checks.h asks: what is written back reads again the same;
//   - the kernel selection, read as a document the user may have edited, never fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/daemon_records.h"
#include "records/desktop_settings.h"
#include "records/devices_probe.h"
#include "records/kernel_selection.h"
#include "records/pairing_records.h"
#include "records/remote_compute_state.h"
#include "records/server_pairing_records.h"
#include "records/system_text_history_records.h"
#include "records/text_provider_records.h"
#include "records/update_records.h"

#include "record_checks.h"

namespace {

using namespace vestral;

template <class Reader>
void check_reader(Reader read, std::string_view text) {
    auto record = read(text);
    if (record) return fuzz::check_written(*record);
    const json::Error& error = record.error();
    if (error.message.empty() || !error.has_position() || error.column > text.size()) fuzz::broken();
}

}  // namespace

extern "C" void vestral_desktop_documents_fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_reader(desktop::desktop_local_settings_from_bytes, text);
    check_reader(desktop::remote_compute_state_from_bytes, text);
    check_reader(desktop::kernel_shell_state_from_bytes, text);
    check_reader(desktop::system_text_history_from_bytes, text);
    check_reader(desktop::stored_credential_from_bytes, text);
    check_reader(desktop::devices_probe_from_bytes, text);
    check_reader(desktop::health_probe_from_bytes, text);
    check_reader(desktop::default_model_wire_from_bytes, text);
    check_reader(desktop::default_model_commit_from_bytes, text);
    check_reader(desktop::server_pairing_requests_from_bytes, text);
    check_reader(desktop::server_pairing_devices_from_bytes, text);
    check_reader(desktop::pairing_request_response_from_bytes, text);
    check_reader(desktop::pairing_credential_response_from_bytes, text);
    check_reader(desktop::manifest_notes_extension_from_bytes, text);
    fuzz::check_written(desktop::kernel_shell_state_from_document(text));
}
