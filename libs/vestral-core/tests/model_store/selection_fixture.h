/*
 * Turns a set of editable fields into the JSON text of a selection. The same member writer
 * produces both the compact string that is hashed and the laid-out text, so the two cannot drift
 * apart. The fields are read when the text is made, so a test can edit them first and still get a
 * matching checksum, or set the checksum to force a mismatch.
 */
#pragma once
// Selection documents written by hand, as the kernel would commit them, with their checksum
// computed here from the canonical compact form.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/sha256.h"
#include "store_fixture.h"

namespace vestral::testing {

struct SelectionDoc {
    uint32_t schema_version = 2;
    uint64_t generation = 1;
    std::string status = "installed";
    std::optional<std::string> pull, model_id, quant, architecture_id;
    std::optional<std::pair<std::string, uint64_t>> expected_pack;
    std::optional<std::string> pinned_quant;  // nullopt: auto
    bool write_quant_preference = true;
    std::string execution_intent = "local:auto";
    std::optional<std::string> checksum;  // nullopt: the correct one

    static std::string opt(const std::optional<std::string>& v) { return v ? q(*v) : "null"; }

    // The order of the keys is part of the checksum: moving one changes the hash, and it no longer
    // equals selection_checksum. The separator goes between top-level members, and the nested
    // objects stay compact.
    std::string members(const std::string& checksum_text, const std::string& sep) const {
        std::string pack = expected_pack ? "{\"sha256\":" + q(expected_pack->first) +
                                               ",\"size_bytes\":" + std::to_string(expected_pack->second) + "}"
                                         : "null";
        std::string pref = pinned_quant ? "{\"mode\":\"pinned\",\"quant\":" + q(*pinned_quant) + "}" : "{\"mode\":\"auto\"}";
        return "\"schema_version\":" + std::to_string(schema_version) + sep + "\"selection_generation\":" +
               std::to_string(generation) + sep + "\"status\":" + q(status) + sep + "\"pull\":" + opt(pull) + sep +
               "\"model_id\":" + opt(model_id) + sep + "\"quant\":" + opt(quant) + sep + "\"architecture_id\":" +
               opt(architecture_id) + sep + "\"expected_pack\":" + pack + sep + "\"quant_preference\":" + pref + sep +
               "\"execution_intent\":" + q(execution_intent) + sep + "\"checksum\":" + q(checksum_text);
    }

    // The hash covers the checksum member with an empty value, since a hash cannot contain itself.
    std::string correct_checksum() const { return sha256_hex("{" + members("", ",") + "}"); }

    // Pretty, as a writer would lay it out; the quant preference may be left out when auto.
    std::string text() const {
        std::string body = members(checksum.value_or(correct_checksum()), ",\n  ");
        // Removes the member together with its comma and line break, so no doubled comma is left.
        // The length is that of the auto form, so pinned_quant must be unset here. The checksum
        // above was already taken with the member present.
        if (!write_quant_preference) body.replace(body.find("\"quant_preference\""), std::string("\"quant_preference\":{\"mode\":\"auto\"},\n  ").size(), "");
        return "{\n  " + body + "\n}\n";
    }
};

inline SelectionDoc installed_selection(const std::string& model, const std::string& quant, const std::string& digest,
                                        uint64_t size) {
    SelectionDoc doc;
    // Joins the two into the form an installed record needs: "m" and "q8_0" give "m:q8_0".
    doc.pull = model + ":" + quant;
    doc.model_id = model;
    doc.quant = quant;
    doc.architecture_id = "whisper-encoder-decoder";
    doc.expected_pack = {{digest, size}};
    return doc;
}

}  // namespace vestral::testing
