/*
 * Finds the cheapest one-to-one matching by adding one row at a time along a cheapest chain of
 * reassignments. The solver needs at least as many columns as rows, so the entry point swaps their
 * roles when there are more rows, and it converts the solver's 1-based result into 0-based
 * columns.
 */
#include "diarization/assignment.h"

#include <limits>

namespace vestral::diarization {
namespace {

// The potentials form of the method for rows <= cols: column 0 is a sentinel, rows and columns
// count from 1; per column the row it holds.
std::vector<std::size_t> assign_rows(std::span<const double> cost, std::size_t rows, std::size_t cols, bool transposed) {
    const double inf = std::numeric_limits<double>::infinity();
    // Reads the caller's matrix with its axes swapped instead of copying it; rows and cols here
    // are already the swapped sizes.
    auto at = [&](std::size_t r, std::size_t c) { return transposed ? cost[c * rows + r] : cost[r * cols + c]; };
    // The potentials u and v keep cost - u - v at zero for matched pairs and not below zero for
    // the others, which is what proves the matching cheapest.
    std::vector<double> u(rows + 1, 0.0), v(cols + 1, 0.0);
    std::vector<std::size_t> held(cols + 1, 0), way(cols + 1, 0);
    for (std::size_t r = 1; r <= rows; ++r) {
        held[0] = r;
        std::size_t c0 = 0;
        std::vector<double> least(cols + 1, inf);
        std::vector<bool> used(cols + 1, false);
        // Grows the search from the new row by the nearest unused column until it reaches one that
        // holds no row; rows <= cols means one is left.
        do {
            used[c0] = true;
            const std::size_t r0 = held[c0];
            double delta = inf;
            std::size_t c1 = 0;
            for (std::size_t c = 1; c <= cols; ++c) {
                if (used[c]) continue;
                const double reduced = at(r0 - 1, c - 1) - u[r0] - v[c];
                if (reduced < least[c]) {
                    least[c] = reduced;
                    way[c] = c0;
                }
                if (least[c] < delta) {
                    delta = least[c];
                    c1 = c;
                }
            }
            // Shifting by delta keeps the matched pairs reached so far at zero and brings the pair
            // leading to c1 down to zero.
            for (std::size_t c = 0; c <= cols; ++c) {
                if (used[c]) {
                    u[held[c]] += delta;
                    v[c] -= delta;
                } else {
                    least[c] -= delta;
                }
            }
            c0 = c1;
        } while (held[c0] != 0);
        // Walks back to the sentinel, each column taking the row of the column before it. For rows
        // (1, 2) and (1, 5), the second row takes the first column and pushes the first row to the
        // second, for a total of 3 instead of 6.
        do {
            const std::size_t c1 = way[c0];
            held[c0] = held[c1];
            c0 = c1;
        } while (c0 != 0);
    }
    return held;
}

}  // namespace

std::vector<int> min_cost_assignment(std::span<const double> cost, std::size_t rows, std::size_t cols) {
    std::vector<int> out(rows, -1);
    if (rows == 0 || cols == 0) return out;
    if (rows <= cols) {
        const std::vector<std::size_t> held = assign_rows(cost, rows, cols, false);
        for (std::size_t c = 1; c <= cols; ++c) {
            if (held[c] != 0) out[held[c] - 1] = static_cast<int>(c - 1);
        }
        return out;
    }
    // More rows than columns: each column takes a row.
    const std::vector<std::size_t> held = assign_rows(cost, cols, rows, true);
    // The solver's columns are the caller's rows here, so a row whose slot holds 0 was left over
    // and keeps its -1.
    for (std::size_t r = 1; r <= rows; ++r) {
        if (held[r] != 0) out[r - 1] = static_cast<int>(held[r] - 1);
    }
    return out;
}

}  // namespace vestral::diarization
