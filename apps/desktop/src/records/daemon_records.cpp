#include "records/daemon_records.h"

#include "common/same_secret.h"

namespace vestral::desktop {

json::Result<HealthProbe> health_probe_from_bytes(std::string_view body) { return json::from_text<HealthProbe>(body); }

bool answers_as_instance(const HealthProbe& health, std::uint32_t pid, std::string_view instance_token) {
    return health.status == "ok" && health.pid == pid && health.instance_token && same_secret(*health.instance_token, instance_token);
}

json::Result<DaemonDefaultModelWire> default_model_wire_from_bytes(std::string_view body) {
    return json::from_text<DaemonDefaultModelWire>(body);
}

json::Result<DaemonDefaultModelCommit> default_model_commit_from_bytes(std::string_view body) {
    return json::from_text<DaemonDefaultModelCommit>(body);
}

}  // namespace vestral::desktop
