/*
 * Models each failure as a small struct holding the facts of that failure, and gathers the structs
 * of one area in a `kind` variant inside an outer error struct. Code that handles an error looks
 * at the alternative held; code that shows it calls the fmt_ function declared after the struct,
 * which supplies the wording.
 */
#pragma once
// The errors of the catalog module: reading, caching and resolving against the model catalog,
// resolving model references against the model families, and choosing a backend pack. Every
// variant holds owned copies, so an error outlives whatever caused it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "common/io_error.h"
#include "json/error.h"

namespace vestral::catalog {

// A default-constructed value holds the first alternative, UnsupportedSchema with version 0, so
// code that creates an error must set `kind` itself.
struct CatalogError {
    struct UnsupportedSchema { std::uint32_t schema_version = 0; };
    struct Read { std::string location; std::string message; };
    struct Parse { std::string label; json::Error error; };
    struct Cache { std::filesystem::path path; IoError error; };
    struct CreateHome { std::filesystem::path path; IoError error; };
    struct Security { std::string location; std::string message; };
    // Kept apart from Security because the signature did verify here; it is the content, entries
    // marked as not public, that is refused.
    struct StagedEntries { std::string location; };
    struct Invalid { std::string message; };
    struct InvalidPullReference { std::string reference; };
    struct ModelNotFound { std::string reference; };
    struct ModelNeedsNewerBuild { std::string model_id; std::string required; std::string current; };
    struct AmbiguousModelReference { std::string reference; std::vector<std::string> candidates; };
    // The available pulls are shown to the user exactly as stored, separated by commas.
    struct QuantNotProvided { std::string model_id; std::string quant; std::vector<std::string> available_pulls; };
    struct RecommendedQuantMissing { std::string model_id; std::string recommended_quant; };
    struct ConflictingQuantSelection { std::string reference_quant; std::string option_quant; };

    // An alternative added here needs a lambda in fmt_catalog_error, or that function stops
    // compiling. The first position also decides what a default-constructed error holds.
    std::variant<UnsupportedSchema, Read, Parse, Cache, CreateHome, Security, StagedEntries, Invalid,
                 InvalidPullReference, ModelNotFound, ModelNeedsNewerBuild, AmbiguousModelReference,
                 QuantNotProvided, RecommendedQuantMissing, ConflictingQuantSelection>
        kind;
};

std::string fmt_catalog_error(const CatalogError& error);

struct ModelReferenceError {
    struct InvalidReference { std::string reference; };
    struct UnknownModel { std::string reference; };
    struct FamilyLacksTag { std::string family; std::string tag; std::vector<std::string> available_tags; };
    struct Ambiguous { std::string reference; std::vector<std::string> candidates; };
    struct DefaultVariantWithoutCard { std::string family; std::string variant; };

    std::variant<InvalidReference, UnknownModel, FamilyLacksTag, Ambiguous, DefaultVariantWithoutCard> kind;
};

std::string fmt_model_reference_error(const ModelReferenceError& error);

struct BackendSelectionError {
    // Carries no data because its message is fixed.
    struct NoBackends {};
    struct UnknownBackend { std::string id; std::vector<std::string> available_ids; };
    struct NewerBuildNeeded { std::string id; std::string required; std::string current; };
    struct NoMatch { std::string backend_kind; std::string host_abi; std::string device_target; };
    // Holds the same three search terms as NoMatch, plus the packs that all fitted them.
    struct SeveralMatch {
        std::string backend_kind;
        std::string host_abi;
        std::string device_target;
        std::vector<std::string> matches;
    };

    std::variant<NoBackends, UnknownBackend, NewerBuildNeeded, NoMatch, SeveralMatch> kind;
};

std::string fmt_backend_selection_error(const BackendSelectionError& error);

}  // namespace vestral::catalog
