#pragma once
// The detached manifest beside a catalog: the URL it belongs to, the digest of its exact bytes,
// its epoch and the signature over the text those values make. Every key is required and no
// other key is allowed, in the manifest and in its signature.
#include <cstdint>
#include <string>

#include "json/record.h"

namespace vestral::catalog {

struct CatalogSignature {
    std::string algorithm;
    std::string key_id;
    std::string value;

    static constexpr auto json_record = json::record(
        "CatalogSignature", json::strict, json::field("algorithm", &CatalogSignature::algorithm),
        json::field("key_id", &CatalogSignature::key_id), json::field("value", &CatalogSignature::value));
};

struct CatalogSignatureManifest {
    std::uint32_t schema_version = 0;
    std::string catalog_url;
    std::string catalog_sha256;
    std::uint64_t catalog_epoch = 0;
    CatalogSignature signature;

    using M = CatalogSignatureManifest;
    static constexpr auto json_record = json::record(
        "CatalogSignatureManifest", json::strict, json::field("schema_version", &M::schema_version),
        json::field("catalog_url", &M::catalog_url), json::field("catalog_sha256", &M::catalog_sha256),
        json::field("catalog_epoch", &M::catalog_epoch), json::field("signature", &M::signature));
};

// The six LF-ended lines the signature covers, values exactly as they stand in the manifest.
std::string catalog_manifest_message(const CatalogSignatureManifest& manifest);

}  // namespace vestral::catalog
