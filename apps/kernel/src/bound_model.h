#pragma once
// The model this kernel serves: the pack it was started on or last made the default, verified
// and loaded once. Transcriptions and live sessions hold a use of it; switching the default waits
// for none and refuses while one runs, and a transcription asked for during a switch is refused
// likewise. Once unused for the idle-unload delay, what its executor keeps for it is let go: the
// next use has it loaded again.
// A removal of installed packs and a switch never overlap: each reads the served pack and acts
// on it as one step, so neither binds over or removes a pack the other has just replaced.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "idle_releases.h"
#include "registry/native_execution_services.h"
#include "registry/verified_pack.h"

namespace vestral::kernel {

struct BoundPack {
    std::filesystem::path path;
    std::string architecture;                                   // the verified architecture id
    std::string model_id;                                       // the store's id, else the file name
    std::string pull;                                           // the store's pull reference, else empty
    std::optional<registry::VerifiedPack> model;                // loaded by its executor, without its metadata; none when it failed
    std::optional<std::string> refusal;                          // why it cannot run
};

// How texts name a pack: a store pack by its pull, its object file being the store's, not the
// user's; any other by its file name.
std::string pack_label(const BoundPack& pack);

// Verifies a store pack's bytes against its digest, then the pack's header and identity, then has
// the executor the registry routes it to load it; a pack no executor takes is refused. `home`
// names the store the pack may be listed in.
BoundPack load_bound_pack(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home,
                          const registry::SharedExecutionServices& services);
// Whether the executor keeps one runtime for both: the same file, or two files of the same
// content. Releasing either lets go of the other's too.
bool shares_runtime(const BoundPack& a, const BoundPack& b);
// Lets the executor drop what it keeps for the pack and the system take back its file's pages
// (a pack that never loaded holds nothing).
void release_bound_pack(const BoundPack& pack, const registry::SharedExecutionServices& services);

class BoundModel {
public:
    // A running transcription's hold on the bound pack.
    class Use {
    public:
        Use(Use&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), pack_(std::move(other.pack_)), used_(other.used_.load()) {}
        Use(const Use&) = delete;
        ~Use();
        // None when the kernel serves no model.
        const BoundPack* pack_or_null() const { return pack_.get(); }
        // The pack runs under this use: its end starts the idle delay anew. A use refused before
        // it ran leaves the delay as it was.
        void runs() { used_ = IdleReleases::Used::Ran; }  // from any thread that runs it
        // What the pack's executor let go may be loaded again under this use, which may yet be
        // refused: its end then starts the delay only when none runs.
        void loads() {
            auto nothing = IdleReleases::Used::Nothing;
            used_.compare_exchange_strong(nothing, IdleReleases::Used::Loaded);
        }

    private:
        friend class BoundModel;
        Use(BoundModel* owner, std::shared_ptr<const BoundPack> pack) : owner_(owner), pack_(std::move(pack)) {}
        BoundModel* owner_;
        std::shared_ptr<const BoundPack> pack_;
        std::atomic<IdleReleases::Used> used_ = IdleReleases::Used::Nothing;
    };

    explicit BoundModel(IdleReleases::Clock clock = [] { return std::chrono::steady_clock::now(); }) : idle_(std::move(clock)) {}

    // From now on an unused pack is released after the delay the preferences in `home` give,
    // read as its last use ends; until then it is kept.
    void unload_when_idle(std::optional<std::filesystem::path> home, registry::SharedExecutionServices services);
    // Binding counts as a use that ends at once: an unused pack goes after the delay.
    void bind(BoundPack pack);
    std::shared_ptr<const BoundPack> current() const;
    // None while a default switch runs.
    std::optional<Use> use();
    int active_uses() const;

    // False while a transcription runs or another switch is under way; waits out a removal.
    bool begin_switch();
    void end_switch();

    // Held by a removal from reading the served pack to its end. None while a switch runs.
    std::optional<std::unique_lock<std::mutex>> begin_removal();
    // During a removal: serves `gone` in place of the bound pack; false while a transcription runs.
    bool let_go(BoundPack gone);
    // Runs `act`, which reads the served pack and acts on it as one step without serving it, once no
    // switch runs: at once, else on the switch's thread as it ends, so that its caller never waits
    // for a load. No switch begins until it returns; it waits out a removal.
    void when_settled(std::move_only_function<void()> act);
    // Releases the bound pack if its delay has passed.
    void release_due() { idle_.release_due(); }

private:
    // A use ended: the last one starts the delay, when one of them ran (or loaded it, none running).
    void used(IdleReleases::Used used);

    struct Unload {
        std::optional<std::filesystem::path> home;
        registry::SharedExecutionServices services;
    };
    std::mutex selection_;  // taken before the lock of idle_
    std::shared_ptr<const BoundPack> pack_;
    bool switching_ = false;
    std::vector<std::move_only_function<void()>> after_switch_;
    std::optional<Unload> unload_;  // none: kept while bound
    IdleReleases idle_;             // its lock guards the members above; last: its reaper stops first
};

}  // namespace vestral::kernel
