#pragma once
// Installing the selected catalog pack: every file fetched into a staging folder and checked
// against the signed catalog, archives extracted inside it, backend.json written, the whole
// folder fully verified, and only then renamed into the install tree. The store is held only to
// make the staging folder and for the rename, so other verbs do not wait for a download.
#include <expected>
#include <filesystem>
#include <functional>

#include "backend/catalog_files.h"
#include "backend_plugin/pack_selection.h"
#include "backend_plugin/pack_store.h"
#include "backend_plugin/plugin_records.h"
#include "catalog/model_catalog.h"

namespace vestral::kernel::backend_plugin {

// Places one catalog file's bytes at `dest` (a new path), refusing bytes that differ from the
// file's signed size and digest.
using FileFetch = std::function<std::expected<void, PluginFailure>(const catalog::CatalogBackendFile& file,
                                                                   const std::filesystem::path& dest)>;

std::expected<StoredPack, PluginFailure> install_selected_pack(const std::filesystem::path& home,
                                                               const SelectedPack& pack, const FileFetch& fetch,
                                                               RecordOut& out);

// The fetch of the "prepare-provider" verb (HTTPS downloads with progress records) and of the
// "import" verb (copies from a folder that holds the catalog's files under their names). Downloads
// are staged in <home>/backends/.partial/<artifact fingerprint>/, held by one run at a time, so a
// run that was killed or lost its connection is continued by the next; the folder goes once the
// pack is installed, unless another run holds it by then.
FileFetch download_fetch(const PluginSettings& settings, const std::filesystem::path& home,
                         const backend::CatalogBackend& entry, RecordOut& out);
// Once `installed` is: its folder and those of packs `catalog` no longer names, each unless a run
// holds it.
void remove_partial_downloads(const std::filesystem::path& home, const catalog::ModelCatalog& catalog,
                              const backend::CatalogBackend& installed);
// Once `vendor`'s packs are uninstalled: the folders of every pack of the vendor `catalog` names
// and of those it no longer names, each unless a run holds it.
void remove_vendor_partial_downloads(const std::filesystem::path& home, const catalog::ModelCatalog& catalog,
                                     backend::BackendVendor vendor);
FileFetch folder_fetch(const std::filesystem::path& home, const std::filesystem::path& folder);

}  // namespace vestral::kernel::backend_plugin
