#include "installed_pack_writer.h"

namespace vestral::kernel {

void write_installed_pack(json::Writer& w, const model_store::InstalledPack& pack) {
    w.begin_object();
    for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"model_id", &pack.model_id},
                              {"display_name", &pack.display_name},
                              {"quant", &pack.quant},
                              {"suffix", &pack.suffix},
                              {"pull", &pack.pull},
                              {"filename", &pack.filename},
                              {"path", &pack.path},
                              {"url", &pack.url},
                              {"hf_revision", &pack.hf_revision},
                              {"sha256", &pack.sha256}}) {
        w.key(key);
        w.string(*value);
    }
    w.key("size_bytes");
    w.u64(pack.size_bytes);
    w.key("installed_at_unix_seconds");
    w.u64(pack.installed_at_unix_seconds);
    w.key("source");
    if (pack.source) {
        w.string(*pack.source);
    } else {
        w.null();
    }
    w.end_object();
}

}  // namespace vestral::kernel
