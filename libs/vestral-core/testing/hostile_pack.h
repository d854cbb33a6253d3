#pragma once
// Hostile copies of a valid pack, as a user might import one: the pack read whole through the
// GGUF reader, one edit of its key/value section or of its tensors' shapes or types, and written
// back; and the table runner that loads each copy (served, or only checked as an import checks it)
// and expects it refused with its text.
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "pack_import/local_path_import.h"
#include "packs/runtime_source.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "registry/verified_pack.h"
#include "test_support.h"

namespace vestral::testing {

class HostilePack {
public:
    explicit HostilePack(const std::filesystem::path& valid) {
        gguf_init_params params{false, &data_};
        source_ = gguf_init_from_file(valid.c_str(), params);
        EXPECT_NE(source_, nullptr) << valid;
        meta_ = gguf_init_empty();
        if (source_) copy_kv(source_, meta_);
        for (std::int64_t i = 0; source_ && i < gguf_get_n_tensors(source_); ++i) {
            const char* name = gguf_get_tensor_name(source_, i);
            tensors_.push_back({name, ggml_get_tensor(data_, name)});
        }
    }
    ~HostilePack() {
        for (gguf_context* c : {source_, meta_}) {
            if (c) gguf_free(c);
        }
        for (ggml_context* c : owned_) ggml_free(c);
        if (data_) ggml_free(data_);
    }
    HostilePack(const HostilePack&) = delete;
    HostilePack& operator=(const HostilePack&) = delete;

    // The key/value section the copy is written with, for gguf_set_val_* and gguf_remove_key.
    gguf_context* meta() { return meta_; }
    void set_strings(const char* key, const std::vector<std::string>& values) {
        std::vector<const char*> texts;
        for (const auto& v : values) texts.push_back(v.c_str());
        gguf_set_arr_str(meta_, key, texts.data(), texts.size());
    }
    std::vector<std::string> strings(const char* key) const {
        std::vector<std::string> out;
        const std::int64_t id = gguf_find_key(meta_, key);
        EXPECT_GE(id, 0) << key;
        for (std::size_t i = 0; id >= 0 && i < gguf_get_arr_n(meta_, id); ++i) out.emplace_back(gguf_get_arr_str(meta_, id, i));
        return out;
    }
    // Tensor `name` as zeros of the same type at `ne` (innermost first).
    void reshape(const std::string& name, std::vector<std::int64_t> ne) { remade(name, ne, std::nullopt); }
    // Tensor `name` as zeros of its shape stored as `type`.
    void retype(const std::string& name, ggml_type type) { remade(name, {}, type); }
    void drop(const std::string& name) { std::erase_if(tensors_, [&](const Tensor& t) { return t.name == name; }); }

    void write(const std::filesystem::path& out) const {
        gguf_context* written = gguf_init_empty();
        copy_kv(meta_, written);
        for (const auto& t : tensors_) EXPECT_TRUE(gguf_add_tensor(written, t.tensor)) << t.name;
        EXPECT_TRUE(gguf_write_to_file(written, out.c_str(), false)) << out;
        gguf_free(written);
    }

private:
    struct Tensor {
        std::string name;
        ggml_tensor* tensor;
    };
    void remade(const std::string& name, std::vector<std::int64_t> ne, std::optional<ggml_type> type) {
        for (auto& t : tensors_) {
            if (t.name != name) continue;
            if (ne.empty()) ne.assign(t.tensor->ne, t.tensor->ne + 4);
            ne.resize(4, 1);
            const ggml_type stored = type.value_or(t.tensor->type);
            ggml_init_params p{ggml_row_size(stored, ne[0]) * ne[1] * ne[2] * ne[3] + 2 * ggml_tensor_overhead(), nullptr, false};
            ggml_context* ctx = ggml_init(p);
            owned_.push_back(ctx);
            ggml_tensor* made = ggml_new_tensor_4d(ctx, stored, ne[0], ne[1], ne[2], ne[3]);
            std::memset(made->data, 0, ggml_nbytes(made));
            ggml_set_name(made, name.c_str());
            t.tensor = made;
            return;
        }
        ADD_FAILURE() << "no tensor " << name;
    }
    static void copy_kv(const gguf_context* from, gguf_context* to) {
        for (std::int64_t i = 0; i < gguf_get_n_kv(from); ++i) {
            const char* key = gguf_get_key(from, i);
            const gguf_type type = gguf_get_kv_type(from, i);
            if (type == GGUF_TYPE_STRING) {
                gguf_set_val_str(to, key, gguf_get_val_str(from, i));
            } else if (type == GGUF_TYPE_ARRAY && gguf_get_arr_type(from, i) == GGUF_TYPE_STRING) {
                std::vector<const char*> texts;
                for (std::size_t j = 0; j < gguf_get_arr_n(from, i); ++j) texts.push_back(gguf_get_arr_str(from, i, j));
                gguf_set_arr_str(to, key, texts.data(), texts.size());
            } else if (type == GGUF_TYPE_ARRAY) {
                gguf_set_arr_data(to, key, gguf_get_arr_type(from, i), gguf_get_arr_data(from, i), gguf_get_arr_n(from, i));
            } else {
                copy_scalar(from, to, key, i, type);
            }
        }
    }
    static void copy_scalar(const gguf_context* from, gguf_context* to, const char* key, std::int64_t i, gguf_type type) {
        switch (type) {
            case GGUF_TYPE_UINT8: gguf_set_val_u8(to, key, gguf_get_val_u8(from, i)); break;
            case GGUF_TYPE_INT8: gguf_set_val_i8(to, key, gguf_get_val_i8(from, i)); break;
            case GGUF_TYPE_UINT16: gguf_set_val_u16(to, key, gguf_get_val_u16(from, i)); break;
            case GGUF_TYPE_INT16: gguf_set_val_i16(to, key, gguf_get_val_i16(from, i)); break;
            case GGUF_TYPE_UINT32: gguf_set_val_u32(to, key, gguf_get_val_u32(from, i)); break;
            case GGUF_TYPE_INT32: gguf_set_val_i32(to, key, gguf_get_val_i32(from, i)); break;
            case GGUF_TYPE_FLOAT32: gguf_set_val_f32(to, key, gguf_get_val_f32(from, i)); break;
            case GGUF_TYPE_BOOL: gguf_set_val_bool(to, key, gguf_get_val_bool(from, i)); break;
            case GGUF_TYPE_UINT64: gguf_set_val_u64(to, key, gguf_get_val_u64(from, i)); break;
            case GGUF_TYPE_INT64: gguf_set_val_i64(to, key, gguf_get_val_i64(from, i)); break;
            case GGUF_TYPE_FLOAT64: gguf_set_val_f64(to, key, gguf_get_val_f64(from, i)); break;
            default: ADD_FAILURE() << "key " << key << " of type " << type;
        }
    }

    gguf_context* source_ = nullptr;
    gguf_context* meta_ = nullptr;
    ggml_context* data_ = nullptr;
    std::vector<ggml_context*> owned_;
    std::vector<Tensor> tensors_;
};

// The pack loaded as a user's would be: verified, then one request of a second of tone served
// through fresh execution services; the refusal's text, none when it answered.
inline std::optional<std::string> refusal_when_served(const std::filesystem::path& pack) {
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    auto source = ggml_runtime::open_runtime_source(pack);
    if (!source) return source.error().to_string();
    auto services = registry::build_native_execution_services();
    if (!services) return services.error().to_string();
    auto verified = registry::verify_pack_header(*source);
    if (!verified) return verified.error().to_string();
    auto answered = registry::transcribe_verified_pack(*services, *verified, {}, {audio::AudioSamples::shared(samples), 16000, 1});
    registry::release_verified_pack(*services, *verified);
    if (!answered) return answered.error().to_string();
    return std::nullopt;
}

// The edits the families' tables share.
// The entry under `key` set to `value` (a number, or a list of numbers or texts).
template <class T>
std::function<void(HostilePack&)> set_entry(std::string key, T value) {
    return [key, value](HostilePack& p) {
        if constexpr (std::is_same_v<T, std::uint32_t>) {
            gguf_set_val_u32(p.meta(), key.c_str(), value);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            gguf_set_val_u64(p.meta(), key.c_str(), value);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            p.set_strings(key.c_str(), value);
        } else {
            static_assert(std::is_same_v<T, std::vector<std::uint32_t>>);
            gguf_set_arr_data(p.meta(), key.c_str(), GGUF_TYPE_UINT32, value.data(), value.size());
        }
    };
}
inline std::function<void(HostilePack&)> with_u32(std::string key, std::uint32_t v) { return set_entry(std::move(key), v); }
inline std::function<void(HostilePack&)> with_text(std::string key, std::string v) {
    return [=](HostilePack& p) { gguf_set_val_str(p.meta(), key.c_str(), v.c_str()); };
}
inline std::function<void(HostilePack&)> with_tokens_cut_to(std::size_t n) {
    return [=](HostilePack& p) {
        auto tokens = p.strings("tokenizer.ggml.tokens");
        tokens.resize(n);
        p.set_strings("tokenizer.ggml.tokens", tokens);
    };
}
// The vocabulary size `key` (a number, or text when `as_text`), the token list and the tables
// `tables` all cut to `n` rows of `width`: consistent, but too small for the special ids.
inline std::function<void(HostilePack&)> with_vocabulary_cut_to(const char* key, std::uint32_t n, std::int64_t width, std::vector<std::string> tables,
                                                               bool as_text = false) {
    return [=](HostilePack& p) {
        if (as_text) {
            gguf_set_val_str(p.meta(), key, std::to_string(n).c_str());
        } else {
            gguf_set_val_u32(p.meta(), key, n);
        }
        with_tokens_cut_to(n)(p);
        for (const auto& t : tables) p.reshape(t, {width, n});
    };
}

struct HostileCase {
    std::string name;
    std::function<void(HostilePack&)> edit;
    std::string expected;  // a part of the refusal
};

// Each case's copy of `valid`, loaded by `load` (the refusal's text, none when it loaded), is
// refused with its text; the valid pack itself loads.
inline void expect_each_hostile_pack_refused(const std::filesystem::path& valid, const std::vector<HostileCase>& cases,
                                             const std::function<std::optional<std::string>(const std::filesystem::path&)>& load = refusal_when_served) {
    {
        const auto loaded = load(valid);
        EXPECT_EQ(loaded, std::nullopt) << loaded.value_or("");
    }
    TempDir dir;
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = dir / (std::to_string(&c - cases.data()) + ".gguf");
        {
            HostilePack pack(valid);
            c.edit(pack);
            pack.write(path);
        }
        const auto refused = load(path);
        if (!refused) {
            ADD_FAILURE() << "the pack loaded and answered";
            continue;
        }
        EXPECT_NE(refused->find(c.expected), std::string::npos) << *refused;
    }
}

// The pack check an import and a load both run: its refusal's text, none when it passed.
inline std::optional<std::string> refusal_when_checked(const std::filesystem::path& pack) {
    auto checked = pack_import::check_pack_file(pack);
    if (!checked) return checked.error().message;
    return std::nullopt;
}

// Each case's copy of `valid` is refused by the pack check with its text; `valid` itself passes.
inline void expect_each_refused(const std::filesystem::path& valid, const std::vector<HostileCase>& cases) {
    expect_each_hostile_pack_refused(valid, cases, refusal_when_checked);
}

}  // namespace vestral::testing
