// A server-mode kernel without a model: paired devices ask its operator for speaker separation or
// a speech model, the operator lists what waits, oldest first, and approves the oldest, which
// starts the pulls of the speaker packs the server lacks from a signed test catalog (the model host
// is a closed port: the pulls start and fail, which is all these tests look at).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog_signing.h"
#include "common/self_signed_certificate.h"
#include "config/paths.h"
#include "http_exchange.h"
#include "json/reader.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "pack_import/local_path_import.h"
#include "registry/native_execution_services.h"
#include "signed_catalog_trust.h"
#include "test_support.h"
#include "tiny_speaker_packs.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;
using namespace vestral::kernel::testing;
using vestral::testing::ScopedEnv;

const fs::path kCoreTestFiles = fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests";
const std::string kSpeakerCatalogUrl = "https://catalog.example/v1/catalog.json";
const std::string kPackRevision(40, 'a');

std::string body_string(const std::string& body, std::string_view key) {
    auto value = json::parse(body);
    const json::Value* found = value ? value->find(key) : nullptr;
    return found != nullptr && found->as_string() != nullptr ? *found->as_string() : std::string();
}

// The strings under `key` of each object in the array under `list`, in order.
std::vector<std::string> strings_in(const std::string& body, std::string_view list, std::string_view key) {
    std::vector<std::string> out;
    auto value = json::parse(body);
    const json::Value* items = value ? value->find(list) : nullptr;
    if (items == nullptr || items->as_array() == nullptr) return out;
    for (const json::Value& item : *items->as_array()) {
        const json::Value* found = item.find(key);
        out.push_back(found != nullptr && found->as_string() != nullptr ? *found->as_string() : std::string("<none>"));
    }
    return out;
}

// A request's features, joined by commas.
std::string features_of(const json::Value& request) {
    const json::Value* features = request.find("features");
    if (features == nullptr || features->as_array() == nullptr) return "<none>";
    std::vector<std::string> names;
    for (const json::Value& feature : *features->as_array()) names.push_back(feature.as_string() ? *feature.as_string() : "<none>");
    return fmt::format("{}", fmt::join(names, ","));
}

// The features of each waiting request by its device id.
std::map<std::string, std::string> features_by_device(const std::string& body) {
    std::map<std::string, std::string> out;
    auto value = json::parse(body);
    const json::Value* items = value ? value->find("data") : nullptr;
    if (items == nullptr || items->as_array() == nullptr) return out;
    for (const json::Value& item : *items->as_array()) {
        const json::Value* device = item.find("device_id");
        if (device != nullptr && device->as_string() != nullptr) out[*device->as_string()] = features_of(item);
    }
    return out;
}

// A speaker pack of the catalog in `role`.
std::string speaker_pack_entry(const std::string& id, const std::string& role, const std::string& license_class = "permissive") {
    return fmt::format(
        R"({{"id":"{id}","kind":"capability-pack","capability":{{"feature":"speaker-diarization","role":"{role}"}},)"
        R"("public":true,"display_name":"{id}","family":"speakers","size":"small","languages":[],)"
        R"("license":"MIT","license_url":"https://example.org/license","license_class":"{license}",)"
        R"("hf_repo":"Vestral/{id}","hf_revision":"{rev}","min_cli_version":"0.1.0","recommended_quant":"q8_0",)"
        R"("pull_recommended":"{id}:q8","quants":[{{"quant":"q8_0","suffix":"q8","pull":"{id}:q8",)"
        R"("filename":"{id}-q8.vstr","url":"https://huggingface.co/Vestral/{id}/resolve/{rev}/{id}-q8.vstr",)"
        R"("mirrors":[],"sha256":"{sha}","size_bytes":5}}]}})",
        fmt::arg("id", id), fmt::arg("role", role), fmt::arg("license", license_class), fmt::arg("rev", kPackRevision),
        fmt::arg("sha", std::string(64, 'b')));
}

const std::string kSegmenterEntry = speaker_pack_entry("pyannote-segmentation-3.0", "speaker-segmenter");
const std::string kEmbedderEntry = speaker_pack_entry("redimnet2-b6-cn", "speaker-embedder");

class CapabilityRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto cert = make_self_signed_certificate({"localhost", "127.0.0.1"});
        ASSERT_TRUE(cert) << cert.error();
        KernelState state;
        state.home = home_.path();
        auto services = registry::build_native_execution_services();
        ASSERT_TRUE(services) << services.error().to_string();
        state.services = *services;
        state.options.tls = TlsOptions{{"localhost", "127.0.0.1"}, "ADMIN_VAR"};
        state.catalog_trust = testing::catalog_trust_for(key_);
        // Nothing listens on port 1: a pull is refused at its first connection.
        state.pulls = std::make_shared<PullJobs>(PullSettings{std::nullopt, "huggingface.co:443:127.0.0.1:1"});
        kernel_.emplace(state, std::string("vstr_adm_token"), TlsIdentity{cert->certificate_pem, cert->private_key_pem});
    }

    uint16_t port() const { return kernel_->port(); }
    static RawRequest as(const std::string& bearer, RawRequest request) {
        request.authorization = bearer;
        return request;
    }
    RawReply send(const std::string& bearer, RawRequest request) const { return send_tls(port(), as(bearer, std::move(request))); }
    RawReply as_operator(RawRequest request) const { return send(kAdmin, std::move(request)); }

    struct Device {
        std::string id;
        std::string bearer;
    };
    Device pair_device() const {
        const std::string request = body_string(send_tls(port(), {"POST", "/v1/pairing/requests"}).body, "request_id");
        EXPECT_EQ(as_operator({"POST", "/v1/pairing/requests/" + request + "/approve"}).status, 200u);
        const RawReply credential = send_tls(port(), {"GET", "/v1/pairing/requests/" + request + "/credential"});
        const std::string token = body_string(credential.body, "bearer_token");
        EXPECT_FALSE(token.empty()) << credential.body;
        return {body_string(credential.body, "device_id"), "Bearer " + token};
    }
    RawReply ask(const Device& device, std::string body = R"({"features":["speakers"]})") const {
        RawRequest request{"POST", "/v1/capabilities/requests"};
        request.body = std::move(body);
        return send(device.bearer, std::move(request));
    }
    std::vector<std::string> waiting() const {
        const RawReply reply = as_operator({"GET", "/v1/capabilities/requests"});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return strings_in(reply.body, "data", "device_id");
    }
    RawReply approve() const { return as_operator({"POST", "/v1/capabilities/requests/approve"}); }
    // The features of each waiting request by its device.
    std::map<std::string, std::string> waiting_features() const {
        return features_by_device(as_operator({"GET", "/v1/capabilities/requests"}).body);
    }
    bool pulls_started() const { return !strings_in(as_operator({"GET", "/v1/models/pulls"}).body, "jobs", "job_id").empty(); }

    // Installs the tiny Whisper model and makes it the default, as the operator does: the server
    // then serves it to devices.
    void serve_speech_model() const {
        const auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
        ASSERT_TRUE(fixture) << "the tiny-whisper fixture is missing";
        auto imported = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home_.path()), *fixture);
        ASSERT_TRUE(imported) << imported.error().message;
        RawRequest choose{"POST", "/v1/models/default"};
        choose.body = R"({"pull":")" + imported->installed.pull + R"("})";
        const RawReply chosen = as_operator(choose);
        ASSERT_EQ(chosen.status, 200u) << chosen.body;
        ASSERT_EQ(strings_in(as_operator({"GET", "/v1/models"}).body, "data", "id").size(), 1u);
    }

    // Signs a catalog of these entries into the home, where the kernel reads its cached copy.
    void publish(const std::vector<std::string>& entries) const {
        const std::string document = fmt::format(R"({{"schema_version":1,"generated_at":"2026-12-01","catalog_url":"{}","models":[{}]}})",
                                                 kSpeakerCatalogUrl, fmt::join(entries, ","));
        vestral::testing::write_bytes(home_ / "catalog.json", document);
        vestral::testing::write_bytes(home_ / "catalog.signature.json",
                                      key_.manifest_text(document, kSpeakerCatalogUrl, 1, catalog::kProductionCatalogKeyId));
    }
    // Installs the tiny segmenter, embedder or both in the home's store.
    void install(bool segmenter, bool embedder) const {
        const fs::path models = config::resolve_models_dir_for_home(home_.path());
        std::vector<fs::path> folders;
        if (segmenter) {
            const fs::path folder = scratch_ / "tiny-segmenter";
            fs::create_directories(folder);
            fs::copy_file(kCoreTestFiles / "pyannote/tiny_segmenter.safetensors", folder / "model.safetensors");
            folders.push_back(folder);
        }
        if (embedder) folders.push_back(tiny_embedder_folder(VESTRAL_SOURCE_DIR, scratch_.path(), kTinyWespeaker));
        for (const fs::path& folder : folders) {
            auto imported = pack_import::import_local_path_into_store(models, folder);
            ASSERT_TRUE(imported) << imported.error().message;
        }
    }

    static inline const std::string kAdmin = "Bearer vstr_adm_token";

private:
    ScopedEnv catalog_file_{"VESTRAL_CATALOG_FILE", std::nullopt};
    ScopedEnv catalog_identity_{"VESTRAL_CATALOG_IDENTITY", std::nullopt};
    ScopedEnv catalog_url_{"VESTRAL_CATALOG_URL", std::nullopt};
    ScopedEnv models_dir_{"VESTRAL_MODELS_DIR", std::nullopt};
    ScopedEnv in_process_parser_{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};
    vestral::testing::CatalogSigningKey key_;
    vestral::testing::TempDir home_, scratch_;
    std::optional<RunningKernel> kernel_;
};

// A device's request waits under the device id its token names, whatever id its body gives, and
// asking again leaves one request in its place; the operator sees the requests oldest first.
TEST_F(CapabilityRequestsTest, RequestsWaitOncePerDeviceOldestFirst) {
    Device first = pair_device();
    Device second = pair_device();
    // Asked in the reverse of the ids' order, so that a listing by id shows the wrong order.
    if (first.id < second.id) std::swap(first, second);
    const RawReply asked = ask(first, R"({"features":["speakers"],"device_id":"someone-else"})");
    EXPECT_EQ(asked.status, 202u) << asked.body;
    EXPECT_EQ(body_string(asked.body, "device_id"), first.id);
    EXPECT_EQ(body_string(asked.body, "status"), "pending");
    EXPECT_EQ(ask(second).status, 202u);
    EXPECT_EQ(ask(first, R"({"features":["speakers","speakers"]})").status, 202u);
    EXPECT_EQ(waiting(), (std::vector<std::string>{first.id, second.id}));
    const RawReply list = as_operator({"GET", "/v1/capabilities/requests"});
    EXPECT_NE(list.body.find(R"({"device_id":")" + first.id + R"(","features":["speakers"]})"), std::string::npos) << list.body;
}

// What a device cannot ask for is refused in words that say what it can, and nothing is filed;
// the operator's own token files nothing either.
TEST_F(CapabilityRequestsTest, WhatCannotBeAskedForIsRefusedAndNothingWaits) {
    const Device device = pair_device();
    struct Case {
        std::string body;
        unsigned status;
        std::string says;
    } cases[] = {
        {R"({"features":["asr","translation"]})", 400, R"(cannot be asked for \"translation\")"},
        {R"({"features":["speakers","punctuation"]})", 400, R"(cannot be asked for \"punctuation\")"},
        {R"({"features":[]})", 400, "names no feature"},
        {R"({"features":"speakers"})", 400, "could not be read"},
        {R"({})", 400, "could not be read"},
        {"not json", 400, "could not be read"},
        {R"({"features":[")" + std::string(kJsonTreeBodyLimit, 'a') + R"("]})", 413, std::string(kBodyTooLarge)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        const RawReply refused = ask(device, c.body);
        EXPECT_EQ(refused.status, c.status) << refused.body;
        EXPECT_NE(refused.body.find(c.says), std::string::npos) << refused.body;
        if (c.status == 400) {
            EXPECT_NE(refused.body.find(R"(speaker separation, a speech model or both: {\"features\":[\"speakers\",\"asr\"]})"),
                      std::string::npos)
                << refused.body;
        }
    }
    RawRequest by_operator{"POST", "/v1/capabilities/requests"};
    by_operator.body = R"({"features":["speakers"]})";
    EXPECT_EQ(as_operator(by_operator).status, 403u);
    EXPECT_TRUE(waiting().empty());
}

// Listing and approving are the operator's: a device's token reaches neither, and its request
// still waits.
TEST_F(CapabilityRequestsTest, ADeviceCanNeitherListNorApprove) {
    const Device device = pair_device();
    ASSERT_EQ(ask(device).status, 202u);
    publish({kSegmenterEntry, kEmbedderEntry});
    for (const RawRequest& request : {RawRequest{"GET", "/v1/capabilities/requests"}, RawRequest{"POST", "/v1/capabilities/requests/approve"}}) {
        SCOPED_TRACE(request.method);
        const RawReply refused = send(device.bearer, request);
        EXPECT_EQ(refused.status, 401u) << refused.body;
        EXPECT_EQ(refused.body.find(device.id), std::string::npos) << refused.body;
    }
    EXPECT_EQ(waiting(), std::vector<std::string>{device.id});
}

TEST_F(CapabilityRequestsTest, ApprovingWithNothingWaitingSaysSo) {
    const RawReply reply = approve();
    EXPECT_EQ(reply.status, 404u);
    EXPECT_NE(reply.body.find("No install request is waiting for approval."), std::string::npos) << reply.body;
}

// Removing a device takes its request with it: the operator no longer sees it or approves it.
TEST_F(CapabilityRequestsTest, ARemovedDevicesRequestGoes) {
    const Device removed = pair_device();
    const Device kept = pair_device();
    ASSERT_EQ(ask(removed).status, 202u);
    ASSERT_EQ(ask(kept).status, 202u);
    ASSERT_EQ(as_operator({"DELETE", "/v1/pairing/credentials/" + removed.id}).status, 200u);
    EXPECT_EQ(waiting(), std::vector<std::string>{kept.id});
    publish({kSegmenterEntry, kEmbedderEntry});
    const RawReply approved = approve();
    EXPECT_EQ(body_string(approved.body, "device_id"), kept.id) << approved.body;
}

// Approval starts the pulls of the standard packs of the kinds the server lacks, and the request
// leaves the list.
TEST_F(CapabilityRequestsTest, ApprovalPullsTheMissingSpeakerPacks) {
    struct Case {
        bool segmenter_installed;
        std::vector<std::string> pulled;
    } cases[] = {{false, {"pyannote-segmentation-3.0", "redimnet2-b6-cn"}}, {true, {"redimnet2-b6-cn"}}};
    const Device device = pair_device();
    publish({speaker_pack_entry("other-segmenter", "speaker-segmenter"), kSegmenterEntry, kEmbedderEntry});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segmenter_installed);
        if (c.segmenter_installed) install(true, false);
        ASSERT_EQ(ask(device).status, 202u);
        const RawReply approved = approve();
        EXPECT_EQ(approved.status, 202u) << approved.body;
        EXPECT_EQ(body_string(approved.body, "device_id"), device.id);
        EXPECT_EQ(body_string(approved.body, "status"), "installing");
        EXPECT_EQ(strings_in(approved.body, "pulls", "model_id"), c.pulled) << approved.body;
        // The pulls are the kernel's own, as the Models page shows them.
        const std::vector<std::string> jobs = strings_in(approved.body, "pulls", "job_id");
        const std::vector<std::string> running = strings_in(as_operator({"GET", "/v1/models/pulls"}).body, "jobs", "job_id");
        for (const std::string& job : jobs) {
            EXPECT_NE(std::ranges::find(running, job), running.end()) << job;
        }
        EXPECT_TRUE(waiting().empty());
    }
}

// Where approval cannot make speakers available, the operator is told why and the request stays.
TEST_F(CapabilityRequestsTest, ApprovalThatCannotInstallKeepsTheRequest) {
    struct Case {
        std::optional<std::vector<std::string>> catalog;  // none: no catalog at all
        unsigned status;
        std::string says;
    } cases[] = {
        {std::nullopt, 503, "no model catalog is available"},
        {std::vector<std::string>{kSegmenterEntry}, 409, "the model catalog does not give redimnet2-b6-cn"},
        {std::vector<std::string>{speaker_pack_entry("pyannote-segmentation-3.0", "speaker-segmenter", "gated"), kEmbedderEntry}, 409,
         "pyannote-segmentation-3.0 needs its license accepted first (https://example.org/license)"},
    };
    const Device device = pair_device();
    ASSERT_EQ(ask(device).status, 202u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        if (c.catalog) publish(*c.catalog);
        const RawReply refused = approve();
        EXPECT_EQ(refused.status, c.status) << refused.body;
        EXPECT_NE(refused.body.find("Speaker separation can't be installed: " + c.says), std::string::npos) << refused.body;
        EXPECT_NE(refused.body.find("The request stays in the list."), std::string::npos) << refused.body;
        EXPECT_EQ(waiting(), std::vector<std::string>{device.id});
        // Nothing started: one pack the catalog cannot give holds back the others.
        EXPECT_TRUE(strings_in(as_operator({"GET", "/v1/models/pulls"}).body, "jobs", "job_id").empty());
    }
}

// Once the server has both kinds of pack, a device's request is answered at once, and one that
// waited from before is approved without a pull.
TEST_F(CapabilityRequestsTest, SpeakersAlreadyAvailableAreAnsweredAtOnce) {
    const Device earlier = pair_device();
    const Device later = pair_device();
    ASSERT_EQ(ask(earlier).status, 202u);
    install(true, true);
    const RawReply asked = ask(later);
    EXPECT_EQ(asked.status, 200u) << asked.body;
    EXPECT_EQ(body_string(asked.body, "status"), "available");
    EXPECT_EQ(waiting(), std::vector<std::string>{earlier.id});
    const RawReply approved = approve();
    EXPECT_EQ(approved.status, 200u) << approved.body;
    EXPECT_EQ(body_string(approved.body, "device_id"), earlier.id);
    EXPECT_EQ(body_string(approved.body, "status"), "available");
    EXPECT_TRUE(waiting().empty());
    EXPECT_TRUE(strings_in(as_operator({"GET", "/v1/models/pulls"}).body, "jobs", "job_id").empty());
}

// A device asks for a speech model as it asks for speakers, or for both at once: what the server
// serves already is answered at once and not filed, and asking again adds to the request in its
// place.
TEST_F(CapabilityRequestsTest, ASpeechModelIsAskedForBesideSpeakers) {
    struct Case {
        bool model_served;
        std::vector<std::string> asks;  // the bodies one new device sends, in order
        unsigned status;                // of the last answer
        std::string answered;           // the last answer's status and features
        std::string waits;              // the features the device's request waits with; empty: none waits
    } cases[] = {
        {false, {R"({"features":["asr"]})"}, 202, "pending:asr", "asr"},
        {false, {R"({"features":["speakers"]})", R"({"features":["asr"]})"}, 202, "pending:speakers,asr", "speakers,asr"},
        {false, {R"({"features":["asr","speakers","asr"]})"}, 202, "pending:speakers,asr", "speakers,asr"},
        {true, {R"({"features":["asr"]})"}, 200, "available:asr", ""},
        {true, {R"({"features":["asr","speakers"]})"}, 202, "pending:speakers", "speakers"},
    };
    const Device first = pair_device();
    ASSERT_EQ(ask(first).status, 202u);
    std::vector<std::string> filed{first.id};
    bool served = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.model_served, fmt::join(c.asks, " ")));
        if (c.model_served && !served) {
            ASSERT_NO_FATAL_FAILURE(serve_speech_model());
            served = true;
        }
        const Device device = pair_device();
        RawReply asked;
        for (const std::string& body : c.asks) asked = ask(device, body);
        EXPECT_EQ(asked.status, c.status) << asked.body;
        const auto answer = json::parse(asked.body);
        EXPECT_EQ(body_string(asked.body, "status") + ":" + (answer ? features_of(*answer) : "<none>"), c.answered) << asked.body;
        if (!c.waits.empty()) filed.push_back(device.id);
        const auto waiting = waiting_features();
        EXPECT_EQ(waiting.contains(device.id) ? waiting.at(device.id) : "", c.waits);
    }
    // One request per device, in the order the devices first asked.
    EXPECT_EQ(waiting(), filed);
}

// The server cannot choose a speech model for its operator: approving a request for one before a
// model is served says what to do, keeps the request and starts nothing, not even the speaker packs
// it asks for too; once a model is served, approval clears it and starts the speaker pulls.
TEST_F(CapabilityRequestsTest, ApprovingASpeechModelWaitsForTheOperatorsDefault) {
    const Device both = pair_device();
    const Device asr = pair_device();
    ASSERT_EQ(ask(both, R"({"features":["speakers","asr"]})").status, 202u);
    ASSERT_EQ(ask(asr, R"({"features":["asr"]})").status, 202u);
    publish({kSegmenterEntry, kEmbedderEntry});
    const RawReply refused = approve();
    EXPECT_EQ(refused.status, 409u) << refused.body;
    EXPECT_NE(refused.body.find("Install a speech model on the Models page and make it the default on this computer, then approve again."),
              std::string::npos)
        << refused.body;
    EXPECT_NE(refused.body.find("The request stays in the list."), std::string::npos) << refused.body;
    EXPECT_EQ(waiting(), (std::vector<std::string>{both.id, asr.id}));
    EXPECT_FALSE(pulls_started());

    ASSERT_NO_FATAL_FAILURE(serve_speech_model());
    struct Step {
        std::string device;
        unsigned status;
        std::string state;
        std::vector<std::string> pulled;
    } steps[] = {
        {both.id, 202, "installing", {"pyannote-segmentation-3.0", "redimnet2-b6-cn"}},
        {asr.id, 200, "available", {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.state);
        const RawReply approved = approve();
        EXPECT_EQ(approved.status, step.status) << approved.body;
        EXPECT_EQ(body_string(approved.body, "device_id"), step.device);
        EXPECT_EQ(body_string(approved.body, "status"), step.state);
        EXPECT_EQ(strings_in(approved.body, "pulls", "model_id"), step.pulled) << approved.body;
    }
    EXPECT_TRUE(waiting().empty());
}

// A speech model waits for the operator's default without holding up the requests behind it:
// approval passes over the ones that ask for a model, whole, and starts another device's speaker
// pulls; with only those left, it says what to do and they stay.
TEST_F(CapabilityRequestsTest, ASpeechModelRequestDoesNotHoldTheOthers) {
    const Device asr = pair_device();
    const Device both = pair_device();
    const Device speakers = pair_device();
    ASSERT_EQ(ask(asr, R"({"features":["asr"]})").status, 202u);
    ASSERT_EQ(ask(both, R"({"features":["speakers","asr"]})").status, 202u);
    ASSERT_EQ(ask(speakers).status, 202u);
    publish({kSegmenterEntry, kEmbedderEntry});
    const RawReply approved = approve();
    EXPECT_EQ(approved.status, 202u) << approved.body;
    EXPECT_EQ(body_string(approved.body, "device_id"), speakers.id);
    EXPECT_EQ(body_string(approved.body, "status"), "installing");
    EXPECT_EQ(strings_in(approved.body, "pulls", "model_id"), (std::vector<std::string>{"pyannote-segmentation-3.0", "redimnet2-b6-cn"}))
        << approved.body;
    const std::map<std::string, std::string> left{{asr.id, "asr"}, {both.id, "speakers,asr"}};
    EXPECT_EQ(waiting_features(), left);

    const RawReply refused = approve();
    EXPECT_EQ(refused.status, 409u) << refused.body;
    EXPECT_NE(refused.body.find("This request asks for a speech model, and the server has none to offer devices."), std::string::npos)
        << refused.body;
    EXPECT_EQ(waiting(), (std::vector<std::string>{asr.id, both.id}));
    EXPECT_EQ(waiting_features(), left);
}

}  // namespace
}  // namespace vestral::kernel
