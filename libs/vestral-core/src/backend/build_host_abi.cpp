/*
 * Gathers the constants of the generated values header into one BackendHostAbi, copying each text
 * into a string the result owns.
 */
#include "backend/build_host_abi.h"

#include "backend/build_host_abi_values.h"

namespace vestral::backend {

BackendHostAbi build_host_abi_identity() {
    namespace v = build_host_abi;
    // Values are matched by position, so their order has to follow BackendHostAbi; two swapped
    // texts would still compile.
    return BackendHostAbi{3,
                          std::string(v::kFingerprint),
                          std::string(v::kTarget),
                          std::string(v::kCrt),
                          std::string(v::kToolchain),
                          std::string(v::kCompileFlagsSha256),
                          v::kGgmlBackendApiVersion,
                          std::string(v::kGgmlRevision),
                          std::string(v::kGgmlHeadersSha256),
                          std::string(v::kVestralFfiSha256),
                          std::string(v::kVestralExtensionSha256)};
}

}  // namespace vestral::backend
