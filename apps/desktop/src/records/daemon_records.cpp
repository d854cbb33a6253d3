#include "records/daemon_records.h"

namespace vestral::desktop {

json::Result<HealthProbe> health_probe_from_bytes(std::string_view body) { return json::from_text<HealthProbe>(body); }

json::Result<DaemonDefaultModelWire> default_model_wire_from_bytes(std::string_view body) {
    return json::from_text<DaemonDefaultModelWire>(body);
}

json::Result<DaemonDefaultModelCommit> default_model_commit_from_bytes(std::string_view body) {
    return json::from_text<DaemonDefaultModelCommit>(body);
}

}  // namespace vestral::desktop
