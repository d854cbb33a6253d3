#pragma once
// What of a models folder belongs to the model store: the reference files refs/{model}/{quant}.json
// and the content objects objects/sha256/{digest}/content, reached through real folders. Anything
// else in the folder is the user's and is never listed, moved or removed. Beside each object, a
// record of the digest its bytes were last found to have, in the file's state then, spares the
// next process a read of the whole pack; it is neither listed nor moved, and goes with its folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::model_store {

// The name of that record in an object's folder.
inline constexpr std::string_view kContentDigestRecordName = "content.verified";

struct StoreFile {
    std::filesystem::path path;
    uint64_t size = 0;
};

// The store's files under `models_dir`, references first; a folder that does not exist has none.
std::expected<std::vector<StoreFile>, std::string> collect_store_files(const std::filesystem::path& models_dir);

// The store's folders under `models_dir` (refs, each model's, objects, objects/sha256 and each
// digest's) that are real folders, each before the folder that holds it; links are not followed.
std::vector<std::filesystem::path> store_folders(const std::filesystem::path& models_dir);

// Every digest, as written, that a reference file under `models_dir` holds (each run of exactly 64
// hex digits in its text), read whatever else is wrong with the file: what any reference may still
// name. Fails when a folder or reference there cannot be read, since what it names is then unknown.
std::expected<std::set<std::string>, std::string> digests_named_by_references(const std::filesystem::path& models_dir);

// Removes each content object under `models_dir` that no reference names (as above) and `kept`
// (lower case) does not: a real folder objects/sha256/<digest> holding nothing but its content and
// digest record. The caller holds the store's selection lock, under which every commit moves its
// object in and writes its reference, so no commit's object is taken for one without. Nothing
// goes when a reference cannot be read. Returns how many went.
std::size_t remove_unreferenced_objects(const std::filesystem::path& models_dir, const std::set<std::string>& kept);

// Removes the store's folders under `models_dir` that are empty, or hold nothing but the digest
// record of an object that is gone; the folder itself stays.
void remove_empty_store_folders(const std::filesystem::path& models_dir);

}  // namespace vestral::model_store
