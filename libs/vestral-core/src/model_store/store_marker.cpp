/*
 * Creates and recognises the marker file of a model store, treating a marker that is already
 * there, or that another writer adds during the call, as success.
 */
#include "model_store/store_marker.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/atomic_write.h"

namespace vestral::model_store {

namespace {

constexpr std::string_view kMarkerText = "This folder is a Vestral model store.\n";

}  // namespace

std::expected<void, IoError> mark_model_store(const std::filesystem::path& models_dir) {
    if (is_marked_model_store(models_dir)) return {};
    auto written = write_new_file(models_dir / kStoreMarkerName, kMarkerText);
    // Another writer may have marked it in the meantime.
    if (!written && written.error().code == EEXIST && is_marked_model_store(models_dir)) return {};
    // An EEXIST that gets this far means no regular file was found under the marker's name, so the
    // caller receives it as an error.
    return written;
}

bool is_marked_model_store(const std::filesystem::path& folder) {
    struct stat st {};
    const std::filesystem::path marker = folder / kStoreMarkerName;
    return ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vestral::model_store
