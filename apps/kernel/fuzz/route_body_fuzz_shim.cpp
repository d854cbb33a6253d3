// The kernel side of the route body fuzz target, built with g++ and instrumented: one request
// handed to the real router with a KernelState over a fresh home, copied from a template made
// once (the tiny Whisper fixture imported and made the default, a pack no executor loads, a
// history entry and a Voice ID person). The input is
//   <"served" to serve the store's Whisper pack, anything else none>\n
//   <METHOD> <path[?query]>\n
//   <header lines "Name: value">\n
//   \n
//   <body>
// where {person}, {sample}, {history}, {model}, {pull}, {fixture}, {folder} and {home} stand for the
// template's ids, the fixture's folder, a checkpoint folder outside the home and the home.
// Stubbed: Whisper's recognition answers a fixed text, pulls connect to a closed loopback port.
// What must hold: every reply is a JSON object (each server-sent event too); an error's message
// is in the user's terms, no exception text nor a temporary, staging, lock or store file; a refused
// request leaves the home's files as they were; nothing outside the home is written; pulls end.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "arch/builtin_inventory.h"
#include "common/sha256.h"
#include "config/paths.h"
#include "history/history_store.h"
#include "history_recording.h"
#include "json/reader.h"
#include "kernel_state.h"
#include "model_store/selection_commit.h"
#include "model_store/store_files.h"
#include "pack_import/local_path_import.h"
#include "registry/native_execution_services.h"
#include "router.h"
#include "voice_id/store.h"
#include "wrapped_whisper.h"

namespace {

using namespace vestral;
using namespace vestral::kernel;
namespace fs = std::filesystem;

// The broken property, then a trap: libFuzzer keeps the input.
[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "route body fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    __builtin_trap();
}

constexpr std::string_view kFixedText = "fixed fuzz transcript";

// Whisper's executor with its recognition replaced: the routes' checks and stores run for real,
// no model does.
class FixedTextExecutor final : public vestral::kernel::testing::ForwardingExecutor, public registry::BuiltinStreamingExecutor {
public:
    using ForwardingExecutor::ForwardingExecutor;
    // Both interfaces ask it; the wrapped executor answers.
    registry::AdapterBindingStrategy adapter_binding_strategy() const override { return ForwardingExecutor::adapter_binding_strategy(); }
    std::expected<registry::SharedDecoderStatePlan, registry::ExecutorBindingError> plan_decoder_state(
        const registry::AdapterRoute&, const registry::DecoderStatePlanRequest&) const override {
        return nullptr;
    }
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> execute(
        const registry::RequestExecutionPlan&) const override {
        return registry::TranscriptionResult{std::string(kFixedText), {}, {}, {}};
    }
    void release_pack(std::string_view) override {}
    void release_all() override {}
    std::string_view streaming_executor_id() const override { return inner_->executor_id(); }
    std::expected<std::unique_ptr<registry::StreamingSession>, registry::ExecutorBindingError> start_session(
        const registry::StreamingSessionRequest&) const override {
        return nullptr;
    }
    void streaming_release_all() override {}
};

arch::ExecutorFactory built_in_whisper = nullptr;

registry::BuiltinExecutorPair fixed_text_whisper() {
    return registry::executor_pair(std::make_shared<FixedTextExecutor>(built_in_whisper().batch));
}

registry::SharedExecutionServices fixed_text_services() {
    auto services = vestral::kernel::testing::services_with_wrapped_whisper<built_in_whisper, fixed_text_whisper>();
    if (!services) {
        std::fprintf(stderr, "execution services: %s\n", services.error().to_string().c_str());
        std::abort();
    }
    return *services;
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The sandbox: template/ (the home every input starts from), home/, and outside/ (the user's
// HOME, the VESTRAL_HOME a route must not fall back to, the temporary folder, a checkpoint folder
// to import). The working folder stays libFuzzer's, whose paths may be relative.
struct Sandbox {
    fs::path root;
    fs::path template_home;
    fs::path home;
    fs::path outside;
    fs::path tmp;
    fs::path fixture;
    fs::path pack;  // the template's Whisper pack, as the home holds it
    std::map<std::string, std::string, std::less<>> names;
    registry::SharedExecutionServices services;
};

// A pack the store lists but no executor loads.
void add_unloaded_pack(const fs::path& home, const std::string& model) {
    const std::string digest(64, 'a');
    write_file(home / "models" / "objects" / "sha256" / digest / "content", "GGUFpack");
    write_file(home / "models" / "refs" / model / "q8_0.json",
               R"({"model_id":")" + model + R"(","display_name":"d","quant":"q8_0","suffix":"q8_0","pull":")" + model +
                   R"(:q8_0","filename":"f.vstr","path":"/x","url":"u","hf_revision":"r","sha256":")" + digest +
                   R"(","size_bytes":8,"installed_at_unix_seconds":1,"source":null})");
}

Sandbox& sandbox() {
    static Sandbox* made = [] {
        auto* s = new Sandbox;
        s->root = fs::temp_directory_path() / ("vestral-route-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(s->root);
        s->template_home = s->root / "template";
        s->home = s->root / "home";
        s->outside = s->root / "outside";
        s->tmp = s->outside / "tmp";
        for (const char* dir : {"user", "env-home", "tmp"}) fs::create_directories(s->outside / dir);
        write_file(s->outside / "folder" / "config.json", R"({"architectures":["WhisperForConditionalGeneration"]})");
        write_file(s->outside / "folder" / "model.safetensors", "not tensors");
        ::setenv("HOME", (s->outside / "user").c_str(), 1);
        ::setenv("VESTRAL_HOME", (s->outside / "env-home").c_str(), 1);
        ::setenv("TMPDIR", s->tmp.c_str(), 1);
        ::unsetenv("VESTRAL_MODELS_DIR");
        const char* fixture = std::getenv("VESTRAL_ROUTE_FUZZ_FIXTURE");
        s->fixture = fixture ? fs::path(fixture) : fs::path(VESTRAL_SOURCE_DIR) / "../shared/fixtures/tiny-whisper";
        s->fixture = fs::weakly_canonical(s->fixture);
        s->services = fixed_text_services();

        auto imported = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(s->template_home), s->fixture);
        if (!imported) {
            std::fprintf(stderr, "importing %s: %s\n", s->fixture.c_str(), imported.error().message.c_str());
            std::abort();
        }
        BoundPack loaded = load_bound_pack(imported->installed.path, s->template_home, s->services);
        if (loaded.refusal) std::abort();
        if (!model_store::commit_default_selection(s->template_home, imported->installed, loaded.architecture)) std::abort();
        s->pack = s->home / fs::relative(imported->installed.path, s->template_home);
        add_unloaded_pack(s->template_home, "whisper-unloaded");

        history::NewHistoryEntry entry;
        entry.model = imported->installed.model_id;
        entry.text = "hello there";
        entry.segments = {config::Segment{.start = 0, .end = 1, .text = "hello there", .speaker_label = "SPEAKER_00"}};
        auto inserted = history::insert_history_entry(history_store_dir(s->template_home), entry);
        if (!inserted) std::abort();

        voice_id::NewSample sample{"first", {std::string(voice_id::kConsentNotice), "recorded", "desktop", "microphone", std::nullopt}, {3, 20, 0, 1, "ok"},
                                   {{"wespeaker:" + std::string(64, 'b'), std::vector<float>(4, 0.5f)}}};
        auto person = voice_id::VoiceIdStore(s->template_home).create_person("Ada", std::nullopt, sample, {"seed-key", "seed", "/v1/voice-id/persons"});
        if (!person || person->person.samples.empty()) std::abort();

        s->names = {{"{person}", person->person.person_id},
                    {"{sample}", person->person.samples.front().sample_id},
                    {"{history}", inserted->id},
                    {"{model}", imported->installed.model_id},
                    {"{pull}", imported->installed.pull},
                    {"{fixture}", s->fixture.string()},
                    {"{folder}", (s->outside / "folder").string()},
                    {"{home}", s->home.string()}};
        std::atexit([] { fs::remove_all(sandbox().root); });
        return s;
    }();
    return *made;
}

// The template again, modes kept: large files (pack contents, never written in place) linked, others copied.
void fresh_home(const Sandbox& s) {
    fs::remove_all(s.home);
    fs::create_directory(s.home);
    for (auto it = fs::recursive_directory_iterator(s.template_home); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path to = s.home / fs::relative(it->path(), s.template_home);
        if (it->is_directory()) {
            fs::create_directories(to);
            fs::permissions(to, it->status().permissions());
        } else if (it->file_size() > (1u << 20)) {
            fs::create_hard_link(it->path(), to);
        } else {
            // libFuzzer's timer signal may interrupt the copy, which then starts again.
            std::error_code ec;
            while (!fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec) && ec == std::errc::interrupted) {
            }
            if (ec) broken("the template home could not be copied", ec.message());
        }
    }
}

// The store's Whisper pack as a fresh home binds it, loaded once (reading and checking it took more
// than half of each input's time): its executor keeps nothing of a pack it prepared, and every
// fresh home links the same unchanged file at the same path.
const BoundPack& served_pack(const Sandbox& s) {
    static const BoundPack pack = load_bound_pack(s.pack, s.home, s.services);
    return pack;
}

// Every entry under `dir` with its kind, size and (below 1 MiB) contents; a SQLite index of
// shared memory, rebuilt by whoever opens the database, is left out, and so is the digest record
// a listing keeps beside a pack it read.
std::string tree_digest(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = fs::relative(it->path(), dir).string();
        if (name.ends_with("-shm") || it->path().filename() == model_store::kContentDigestRecordName) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
        if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
            std::ifstream in(it->path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            Sha256 digest;
            digest.update(bytes);
            const Sha256Digest d = digest.finish();
            facts += " " + sha256_hex(std::span<const unsigned char>(d.data(), d.size()));
        }
        entries[name] = facts;
    }
    std::string all;
    for (const auto& [name, facts] : entries) all += name + "\t" + facts + "\n";
    return all;
}

// The lines of one digest that the other lacks, each marked with its side.
std::string changes(const std::string& before, const std::string& after) {
    auto lines = [](const std::string& text) {
        std::set<std::string> out;
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) out.insert(text.substr(at, end - at));
        return out;
    };
    const auto was = lines(before);
    const auto is = lines(after);
    std::string out;
    for (const std::string& line : was) {
        if (!is.contains(line)) out += "- " + line + "\n";
    }
    for (const std::string& line : is) {
        if (!was.contains(line)) out += "+ " + line + "\n";
    }
    return out;
}

std::string expand(std::string_view text, const Sandbox& s) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        if (text[at] == '{') {
            for (const auto& [name, value] : s.names) {
                if (!text.substr(at).starts_with(name)) continue;
                out += value;
                at += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

std::optional<KernelRequest> request_of(std::string_view input) {
    KernelRequest request;
    const std::size_t line_end = input.find('\n');
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view request_line = input.substr(0, line_end);
    input.remove_prefix(line_end + 1);
    const std::size_t space = request_line.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    request.method = std::string(request_line.substr(0, space));
    const std::string_view target = request_line.substr(space + 1);
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    while (!input.empty() && !input.starts_with('\n')) {
        const std::size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (!input.empty()) input.remove_prefix(1);
    request.body = std::string(input);
    request.host = "127.0.0.1:8765";
    request.authenticated = true;
    request.peer_address = "127.0.0.1";
    return request;
}

// Texts of an exception, a library or the source rather than of the user's request.
constexpr std::string_view kInternalTexts[] = {"std::", "basic_string", "what()", "filesystem error", "bad_optional", "bad_variant",
                                               "bad_expected", "vector::", "sqlite3", "SQL logic", ".cpp", "VESTRAL_SOURCE"};

void check_json_object(std::string_view body) {
    auto json = json::parse(body);
    if (!json || json->as_object() == nullptr) broken("a body that is no JSON object", body);
}

void check_reply(const KernelResponse& reply, const std::string& asked, const Sandbox& s) {
    if (reply.status < 200 || reply.status > 599 || reply.content_type != "application/json") broken("a reply without a JSON status", reply.body);
    check_json_object(reply.body);
    if (reply.status < 400) return;
    const auto json = json::parse(reply.body);
    const json::Value* error = json->find("error");
    const json::Value* message = error != nullptr ? error->find("message") : nullptr;
    if (message == nullptr || message->as_string() == nullptr || message->as_string()->empty()) broken("an error without a message", reply.body);
    const std::string& text = *message->as_string();
    // Said by the kernel, not quoted from the request: an internal text, or a file of its own (a
    // temporary, staging, lock or content-store file).
    auto quoted = [&](std::string_view said) { return asked.find(said) != std::string::npos; };
    for (std::string_view internal : kInternalTexts) {
        if (text.find(internal) != std::string::npos && !quoted(internal)) broken("an error in internal terms", text);
    }
    for (const std::string& own : {s.tmp.string(), s.template_home.string(), std::string("/objects/sha256/"), std::string(".partial"),
                                   std::string(".lock")}) {
        if (text.find(own) != std::string::npos && !quoted(own)) broken("an error naming a file of the kernel's own", text);
    }
}

// Each block a "data: <JSON object>\n\n".
void check_events(std::string_view events) {
    while (!events.empty()) {
        const std::size_t end = events.find("\n\n");
        if (end == std::string_view::npos || !events.starts_with("data: ")) broken("an event that is no data block", events);
        check_json_object(events.substr(6, end - 6));
        events.remove_prefix(end + 2);
    }
}

// The stream's events until it ends; a pull's within the time a refused connection takes.
void drain(EventSource& source) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (bool ended = false; !ended;) {
        check_events(source.take(ended));
        if (std::chrono::steady_clock::now() > deadline) broken("an event stream that does not end");
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void wait_for_pulls(const PullJobs& pulls) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        bool running = false;
        for (const PullSnapshot& job : pulls.list()) running = running || !is_final_pull_state(job.state);
        if (!running) return;
        if (std::chrono::steady_clock::now() > deadline) broken("a pull that does not end");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

extern "C" void vestral_route_body_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    const Sandbox& s = sandbox();
    const std::string input = expand(std::string_view(reinterpret_cast<const char*>(data), size), s);
    const std::size_t line_end = input.find('\n');
    if (line_end == std::string::npos) return;
    auto request = request_of(std::string_view(input).substr(line_end + 1));
    if (!request) return;
    fresh_home(s);
    KernelState state;
    state.options.address = "127.0.0.1";
    state.options.backend = "native";
    state.home = s.home;
    state.services = s.services;
    state.pulls = std::make_shared<PullJobs>(PullSettings{std::nullopt, "::127.0.0.1:1"});
    if (std::string_view(input).substr(0, line_end) == "served") state.model->bind(served_pack(s));

    const std::string home_before = tree_digest(s.home);
    const std::string outside_before = tree_digest(s.outside);
    KernelResponse reply = route_request(state, *request);
    outcomes[1] = reply.events ? 1 : reply.deferred ? 2 : 0;
    if (reply.deferred) {
        auto headers = std::move(reply.headers);
        reply = reply.deferred->run();
        reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
    }
    if (reply.events) {
        if (reply.status != 200) broken("an event stream that is not a success");
        drain(*reply.events);
    } else {
        check_reply(reply, input, s);
    }
    wait_for_pulls(*state.pulls);
    if (reply.status >= 400) {
        if (const std::string after = tree_digest(s.home); after != home_before) broken("a refusal that changed the home", changes(home_before, after));
    }
    if (const std::string after = tree_digest(s.outside); after != outside_before) broken("a write outside the home", changes(outside_before, after));
    outcomes[0] = reply.status;
}
