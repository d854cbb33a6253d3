#include "catalog_sync/catalog_race.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop_log/thread_entry.h"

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

// One racer: its pair's result goes to the channel, whoever still listens.
void catalog_race_worker(const std::shared_ptr<const RaceInput>& input, const std::shared_ptr<Sender>& sender,
                         const TransportPair& pair) {
    desktop::run_thread_body(kCatalogRaceThreadName, [&] {
        sender->send(fetch_catalog_pair(input->trust, input->location, input->client, pair));
    });
}

catalog::CatalogError read_error(std::string_view location, std::string message) {
    return catalog::CatalogError{catalog::CatalogError::Read{std::string(location), std::move(message)}};
}

}  // namespace

std::expected<FetchedCatalog, catalog::CatalogError> race_catalog_pairs(const catalog::CatalogTrust& trust,
                                                                        const CatalogClientSettings& client,
                                                                        std::string_view location,
                                                                        const std::vector<TransportPair>& pairs) {
    auto input = std::make_shared<const RaceInput>(RaceInput{trust, client, std::string(location)});
    auto channel = std::make_shared<Channel>();
    {
        Sender own(channel);
        for (const auto& pair : pairs) {
            auto sender = std::make_shared<Sender>(channel);
            try {
                std::thread(catalog_race_worker, input, std::move(sender), pair).detach();
            } catch (const std::system_error& e) {
                return std::unexpected(read_error(location, e.code().message()));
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
    return std::unexpected(read_error(location, "catalog race produced no result"));
}

}  // namespace vestral::catalog_sync
