/*
 * Loads test data from the data directory below the compiled-in source root, whole or split into
 * lines. A file that cannot be opened gives an empty string, and so no lines, instead of an error.
 */
#pragma once
// The committed byte-level BPE vocabulary (scripts/decoding_bpe_goldens.py) and its goldens.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vestral::decoding::testing {

inline std::string read_data_file(const std::string& name) {
    std::ifstream in(std::string(VESTRAL_TEST_SOURCE_DIR) + "/data/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_data_lines(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(read_data_file(name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace vestral::decoding::testing
