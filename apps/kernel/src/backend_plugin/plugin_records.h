#pragma once
// What the backend plugin mode prints: one compact JSON object per line on standard output,
// flushed at once so the desktop reads progress while the work goes on. Every record carries
// schema_version 1 and an event; a failed verb ends with one failure record.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace vestral::kernel::backend_plugin {

struct PluginFailure {
    std::string failure_class;  // "io", "verification", "unsupported_device", "qualification", "pack_in_use"
    std::string code;
    std::string message;
    std::optional<std::string> qualification_scope;
};

// A pack as the desktop reads it. `vendor` is the backend name ("vulkan", "cuda", "hip") and is
// also written as backend_id, which the desktop compares with the backend it asked for; the
// catalog's own identifier goes out as pack_id.
struct PackView {
    std::string vendor;
    std::string pack_id;
    std::string version;
    std::string artifact_fingerprint;
    std::string host_abi_fingerprint;
    std::string device_target;
    std::string driver_version;
    uint64_t size_bytes = 0;
    uint64_t protected_bytes = 0;
};

class RecordOut {
public:
    explicit RecordOut(std::ostream& out) : out_(out) {}

    // A writer already inside the record's object, holding schema_version and event.
    static json::Writer begin(std::string_view event);
    // Closes the object and prints it as one line.
    void end(json::Writer& w);

    void event(std::string_view event);
    void progress(std::string_view event, std::optional<uint64_t> bytes_done, std::optional<uint64_t> bytes_total,
                  std::string_view done_key = "bytes_done");
    // The activation view (without sizes) or the installed view (with them).
    void pack(std::string_view event, const PackView& pack, bool with_sizes);
    void failure(const PluginFailure& failure);

private:
    std::ostream& out_;
};

void write_pack_fields(json::Writer& w, const PackView& pack, bool with_sizes);

}  // namespace vestral::kernel::backend_plugin
