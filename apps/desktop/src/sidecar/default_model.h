#pragma once
// The default model: changed only by asking the kernel (or the server-mode kernel) and
// believed only after a strict check of its answer; read back from the kernel, or from the
// stored selection while no kernel runs.
#include <expected>
#include <optional>
#include <string>

#include "records/daemon_records.h"
#include "sidecar/daemon_supervisor.h"

namespace vestral::sidecar {

// {"pull": model} when the text holds a colon, else {"id": model}.
std::string set_default_body(const std::string& model);

std::expected<desktop::DaemonDefaultModelView, std::string> parse_default_model_response(const std::string& body);
std::string activation_detail(const desktop::DaemonDefaultModelView& view, const std::string& body);
// The error text of a refusal (status outside 2xx).
std::string classify_default_model_refusal(uint16_t status, const std::string& body);

std::expected<void, std::string> commit_default_model(DaemonSupervisor& s, const std::string& model);
std::expected<void, std::string> apply_default_model(const SidecarHost& host, DaemonSupervisor& s,
                                                     const std::string& model);
std::expected<desktop::DaemonDefaultModelView, std::string> describe_default_model_state();
std::optional<std::string> default_model_for_tray(DaemonSupervisor& s);

// Commands.
std::expected<void, std::string> daemon_set_default_model(const SidecarHost& host, DaemonSupervisor& s,
                                                          const std::string& model);
std::expected<desktop::DaemonDefaultModelView, std::string> daemon_default_model(DaemonSupervisor& s);

}  // namespace vestral::sidecar
