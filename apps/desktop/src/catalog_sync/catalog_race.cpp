#include "catalog_sync/catalog_race.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop_log/thread_entry.h"
#include "updater/http_get.h"

namespace vestral::catalog_sync {

namespace {

using Result = std::expected<FetchedCatalog, catalog::CatalogError>;

// Results from the racers to the caller. The channel counts its senders, so the receiver learns
// when every racer has finished without sending.
struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Result> results;
    std::size_t senders = 0;
};

class Sender {
public:
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
        std::lock_guard lock(channel_->mutex);
        ++channel_->senders;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        std::lock_guard lock(channel_->mutex);
        --channel_->senders;
        channel_->ready.notify_all();
    }
    // Once the receiver has gone the result is simply dropped with the channel.
    void send(Result result) {
        std::lock_guard lock(channel_->mutex);
        channel_->results.push_back(std::move(result));
        channel_->ready.notify_all();
    }

private:
    std::shared_ptr<Channel> channel_;
};

// Nothing when every sender has gone and nothing is left to receive.
std::optional<Result> receive(Channel& channel) {
    std::unique_lock lock(channel.mutex);
    channel.ready.wait(lock, [&] { return !channel.results.empty() || channel.senders == 0; });
    if (channel.results.empty()) return std::nullopt;
    Result result = std::move(channel.results.front());
    channel.results.pop_front();
    return result;
}

// What every racer shares: it outlives the call when a loser is still running.
struct RaceInput {
    catalog::CatalogTrust trust;
    CatalogClientSettings client;
    std::string location;
};

// Losers still running when the process ends are stopped and joined: none may be inside the
// HTTP client, or still releasing what it holds, while the process tears the client library down.
class LiveRacers {
public:
    // The library's own exit-time cleanup is then registered before this object's destructor,
    // so it runs after it.
    LiveRacers() { desktop::init_http_client(); }
    ~LiveRacers() {
        std::vector<Racer> racers;
        {
            std::lock_guard lock(mutex_);
            for (const auto& race : races_) {
                if (auto input = race.lock()) input->client.stop->store(true);
            }
            racers = std::move(racers_);
        }
        // A joined thread has also dropped its copies and its thread-local state.
        for (Racer& racer : racers) racer.thread.join();
    }
    // Runs `body` on a thread of its own; throws std::system_error when none can start.
    void start(const std::shared_ptr<RaceInput>& input, std::function<void()> body) {
        std::lock_guard lock(mutex_);
        std::erase_if(races_, [](const auto& race) { return race.expired(); });
        // Finished racers are joined here, so the list holds only the ones still running.
        std::erase_if(racers_, [](Racer& racer) {
            if (!racer.done->load()) return false;
            racer.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([body = std::move(body), done]() mutable {
            body();
            body = nullptr;
            done->store(true);
        });
        racers_.push_back({std::move(thread), std::move(done)});
        races_.push_back(input);
    }

private:
    struct Racer {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::vector<std::weak_ptr<RaceInput>> races_;
    std::vector<Racer> racers_;
};

LiveRacers& live_racers() {
    static LiveRacers racers;
    return racers;
}

// One racer: its pair's result goes to the channel, whoever still listens.
void catalog_race_worker(const std::shared_ptr<const RaceInput>& input, const std::shared_ptr<Sender>& sender,
                         const TransportPair& pair) {
    desktop::run_thread_body(kCatalogRaceThreadName, [&] {
        sender->send(fetch_catalog_pair(input->trust, input->location, input->client, pair));
    });
}

catalog::CatalogError race_read_error(std::string_view location, std::string message) {
    return catalog::CatalogError{catalog::CatalogError::Read{std::string(location), std::move(message)}};
}

}  // namespace

std::expected<FetchedCatalog, catalog::CatalogError> race_catalog_pairs(const catalog::CatalogTrust& trust,
                                                                        const CatalogClientSettings& client,
                                                                        std::string_view location,
                                                                        const std::vector<TransportPair>& pairs) {
    auto input = std::make_shared<RaceInput>(trust, client, std::string(location));
    auto channel = std::make_shared<Channel>();
    {
        Sender own(channel);
        for (const auto& pair : pairs) {
            auto sender = std::make_shared<Sender>(channel);
            try {
                live_racers().start(input, [shared = std::shared_ptr<const RaceInput>(input), sender = std::move(sender), pair] {
                    catalog_race_worker(shared, sender, pair);
                });
            } catch (const std::system_error& e) {
                return std::unexpected(race_read_error(location, e.code().message()));
            }
        }
    }
    std::optional<catalog::CatalogError> last;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto result = receive(*channel);
        if (!result) break;
        if (*result) return std::move(**result);
        last = std::move(result->error());
    }
    if (last) return std::unexpected(std::move(*last));
    return std::unexpected(race_read_error(location, "catalog race produced no result"));
}

}  // namespace vestral::catalog_sync
