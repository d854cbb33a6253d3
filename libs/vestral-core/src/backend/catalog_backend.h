#pragma once
// A backend pack as the signed catalog publishes it: identity, the device targets and driver it
// needs, the catalog's activation statement, the host ABI its plugin was built against and the
// files that make it up. Reading checks shape only; the catalog's validation and the parts that
// use an entry decide what its values must look like.
#include <optional>
#include <string>
#include <vector>

#include "backend/backend_host_abi.h"
#include "backend/backend_vendor.h"
#include "backend/catalog_backend_activation.h"
#include "backend/catalog_files.h"
#include "json/record.h"

namespace vestral::backend {

struct CatalogBackend {
    std::string id;
    BackendVendor vendor = BackendVendor::Unrecognized;
    std::string version;
    std::string display_name;
    std::optional<std::string> description;
    std::vector<std::string> targets;
    // Also read under its older key "min_driver".
    std::optional<std::string> min_driver_api;
    std::string min_cli_version;
    CatalogBackendActivation activation;
    BackendHostAbi host_abi;
    std::vector<catalog::CatalogBackendFile> files;

    using A = CatalogBackend;
    static constexpr auto json_record = json::record(
        "CatalogBackend", json::lenient, json::field("id", &A::id), json::field("vendor", &A::vendor),
        json::field("version", &A::version), json::field("display_name", &A::display_name),
        json::field("description", &A::description, json::defaulted()),
        json::field("targets", &A::targets, json::defaulted()),
        json::field("min_driver_api", &A::min_driver_api, json::defaulted(), json::alias("min_driver")),
        json::field("min_cli_version", &A::min_cli_version),
        json::field("activation", &A::activation, json::defaulted()), json::field("host_abi", &A::host_abi),
        json::field("files", &A::files));
};

}  // namespace vestral::backend
