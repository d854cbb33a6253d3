#include "model_store/selection_error.h"

namespace vestral::model_store {

namespace {

struct Display {
    using E = DefaultSelectionError;
    std::string operator()(const E::Config& e) const { return e.error.to_string(); }
    std::string operator()(const E::Pull& e) const { return e.error.to_string(); }
    std::string operator()(const E::Catalog& e) const { return e.text; }
    std::string operator()(const E::Corrupt& e) const {
        return "corrupt active model selection at " + e.path.string() + ": " + e.message;
    }
    std::string operator()(const E::NotCommitted& e) const { return "default selection was not committed: " + e.text; }
};

}  // namespace

std::string DefaultSelectionError::to_string() const { return std::visit(Display{}, kind); }

}  // namespace vestral::model_store
