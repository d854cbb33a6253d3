#pragma once
#include "http_exchange.h"
#include "kernel_state.h"
#include "model_store/selection_commit.h"
#include "model_store/selection_error.h"

namespace vestral::kernel {

// Routes one request that the guard admitted.
KernelResponse route_request(const KernelState& state, const KernelRequest& request);

// Whether a route may answer the path; one that none may is answered 404 from the request's head,
// before its body is read or weighed against a limit.
bool route_may_serve(std::string_view path);
// 404 for a path no route answers.
KernelResponse no_route(const KernelRequest& request);

// The route groups.
std::optional<KernelResponse> route_status(const KernelState& state, const KernelRequest& request);
std::optional<KernelResponse> route_config(const KernelState& state, const KernelRequest& request);
std::optional<KernelResponse> route_models(const KernelState& state, const KernelRequest& request);
std::optional<KernelResponse> route_local_import(const KernelState& state, const KernelRequest& request);
std::optional<KernelResponse> route_pairing(const KernelState& state, const KernelRequest& request);
std::optional<KernelResponse> route_capability_requests(const KernelState& state, const KernelRequest& request);
std::optional<KernelResponse> route_media(const KernelState& state, const KernelRequest& request);
std::optional<KernelResponse> route_history(const KernelState& state, const KernelRequest& request);
std::optional<KernelResponse> route_voice_id(const KernelState& state, const KernelRequest& request);
std::optional<KernelResponse> route_realtime(const KernelState& state, const KernelRequest& request);
std::optional<KernelResponse> route_pulls(const KernelState& state, const KernelRequest& request);
std::optional<KernelResponse> route_runtime(const KernelState& state, const KernelRequest& request);

// Whether the kernel serves devices a speech model: the one GET /v1/models lists.
bool serves_speech_model(const KernelState& state);

// 405 for a known path asked with another method.
KernelResponse method_not_allowed(const KernelRequest& request);
KernelResponse home_unresolved_response();

// A store change refused at its default-selection step under `home`: a full disk is the
// machine's (507, in the store's words for one), anything else the kernel's (500).
unsigned selection_failure_status(const model_store::DefaultSelectionError& error);
std::string selection_failure_text(const std::filesystem::path& home, const model_store::DefaultSelectionError& error);
unsigned selection_failure_status(const model_store::SelectionCommitError& error);
std::string selection_failure_text(const std::filesystem::path& home, const model_store::SelectionCommitError& error);

}  // namespace vestral::kernel
