// GGUF context: queries over key/value pairs and tensor entries, and the writer's setters.
#include "../core/ggml-impl.h"
#include "ggml-ext.h"
#include "gguf-impl.h"

#include <cstring>
#include <new>

namespace {

// Holds the GGUF context's C interface: lookups over its key/value pairs and tensor entries, and
// the setters that build a context for writing. Getters turn an id into an entry through one
// bounds-checked helper and answer a bad id with a neutral value instead of failing. Value setters
// build a complete gguf_kv first and hand it to one function that swaps it into the context.
// Tensor setters change an entry and then lay out the data section again, because each offset
// depends on the sizes before it and on the alignment. Ids are plain vector positions, so setting
// or removing a key can change them.
const char * const TYPE_NAMES[GGUF_TYPE_COUNT] = {"u8",   "i8",   "u16", "i16", "u32", "i32", "f32",
                                                  "bool", "str",  "arr", "u64", "i64", "f64"};

// The signed id is tested for negatives before the cast to size_t, so -1 from a failed
// gguf_find_key can be passed straight in and yields null.
const gguf_kv * kv_at(const gguf_context * ctx, int64_t key_id) {
    if (!ctx || key_id < 0 || (size_t)key_id >= ctx->kv.size()) {
        return nullptr;
    }
    return &ctx->kv[(size_t)key_id];
}

// Yields zero unless the stored type is exactly the one asked for: a u32 value read through
// gguf_get_val_i32 gives 0, not a conversion. A caller that must tell a real 0 from a miss checks
// gguf_get_kv_type first.
template <typename T> T scalar(const gguf_context * ctx, int64_t key_id, gguf_type type) {
    const gguf_kv * kv = kv_at(ctx, key_id);
    T v{};
    // The size test keeps the copy within the stored bytes; memcpy is used because the byte vector
    // holds raw bytes, not a T object.
    if (kv && kv->type == type && kv->data.size() == sizeof(T)) {
        std::memcpy(&v, kv->data.data(), sizeof(T));
    }
    return v;
}

const gguf_tensor_info * info_at(const gguf_context * ctx, int64_t tensor_id) {
    if (!ctx || tensor_id < 0 || (size_t)tensor_id >= ctx->info.size()) {
        return nullptr;
    }
    return &ctx->info[(size_t)tensor_id];
}

// Reuses the const lookup and returns a mutable entry. The pointer lasts only until the info
// vector grows, so it is not to be kept across gguf_add_tensor.
gguf_tensor_info * find_info(gguf_context * ctx, const char * name) {
    const int64_t id = gguf_find_tensor(ctx, name);
    return id < 0 ? nullptr : &ctx->info[(size_t)id];
}

// Setting a key replaces it and moves it to the end, so keys are written in the order last set.
void put(gguf_context * ctx, const char * key, gguf_kv && kv) {
    if (!ctx || !key) {
        return;
    }
    try {
        gguf_remove_key(ctx, key);
        kv.key = key;
        ctx->kv.push_back(std::move(kv));
    } catch (const std::bad_alloc &) {
        // The key is dropped: the context stays consistent without it.
    }
}

// Stores the value as its raw bytes, the form scalar() reads back. T must have the width type_size
// gives for `type`, since array and scalar readers rely on that width.
template <typename T> void put_scalar(gguf_context * ctx, const char * key, gguf_type type, T val) {
    gguf_kv kv;
    kv.type = type;
    kv.data.resize(sizeof(T));
    std::memcpy(kv.data.data(), &val, sizeof(T));
    put(ctx, key, std::move(kv));
}

// Fills the byte strides of a tightly packed tensor from its type and dimensions, both of which
// must be set before. With blocks of 32 elements in 18 bytes and ne = {64, 10, 1, 1}, nb becomes
// 18, 36, 360, 360.
void set_strides(ggml_tensor & t) {
    const int64_t blck = ggml_blck_size(t.type);
    t.nb[0] = ggml_type_size(t.type);
    // A row is counted in blocks, not elements, so ne[0] has to be a multiple of the block size or
    // the division would drop the rest.
    t.nb[1] = t.nb[0] * (size_t)(t.ne[0] / blck);
    for (int i = 2; i < GGML_MAX_DIMS; ++i) {
        t.nb[i] = t.nb[i - 1] * (size_t)t.ne[i - 1];
    }
}

} // namespace

namespace gguf_internal {

// Gives the bytes per element for fixed-width types. Strings, arrays and unknown values give 0,
// which gguf_set_arr_data takes as a refusal; code that divides by the result must rule those
// types out first.
size_t type_size(enum gguf_type type) {
    switch (type) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_BOOL:
        return 1;
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16:
        return 2;
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_FLOAT32:
        return 4;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT64:
        return 8;
    default:
        return 0;
    }
}

// Places the tensors one after another in list order, each starting at an aligned offset. With
// alignment 32, tensors of 100 and 40 bytes land at 0 and 128, and size becomes 192, the last
// tensor's padding included. The parser accepts only this gapless layout, so it has to run after a
// change to a tensor's size or to the alignment.
void recompute_offsets(struct gguf_context * ctx) {
    size_t offset = 0;
    for (gguf_tensor_info & ti : ctx->info) {
        ti.offset = offset;
        offset += GGML_PAD(ggml_nbytes(&ti.t), ctx->alignment);
    }
    ctx->size = offset;
}

} // namespace gguf_internal

extern "C" {

struct gguf_context * gguf_init_empty(void) {
    // The nothrow form turns a failed allocation of the object into a null result. The caller owns
    // the context and releases it with gguf_free.
    return new (std::nothrow) gguf_context();
}

void gguf_free(struct gguf_context * ctx) {
    delete ctx;
}

const char * gguf_type_name(enum gguf_type type) {
    // The range test comes before the table access, so GGUF_TYPE_COUNT, which other getters return
    // for "no such key", gives null here.
    return (type >= 0 && type < GGUF_TYPE_COUNT) ? TYPE_NAMES[type] : nullptr;
}

uint32_t gguf_get_version(const struct gguf_context * ctx) {
    return ctx ? ctx->version : 0;
}

size_t gguf_get_alignment(const struct gguf_context * ctx) {
    return ctx ? ctx->alignment : 0;
}

size_t gguf_get_data_offset(const struct gguf_context * ctx) {
    return ctx ? ctx->offset : 0;
}

int64_t gguf_get_n_kv(const struct gguf_context * ctx) {
    return ctx ? (int64_t)ctx->kv.size() : 0;
}

// A linear scan; the first match is the only one, since put() removes an equal key before adding
// and the parser refuses duplicates. Returns -1 when nothing matches.
int64_t gguf_find_key(const struct gguf_context * ctx, const char * key) {
    if (!ctx || !key) {
        return -1;
    }
    for (size_t i = 0; i < ctx->kv.size(); ++i) {
        if (ctx->kv[i].key == key) {
            return (int64_t)i;
        }
    }
    return -1;
}

// The string belongs to the context, and setting or removing a key may move or free it.
const char * gguf_get_key(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv * kv = kv_at(ctx, key_id);
    return kv ? kv->key.c_str() : nullptr;
}

enum gguf_type gguf_get_kv_type(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv * kv = kv_at(ctx, key_id);
    return kv ? kv->type : GGUF_TYPE_COUNT;
}

// GGUF_TYPE_COUNT covers both a bad id and a value that is not an array.
enum gguf_type gguf_get_arr_type(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv * kv = kv_at(ctx, key_id);
    return (kv && kv->type == GGUF_TYPE_ARRAY) ? kv->arr_type : GGUF_TYPE_COUNT;
}

uint8_t gguf_get_val_u8(const struct gguf_context * ctx, int64_t id) {
    return scalar<uint8_t>(ctx, id, GGUF_TYPE_UINT8);
}
int8_t gguf_get_val_i8(const struct gguf_context * ctx, int64_t id) {
    return scalar<int8_t>(ctx, id, GGUF_TYPE_INT8);
}
uint16_t gguf_get_val_u16(const struct gguf_context * ctx, int64_t id) {
    return scalar<uint16_t>(ctx, id, GGUF_TYPE_UINT16);
}
int16_t gguf_get_val_i16(const struct gguf_context * ctx, int64_t id) {
    return scalar<int16_t>(ctx, id, GGUF_TYPE_INT16);
}
uint32_t gguf_get_val_u32(const struct gguf_context * ctx, int64_t id) {
    return scalar<uint32_t>(ctx, id, GGUF_TYPE_UINT32);
}
int32_t gguf_get_val_i32(const struct gguf_context * ctx, int64_t id) {
    return scalar<int32_t>(ctx, id, GGUF_TYPE_INT32);
}
float gguf_get_val_f32(const struct gguf_context * ctx, int64_t id) {
    return scalar<float>(ctx, id, GGUF_TYPE_FLOAT32);
}
uint64_t gguf_get_val_u64(const struct gguf_context * ctx, int64_t id) {
    return scalar<uint64_t>(ctx, id, GGUF_TYPE_UINT64);
}
int64_t gguf_get_val_i64(const struct gguf_context * ctx, int64_t id) {
    return scalar<int64_t>(ctx, id, GGUF_TYPE_INT64);
}
double gguf_get_val_f64(const struct gguf_context * ctx, int64_t id) {
    return scalar<double>(ctx, id, GGUF_TYPE_FLOAT64);
}
bool gguf_get_val_bool(const struct gguf_context * ctx, int64_t id) {
    // Read as a byte and compared with zero, so a parsed byte such as 2 counts as true and is
    // never copied into a bool object, which could not represent it.
    return scalar<uint8_t>(ctx, id, GGUF_TYPE_BOOL) != 0;
}

const char * gguf_get_val_str(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv * kv = kv_at(ctx, key_id);
    // The bytes can be handed out as a C string because both gguf_set_val_str and the parser store
    // a terminating NUL with the text.
    return (kv && kv->type == GGUF_TYPE_STRING) ? (const char *)kv->data.data() : nullptr;
}

// Raw bytes of a single fixed-width value. Strings and arrays give null, as each has its own
// getter.
const void * gguf_get_val_data(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv * kv = kv_at(ctx, key_id);
    if (!kv || kv->type == GGUF_TYPE_ARRAY || kv->type == GGUF_TYPE_STRING) {
        return nullptr;
    }
    return kv->data.data();
}

size_t gguf_get_arr_n(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv * kv = kv_at(ctx, key_id);
    return (kv && kv->type == GGUF_TYPE_ARRAY) ? (size_t)kv->n : 0;
}

const void * gguf_get_arr_data(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv * kv = kv_at(ctx, key_id);
    // A string array is refused because its data is joined text rather than equal-sized elements.
    // An empty array also gives null, so gguf_get_arr_n is what tells it from an error.
    if (!kv || kv->type != GGUF_TYPE_ARRAY || kv->arr_type == GGUF_TYPE_STRING || kv->data.empty()) {
        return nullptr;
    }
    return kv->data.data();
}

// String arrays keep their texts joined, with NULs between, plus one start offset per element:
// "ab" and "c" are stored as ab\0c\0 with offsets 0 and 3, so element 1 starts at byte 3.
const char * gguf_get_arr_str(const struct gguf_context * ctx, int64_t key_id, size_t i) {
    const gguf_kv * kv = kv_at(ctx, key_id);
    if (!kv || kv->type != GGUF_TYPE_ARRAY || kv->arr_type != GGUF_TYPE_STRING || i >= kv->str_offs.size()) {
        return nullptr;
    }
    return (const char *)kv->data.data() + kv->str_offs[i];
}

int64_t gguf_get_n_tensors(const struct gguf_context * ctx) {
    return ctx ? (int64_t)ctx->info.size() : 0;
}

int64_t gguf_find_tensor(const struct gguf_context * ctx, const char * name) {
    if (!ctx || !name) {
        return -1;
    }
    for (size_t i = 0; i < ctx->info.size(); ++i) {
        if (std::strcmp(ctx->info[i].t.name, name) == 0) {
            return (int64_t)i;
        }
    }
    return -1;
}

// The offset counts from the start of the data section, not of the file; add gguf_get_data_offset
// for a file position. The first tensor has offset 0 as well, so 0 alone does not reveal a bad id.
size_t gguf_get_tensor_offset(const struct gguf_context * ctx, int64_t tensor_id) {
    const gguf_tensor_info * ti = info_at(ctx, tensor_id);
    return ti ? ti->offset : 0;
}

const char * gguf_get_tensor_name(const struct gguf_context * ctx, int64_t tensor_id) {
    const gguf_tensor_info * ti = info_at(ctx, tensor_id);
    return ti ? ti->t.name : nullptr;
}

enum ggml_type gguf_get_tensor_type(const struct gguf_context * ctx, int64_t tensor_id) {
    const gguf_tensor_info * ti = info_at(ctx, tensor_id);
    return ti ? ti->t.type : GGML_TYPE_COUNT;
}

// The tensor's own bytes, without the padding that follows it in the data section.
size_t gguf_get_tensor_size(const struct gguf_context * ctx, int64_t tensor_id) {
    const gguf_tensor_info * ti = info_at(ctx, tensor_id);
    return ti ? ggml_nbytes(&ti->t) : 0;
}

// Writes all GGML_MAX_DIMS entries, so the caller's array must be that long; the parser fills
// dimensions absent from the file with 1. On false the array is untouched.
bool gguf_get_tensor_ne(const struct gguf_context * ctx, int64_t tensor_id, int64_t ne[GGML_MAX_DIMS]) {
    const gguf_tensor_info * ti = info_at(ctx, tensor_id);
    if (!ti || !ne) {
        return false;
    }
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        ne[i] = ti->t.ne[i];
    }
    return true;
}

// Returns the position the key had, or -1 if it was absent. Ids after that position drop by one,
// so a loop that removes keys must not step past the entry that moved in.
int64_t gguf_remove_key(struct gguf_context * ctx, const char * key) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id >= 0) {
        ctx->kv.erase(ctx->kv.begin() + id);
    }
    return id;
}

void gguf_set_val_u8(struct gguf_context * ctx, const char * key, uint8_t val) {
    put_scalar(ctx, key, GGUF_TYPE_UINT8, val);
}
void gguf_set_val_i8(struct gguf_context * ctx, const char * key, int8_t val) {
    put_scalar(ctx, key, GGUF_TYPE_INT8, val);
}
void gguf_set_val_u16(struct gguf_context * ctx, const char * key, uint16_t val) {
    put_scalar(ctx, key, GGUF_TYPE_UINT16, val);
}
void gguf_set_val_i16(struct gguf_context * ctx, const char * key, int16_t val) {
    put_scalar(ctx, key, GGUF_TYPE_INT16, val);
}
// The alignment key is more than a stored value: it also sets the context's alignment and moves
// the tensor offsets, so the key in the file agrees with the layout.
void gguf_set_val_u32(struct gguf_context * ctx, const char * key, uint32_t val) {
    if (ctx && key && std::strcmp(key, GGUF_KEY_GENERAL_ALIGNMENT) == 0) {
        // A power of two has a single set bit: 32 & 31 is 0 and passes, 48 & 47 is 32 and is
        // refused. Zero needs its own test because it would pass the bit test. A refused value
        // leaves key and offsets as they were.
        if (val == 0 || (val & (val - 1)) != 0) {
            return; // an alignment must be a power of two
        }
        ctx->alignment = val;
        gguf_internal::recompute_offsets(ctx);
    }
    put_scalar(ctx, key, GGUF_TYPE_UINT32, val);
}
void gguf_set_val_i32(struct gguf_context * ctx, const char * key, int32_t val) {
    put_scalar(ctx, key, GGUF_TYPE_INT32, val);
}
void gguf_set_val_f32(struct gguf_context * ctx, const char * key, float val) {
    put_scalar(ctx, key, GGUF_TYPE_FLOAT32, val);
}
void gguf_set_val_u64(struct gguf_context * ctx, const char * key, uint64_t val) {
    put_scalar(ctx, key, GGUF_TYPE_UINT64, val);
}
void gguf_set_val_i64(struct gguf_context * ctx, const char * key, int64_t val) {
    put_scalar(ctx, key, GGUF_TYPE_INT64, val);
}
void gguf_set_val_f64(struct gguf_context * ctx, const char * key, double val) {
    put_scalar(ctx, key, GGUF_TYPE_FLOAT64, val);
}
void gguf_set_val_bool(struct gguf_context * ctx, const char * key, bool val) {
    put_scalar(ctx, key, GGUF_TYPE_BOOL, (uint8_t)(val ? 1 : 0));
}

void gguf_set_val_str(struct gguf_context * ctx, const char * key, const char * val) {
    if (!val) {
        return;
    }
    gguf_kv kv;
    kv.type = GGUF_TYPE_STRING;
    kv.str_offs.push_back(0);
    // The extra byte copies the terminator, which gguf_get_val_str and the writer's strlen depend
    // on.
    kv.data.assign((const uint8_t *)val, (const uint8_t *)val + std::strlen(val) + 1);
    put(ctx, key, std::move(kv));
}

// Copies n elements of a fixed-width type. String and array types have size 0 and are ignored
// here; strings go through gguf_set_arr_str.
void gguf_set_arr_data(struct gguf_context * ctx, const char * key, enum gguf_type type, const void * data, size_t n) {
    const size_t sz = gguf_internal::type_size(type);
    if (sz == 0 || (!data && n > 0)) {
        return;
    }
    gguf_kv kv;
    kv.type = GGUF_TYPE_ARRAY;
    kv.arr_type = type;
    kv.n = n;
    kv.data.assign((const uint8_t *)data, (const uint8_t *)data + n * sz);
    put(ctx, key, std::move(kv));
}

void gguf_set_arr_str(struct gguf_context * ctx, const char * key, const char ** data, size_t n) {
    if (!data && n > 0) {
        return;
    }
    gguf_kv kv;
    kv.type = GGUF_TYPE_ARRAY;
    kv.arr_type = GGUF_TYPE_STRING;
    kv.n = n;
    for (size_t i = 0; i < n; ++i) {
        // Only the local kv has been filled so far, so a null element abandons the call and keeps
        // the value previously set under the key.
        if (!data[i]) {
            return;
        }
        // The offset is taken before the text is appended, so it marks the start of this element.
        kv.str_offs.push_back(kv.data.size());
        kv.data.insert(kv.data.end(), (const uint8_t *)data[i], (const uint8_t *)data[i] + std::strlen(data[i]) + 1);
    }
    put(ctx, key, std::move(kv));
}

// Appends a description of the tensor, not its bytes. The name must be non-empty and unique, since
// the other tensor setters find entries by name. The writer later reads the bytes through
// src_tensor, so the tensor has to stay alive until then, unless gguf_set_tensor_data supplies
// another source.
bool gguf_add_tensor(struct gguf_context * ctx, const struct ggml_tensor * tensor) {
    if (!ctx || !tensor || tensor->name[0] == '\0' || gguf_find_tensor(ctx, tensor->name) >= 0 ||
        !ggml_internal::type_is_valid(tensor->type)) {
        return false;
    }
    gguf_tensor_info ti;
    std::memset(&ti.t, 0, sizeof(ti.t));
    ti.t.type = tensor->type;
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        ti.t.ne[i] = tensor->ne[i];
    }
    // The strides are rebuilt as packed rather than copied, so a source with gaps between rows is
    // described by its packed size.
    set_strides(ti.t);
    std::memcpy(ti.t.name, tensor->name, sizeof(ti.t.name));
    ti.src_tensor = tensor;
    try {
        ctx->info.push_back(ti);
    } catch (const std::bad_alloc &) {
        // A failed push_back leaves the vector unchanged, so the offsets still fit and need no new
        // pass.
        return false;
    }
    gguf_internal::recompute_offsets(ctx);
    return true;
}

void gguf_set_tensor_type(struct gguf_context * ctx, const char * name, enum ggml_type type) {
    gguf_tensor_info * ti = ctx ? find_info(ctx, name) : nullptr;
    // The row length must be whole blocks of the new type: ne[0] = 48 with blocks of 32 is ignored
    // and the entry stays as it was.
    if (!ti || !ggml_internal::type_is_valid(type) || ti->t.ne[0] % ggml_blck_size(type) != 0) {
        return;
    }
    ti->t.type = type;
    // Strides follow the new type, and the offsets below follow the strides through ggml_nbytes,
    // so this order matters.
    set_strides(ti->t);
    ti->src_tensor = nullptr; // the source tensor's bytes no longer match the entry
    gguf_internal::recompute_offsets(ctx);
}

// Keeps only the pointer: the memory must hold ggml_nbytes of the entry and stay valid until the
// file is written. The writer prefers it to src_tensor; passing null goes back to that tensor.
void gguf_set_tensor_data(struct gguf_context * ctx, const char * name, const void * data) {
    gguf_tensor_info * ti = ctx ? find_info(ctx, name) : nullptr;
    if (ti) {
        ti->src_data = data;
    }
}

} // extern "C"
