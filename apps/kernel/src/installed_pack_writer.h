#pragma once
#include "json/writer.h"
#include "model_store/installed_pack.h"

namespace vestral::kernel {

// The store's installed-pack record as the kernel's replies carry it.
void write_installed_pack(json::Writer& w, const model_store::InstalledPack& pack);

}  // namespace vestral::kernel
