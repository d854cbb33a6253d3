/*
 * Builds each record in a json::Writer and prints it only when it is closed. begin opens the
 * object, the caller adds its keys, and end closes and writes it, so a record that is begun but
 * never ended prints nothing. write_pack_fields neither opens nor closes an object, which lets the
 * same fields fill a whole record or an object nested in one.
 */
#include "backend_plugin/plugin_records.h"

namespace vestral::kernel::backend_plugin {

json::Writer RecordOut::begin(std::string_view event) {
    json::Writer w;
    w.begin_object();
    w.key("schema_version");
    w.u64(1);
    w.key("event");
    w.string(event);
    return w;
}

void RecordOut::end(json::Writer& w) {
    w.end_object();
    out_ << w.str() << '\n' << std::flush;
}

void RecordOut::event(std::string_view event) {
    json::Writer w = begin(event);
    end(w);
}

// An unknown count leaves its key out, so a reader can tell it from a real 0. With 5 bytes done
// and no total, only done_key is written, with the value 5.
void RecordOut::progress(std::string_view event, std::optional<uint64_t> bytes_done,
                         std::optional<uint64_t> bytes_total, std::string_view done_key) {
    json::Writer w = begin(event);
    if (bytes_done) {
        w.key(done_key);
        w.u64(*bytes_done);
    }
    if (bytes_total) {
        w.key("bytes_total");
        w.u64(*bytes_total);
    }
    end(w);
}

void write_pack_fields(json::Writer& w, const PackView& pack, bool with_sizes) {
    // An empty string is still written, so these eight keys are present in every pack object.
    for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"backend_id", &pack.vendor},
                              {"vendor", &pack.vendor},
                              {"pack_id", &pack.pack_id},
                              {"version", &pack.version},
                              {"artifact_fingerprint", &pack.artifact_fingerprint},
                              {"host_abi_fingerprint", &pack.host_abi_fingerprint},
                              {"device_target", &pack.device_target},
                              {"driver_version", &pack.driver_version}}) {
        w.key(key);
        w.string(*value);
    }
    if (!with_sizes) return;
    w.key("size_bytes");
    w.u64(pack.size_bytes);
    w.key("protected_bytes");
    w.u64(pack.protected_bytes);
}

void RecordOut::pack(std::string_view event, const PackView& pack, bool with_sizes) {
    json::Writer w = begin(event);
    write_pack_fields(w, pack, with_sizes);
    end(w);
}

void RecordOut::failure(const PluginFailure& failure) {
    json::Writer w = begin("failed");
    w.key("class");
    w.string(failure.failure_class);
    w.key("code");
    w.string(failure.code);
    w.key("message");
    w.string(failure.message);
    if (failure.qualification_scope) {
        w.key("qualification_scope");
        w.string(*failure.qualification_scope);
    }
    end(w);
}

}  // namespace vestral::kernel::backend_plugin
