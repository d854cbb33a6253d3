#pragma once
// Realtime sessions a client may resume: the front end drops every event whose `seq` is not above
// the last one it saw of a session id, so a reconnection under the same id continues the numbers.
// Each paired device has its own ids (none: the operator and the local application): another
// device's id is one it has never used. The table is shared fairly: when it is full, the device
// holding the most ids forgets its least recently used one, so that one device opening many
// sessions pushes out its own ids, not another's.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vestral::kernel {

class RealtimeResumeTable {
public:
    struct Resumed {
        uint64_t last_seq = 0;     // 0: a new session id
        uint32_t generation = 0;   // earlier connections of this id
    };

    explicit RealtimeResumeTable(std::size_t capacity = 256) : capacity_(capacity) {}

    // Counts one more connection of `device`'s `session_id`.
    Resumed begin(const std::optional<std::string>& device, const std::string& session_id);
    // The last `seq` sent for `device`'s `session_id`.
    void record(const std::optional<std::string>& device, const std::string& session_id, uint64_t seq);

private:
    struct Entry {
        std::string device;  // empty for none
        std::string session_id;
        Resumed resumed;
    };
    std::list<Entry>::iterator find(const std::string& device, const std::string& session_id);
    void forget_one();

    std::mutex mutex_;
    std::list<Entry> entries_;                   // most recently used first
    std::map<std::string, std::size_t> held_;    // entries of each device
    std::size_t capacity_;
};

}  // namespace vestral::kernel
