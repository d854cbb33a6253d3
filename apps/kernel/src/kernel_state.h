#pragma once
// What every route of one kernel process reads: its start options, identity and execution services.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bound_model.h"
#include "capability_requests.h"
#include "catalog/catalog_trust.h"
#include "pull_jobs.h"
#include "command_line.h"
#include "pairing_book.h"
#include "run_log.h"
#include "speaker_models.h"
#include "speech_gate.h"
#include "registry/native_execution_services.h"

namespace vestral::kernel {

struct KernelState {
    ServeOptions options;
    uint32_t pid = 0;
    std::optional<std::string> instance_token;     // VESTRAL_SERVER_INSTANCE_TOKEN
    std::optional<std::filesystem::path> home;     // resolved once at start
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Built once at start-up and shared by every request; none: the kernel serves without models.
    registry::SharedExecutionServices services;
    std::shared_ptr<BoundModel> model = std::make_shared<BoundModel>();
    // Speech detectors kept between file transcriptions.
    std::shared_ptr<SpeechGates> speech_gates = std::make_shared<SpeechGates>();
    // The installed speaker-network packs opened so far, for Voice ID and diarization.
    std::shared_ptr<SpeakerModels> speaker_models = std::make_shared<SpeakerModels>();
    // Pulls are planned against the catalog this trust accepts and downloaded by these jobs.
    catalog::CatalogTrust catalog_trust = catalog::built_in_catalog_trust();
    std::optional<uint64_t> pull_memory_budget;
    std::shared_ptr<PullJobs> pulls = std::make_shared<PullJobs>(PullSettings{});
    // Server mode only: the client pairing requests and paired devices, shared with the guard.
    std::shared_ptr<PairingBook> pairing;
    // Server mode only: what paired devices asked the operator to make available.
    std::shared_ptr<CapabilityRequests> capability_requests = std::make_shared<CapabilityRequests>();
    // Every finished transcription and realtime session, for the operator.
    std::shared_ptr<RunLog> runs = std::make_shared<RunLog>();
};

}  // namespace vestral::kernel
