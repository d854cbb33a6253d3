/*
 * Writes the pack through its JSON codec, adding no fields of its own.
 */
#include "installed_pack_writer.h"

#include "model_store/installed_pack_json.h"

namespace vestral::kernel {

void write_installed_pack(json::Writer& w, const model_store::InstalledPack& pack) {
    json::Codec<model_store::InstalledPack>::write(w, pack);
}

}  // namespace vestral::kernel
