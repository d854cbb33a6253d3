#pragma once

namespace vestral {

// Builds one visitor for std::visit out of several lambdas.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace vestral
