// Bounded GGUF parser: every count and length is checked against the caller's limits and the
// bytes present before anything is sized by it; no read leaves the buffer.
#include "../core/ggml-impl.h"
#include "ggml-ext.h"
#include "gguf-impl.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string_view>
#include <unordered_set>

using gguf_internal::type_size;

namespace {

// Hash-set node per key and per tensor name during the parse.
constexpr uint64_t SET_NODE_BYTES = 64;

// Smallest wire sizes, used to refuse counts the remaining bytes cannot possibly hold.
constexpr uint64_t MIN_KV_WIRE_BYTES = 8 + 4 + 1;
// An empty name's length (8), the dimension count (4), the type (4) and the offset (8), with no
// dimensions at all: 24 bytes.
constexpr uint64_t MIN_TENSOR_WIRE_BYTES = 8 + 4 + 4 + 8;

// Thrown from any depth of the parse and turned into a status code in
// gguf_init_from_buffer_with_limits, so it does not leave the C interface.
struct parse_error {
    int32_t status;
};

// Walks the input from front to back. pos_ never exceeds size_, because it advances only after a
// check against remaining(); that also keeps the subtraction in remaining() from wrapping.
class Cursor {
  public:
    Cursor(const uint8_t * data, size_t size) : data_(data), size_(size) {}

    size_t pos() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }

    void read(void * dst, size_t n) {
        // Comparing n with what is left avoids computing pos_ + n, which a huge n could overflow.
        if (n > remaining()) {
            throw parse_error{GGUF_PARSE_MALFORMED};
        }
        std::memcpy(dst, data_ + pos_, n);
        pos_ += n;
    }

    // Goes through memcpy because wire fields follow strings of arbitrary length and so may lie at
    // unaligned addresses.
    template <typename T> T get() {
        T v;
        read(&v, sizeof(v));
        return v;
    }

    // Returns a pointer into the input instead of a copy, valid only while the caller's buffer is.
    const uint8_t * take(size_t n) {
        if (n > remaining()) {
            throw parse_error{GGUF_PARSE_MALFORMED};
        }
        const uint8_t * p = data_ + pos_;
        pos_ += n;
        return p;
    }

  private:
    const uint8_t * data_;
    size_t size_;
    size_t pos_ = 0;
};

// Holds the state of one parse: the reading position, the caller's limits and the memory charged
// so far. Use an instance for a single run(), since neither the position nor the charge is ever
// reset.
class Parser {
  public:
    Parser(const uint8_t * data, size_t size, const gguf_parse_limits & limits)
        : cur_(data, size), data_(data), size_(size), limits_(limits) {}

    gguf_context * run(gguf_init_params params);

  private:
    // Call this before the allocation it accounts for. The total only grows: with a budget of 1000
    // and 900 used, a charge of 200 throws. Overflow of the counter is treated as an exceeded
    // budget, which still holds when the budget is UINT64_MAX.
    void charge(uint64_t bytes) {
        if (__builtin_add_overflow(used_, bytes, &used_) || used_ > limits_.max_total_bytes) {
            throw parse_error{GGUF_PARSE_ALLOC_FAILED};
        }
    }

    uint64_t read_string_length() {
        const uint64_t len = cur_.get<uint64_t>();
        // The limit is tested before the remaining bytes, so an oversized length reports
        // LIMIT_EXCEEDED even when the input is also too short.
        if (len > limits_.max_string_bytes) {
            throw parse_error{GGUF_PARSE_LIMIT_EXCEEDED};
        }
        if (len > cur_.remaining()) {
            throw parse_error{GGUF_PARSE_MALFORMED};
        }
        return len;
    }

    // A view into the wire bytes; the caller copies what it keeps (charged here).
    std::string_view read_string() {
        const uint64_t len = read_string_length();
        // The additional byte stands for the terminator of the copy the caller will make.
        charge(len + 1);
        const uint8_t * p = cur_.take(len);
        return std::string_view((const char *)p, len);
    }

    // Serves both a lone string and each element of a string array: the text goes to the end of
    // kv.data with a NUL, and its start goes into str_offs, the layout gguf_get_arr_str reads.
    void append_string(gguf_kv & kv) {
        const uint64_t len = read_string_length();
        // The text buffer's growth is charged as it is reserved, so what the parse holds never
        // passes the budget; a lone string gets exactly its bytes.
        const size_t need = kv.data.size() + len + 1;
        if (need > kv.data.capacity()) {
            // Doubling keeps a long array from reallocating at each element. If reserve allocates
            // exactly what is asked, texts of 3, 3 and 1 bytes need 4, 8 and 10 bytes, reserve 4,
            // 8 and 16, and are charged 4, 4 and 8: the total equals the capacity.
            const size_t grown = kv.type == GGUF_TYPE_ARRAY ? std::max(need, 2 * kv.data.capacity()) : need;
            charge(grown - kv.data.capacity());
            kv.data.reserve(grown);
        }
        charge(sizeof(uint64_t));
        const uint8_t * p = cur_.take(len);
        kv.str_offs.push_back(kv.data.size());
        kv.data.insert(kv.data.end(), p, p + len);
        kv.data.push_back(0);
    }

    void read_value(gguf_kv & kv);
    void read_tensor_info(gguf_context & ctx, std::unordered_set<std::string_view> & names);
    void build_ggml_context(const gguf_context & ctx, const gguf_init_params & params);

    Cursor cur_;
    // The same bytes the cursor walks, kept so that tensor data can be copied by absolute offset.
    const uint8_t * data_;
    size_t size_;
    gguf_parse_limits limits_;
    uint64_t used_ = 0;
};

// Reads the type tag and then one of three forms: a string, a single fixed-width value, or an
// array with element type and count. Counts are checked against both the limit and the remaining
// bytes before memory is reserved.
void Parser::read_value(gguf_kv & kv) {
    const uint32_t type = cur_.get<uint32_t>();
    // Checked as an unsigned integer before the cast, so an out-of-range tag never becomes a
    // gguf_type.
    if (type >= GGUF_TYPE_COUNT) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    kv.type = (gguf_type)type;
    if (kv.type == GGUF_TYPE_STRING) {
        kv.arr_type = GGUF_TYPE_COUNT;
        append_string(kv);
        return;
    }
    if (kv.type != GGUF_TYPE_ARRAY) {
        const size_t sz = type_size(kv.type);
        charge(sz);
        const uint8_t * p = cur_.take(sz);
        kv.data.assign(p, p + sz);
        return;
    }
    const uint32_t elem = cur_.get<uint32_t>();
    if (elem >= GGUF_TYPE_COUNT || elem == GGUF_TYPE_ARRAY) {
        throw parse_error{GGUF_PARSE_MALFORMED}; // nested arrays are not part of the format
    }
    kv.arr_type = (gguf_type)elem;
    const uint64_t n = cur_.get<uint64_t>();
    if (n > limits_.max_array_elements) {
        throw parse_error{GGUF_PARSE_LIMIT_EXCEEDED};
    }
    kv.n = n;
    if (kv.arr_type == GGUF_TYPE_STRING) {
        // Each string takes at least its 8-byte length, so 80 remaining bytes can hold at most 10
        // strings. This bounds the reserve below by the size of the input.
        if (n > cur_.remaining() / sizeof(uint64_t)) {
            throw parse_error{GGUF_PARSE_MALFORMED};
        }
        charge(n * sizeof(uint64_t));
        kv.str_offs.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            append_string(kv);
        }
        return;
    }
    const size_t sz = type_size(kv.arr_type);
    // Dividing avoids the overflow of n * sz: 2^62 elements of 8 bytes would wrap to 0 and pass a
    // multiplied test. sz is not zero, as strings and arrays were handled above.
    if (n > cur_.remaining() / sz) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    charge(n * sz);
    const uint8_t * p = cur_.take(n * sz);
    kv.data.assign(p, p + n * sz);
}

// Reads one entry in wire order: name, dimensions, type, offset. ctx.alignment must already be
// final, because the offset is checked against it. `names` holds views into the input, which
// outlives the set.
void Parser::read_tensor_info(gguf_context & ctx, std::unordered_set<std::string_view> & names) {
    gguf_tensor_info info;
    std::memset(&info.t, 0, sizeof(info.t));
    const std::string_view name = read_string();
    // A name must be shorter than GGML_MAX_NAME to leave room for the terminator. An inner NUL is
    // refused because gguf_find_tensor compares C strings, and a repeated name because lookup
    // would find only the first.
    if (name.size() >= GGML_MAX_NAME || name.find('\0') != std::string_view::npos || !names.insert(name).second) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    std::memcpy(info.t.name, name.data(), name.size());
    info.t.name[name.size()] = '\0';
    const uint32_t n_dims = cur_.get<uint32_t>();
    if (n_dims > GGML_MAX_DIMS) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    // A zero dimension makes the tensor empty but must not hide the others overflowing: readers
    // form products of some of the dimensions (rows, planes) in orders of their own.
    int64_t nonzero = 1;
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        // Dimensions the file does not list count as 1, so products over all of them stay correct.
        info.t.ne[j] = 1;
        if ((uint32_t)j < n_dims) {
            const int64_t d = cur_.get<int64_t>();
            // Zeros are left out of the product: {0, 2^40, 2^40} is refused although the tensor is
            // empty, since 2^40 * 2^40 does not fit.
            if (d < 0 || (d > 0 && __builtin_mul_overflow(nonzero, d, &nonzero))) {
                throw parse_error{GGUF_PARSE_MALFORMED};
            }
            info.t.ne[j] = d;
        }
    }
    const uint32_t type = cur_.get<uint32_t>();
    if (type >= GGML_TYPE_COUNT || !ggml_internal::type_is_valid((ggml_type)type)) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    info.t.type = (ggml_type)type;
    const int64_t blck = ggml_blck_size(info.t.type);
    // Rows are stored in whole blocks, and the stride computation below divides by the block size.
    if (info.t.ne[0] % blck != 0) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    // Strides of the packed layout; the product was checked above, the byte size is checked here.
    size_t nb = ggml_type_size(info.t.type);
    info.t.nb[0] = nb;
    if (__builtin_mul_overflow(nb, (size_t)(info.t.ne[0] / blck), &nb)) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    info.t.nb[1] = nb;
    for (int j = 2; j < GGML_MAX_DIMS; ++j) {
        if (__builtin_mul_overflow(info.t.nb[j - 1], (size_t)info.t.ne[j - 1], &info.t.nb[j])) {
            throw parse_error{GGUF_PARSE_MALFORMED};
        }
    }
    // nb[3] * ne[3] is the full packed size. The value itself is not used; the check ensures that
    // later ggml_nbytes calls give a size that fits.
    size_t total = 0;
    if (__builtin_mul_overflow(info.t.nb[3], (size_t)info.t.ne[3], &total)) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    info.offset = cur_.get<uint64_t>();
    // Only the alignment can be judged here; run() compares the offset with the preceding tensors
    // and the buffer's end once the data section's start is known.
    if (info.offset % ctx.alignment != 0) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    ctx.info.push_back(info);
}

// Creates a ggml context with one tensor per entry and, unless no_alloc is set, copies the data
// in. The result goes to *params.ctx as the last step, so a failure never exposes a half-built
// context; after success the caller owns it.
void Parser::build_ggml_context(const gguf_context & ctx, const gguf_init_params & params) {
    size_t mem = (ctx.info.size() + 1) * ggml_tensor_overhead();
    if (!params.no_alloc) {
        for (const gguf_tensor_info & ti : ctx.info) {
            // Each tensor's data is rounded up to GGML_MEM_ALIGN so that the single pool still
            // suffices when ggml aligns its objects.
            mem += GGML_PAD(ggml_nbytes(&ti.t), GGML_MEM_ALIGN);
        }
    }
    ggml_init_params ip{mem, nullptr, params.no_alloc};
    ggml_context * gctx = ggml_init(ip);
    if (!gctx) {
        throw parse_error{GGUF_PARSE_ALLOC_FAILED};
    }
    for (const gguf_tensor_info & ti : ctx.info) {
        ggml_tensor * t = ggml_new_tensor(gctx, ti.t.type, GGML_MAX_DIMS, ti.t.ne);
        if (!t) {
            // gctx is a raw pointer, so it must be freed by hand before the throw.
            ggml_free(gctx);
            throw parse_error{GGUF_PARSE_ALLOC_FAILED};
        }
        ggml_set_name(t, ti.t.name);
        // An empty tensor has no data pointer, and memcpy may not be given a null one.
        if (!params.no_alloc && ggml_nbytes(t) > 0) {
            // run() has already shown that offset plus size stays within the data section, so the
            // source range needs no further check. The data is copied, which lets the caller drop
            // the input afterwards.
            std::memcpy(t->data, data_ + ctx.offset + ti.offset, ggml_nbytes(t));
        }
    }
    *params.ctx = gctx;
}

// Parses in file order: header, keys, tensor entries, then the layout of the data section. The
// context sits in a unique_ptr until the end, so a throw at any stage frees it.
gguf_context * Parser::run(gguf_init_params params) {
    auto ctx = std::make_unique<gguf_context>();
    char magic[4];
    cur_.read(magic, sizeof(magic));
    if (std::memcmp(magic, GGUF_MAGIC, 4) != 0) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    ctx->version = cur_.get<uint32_t>();
    if (ctx->version != 2 && ctx->version != 3) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    const uint64_t n_tensors = cur_.get<uint64_t>();
    const uint64_t n_kv = cur_.get<uint64_t>();
    if (n_tensors > limits_.max_tensors || n_kv > limits_.max_kv) {
        throw parse_error{GGUF_PARSE_LIMIT_EXCEEDED};
    }
    // Refuses counts the input cannot hold before anything is reserved for them. With 100 bytes
    // left and 4 keys, 4 * 13 = 52 are spoken for, and the other 48 allow at most 2 tensors. The
    // first test must come first: it keeps the subtraction in the second from wrapping.
    if (n_kv > cur_.remaining() / MIN_KV_WIRE_BYTES ||
        n_tensors > (cur_.remaining() - n_kv * MIN_KV_WIRE_BYTES) / MIN_TENSOR_WIRE_BYTES) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    uint64_t structural = 0;
    if (!gguf_bounded_parser_structural_bytes(n_kv, n_tensors, &structural)) {
        throw parse_error{GGUF_PARSE_ALLOC_FAILED};
    }
    // Charged before the two reserves, so an over-budget count fails without allocating the
    // vectors.
    charge(structural);
    ctx->kv.reserve(n_kv);
    ctx->info.reserve(n_tensors);

    // The views point into the input, not into ctx->kv, so moving the entries does not disturb
    // them.
    std::unordered_set<std::string_view> keys;
    for (uint64_t i = 0; i < n_kv; ++i) {
        gguf_kv kv;
        const std::string_view key = read_string();
        kv.key.assign(key);
        // Keys are handed out as C strings: a NUL inside would make two keys read as one.
        if (key.find('\0') != std::string_view::npos || !keys.insert(key).second) {
            throw parse_error{GGUF_PARSE_MALFORMED};
        }
        read_value(kv);
        ctx->kv.push_back(std::move(kv));
    }
    // The alignment key may stand anywhere among the keys, so it is looked up after they have all
    // been read and before the tensor entries, whose offsets depend on it. Without the key the
    // context keeps its default.
    for (const gguf_kv & kv : ctx->kv) {
        if (kv.key != GGUF_KEY_GENERAL_ALIGNMENT) {
            continue;
        }
        uint32_t alignment = 0;
        // The order counts: the type test guarantees four stored bytes for the memcpy, and the
        // comma expression loads the value before it is tested. Zero is refused separately, since
        // it would pass the power-of-two test.
        if (kv.type != GGUF_TYPE_UINT32 || (std::memcpy(&alignment, kv.data.data(), 4), alignment == 0) ||
            (alignment & (alignment - 1)) != 0) {
            throw parse_error{GGUF_PARSE_MALFORMED};
        }
        ctx->alignment = alignment;
    }

    std::unordered_set<std::string_view> names;
    for (uint64_t i = 0; i < n_tensors; ++i) {
        read_tensor_info(*ctx, names);
    }

    // The data section starts at the next aligned offset. Tensors follow one another in their
    // listed order, each at the aligned end of the one before, so no two can share bytes; all
    // must lie inside the buffer. A file without tensors needs no data section at all.
    const size_t data_offset = GGML_PAD(cur_.pos(), ctx->alignment);
    if (data_offset > size_ && !ctx->info.empty()) {
        throw parse_error{GGUF_PARSE_MALFORMED};
    }
    ctx->offset = data_offset;
    // Without tensors the padded offset may lie past the end of the buffer; the condition keeps
    // the subtraction from wrapping.
    const size_t available = data_offset > size_ ? 0 : size_ - data_offset;
    size_t expected = 0;
    for (const gguf_tensor_info & ti : ctx->info) {
        const size_t nbytes = ggml_nbytes(&ti.t);
        size_t end = 0;
        // With alignment 32, tensors of 100 and 40 bytes must state offsets 0 and 128, and 168
        // bytes must be available. Padding after the last tensor is not required, and ctx->size
        // ends up as 168.
        if (ti.offset != expected || __builtin_add_overflow((size_t)ti.offset, nbytes, &end) || end > available) {
            throw parse_error{GGUF_PARSE_MALFORMED};
        }
        // end <= available, so the padded end cannot overflow.
        expected = GGML_PAD(end, ctx->alignment);
        ctx->size = end;
    }
    // Built only on request, and after the layout check its copies depend on.
    if (params.ctx) {
        build_ggml_context(*ctx, params);
    }
    return ctx.release();
}

// Lifts the caller's limits only; counts and lengths are still held to the bytes present. The
// values are positional, one for each field of gguf_parse_limits.
gguf_parse_limits unlimited() {
    return {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
}

} // namespace

extern "C" {

// Computes the fixed cost of a parse: the context plus, for each key and tensor, its entry and a
// set node. On overflow it returns false and leaves *out_bytes unwritten. run() charges this same
// figure, so a caller can use it when choosing max_total_bytes.
bool gguf_bounded_parser_structural_bytes(uint64_t n_kv, uint64_t n_tensors, uint64_t * out_bytes) {
    if (!out_bytes) {
        return false;
    }
    uint64_t kv_bytes = 0, tensor_bytes = 0, total = sizeof(gguf_context);
    if (__builtin_mul_overflow(n_kv, (uint64_t)sizeof(gguf_kv) + SET_NODE_BYTES, &kv_bytes) ||
        __builtin_mul_overflow(n_tensors, (uint64_t)sizeof(gguf_tensor_info) + SET_NODE_BYTES, &tensor_bytes) ||
        __builtin_add_overflow(total, kv_bytes, &total) || __builtin_add_overflow(total, tensor_bytes, &total)) {
        return false;
    }
    *out_bytes = total;
    return true;
}

uint64_t gguf_bounded_parser_payload_wire_multiplier(void) {
    // A string element of wire length 8 + len keeps an 8-byte offset plus len + 1 bytes.
    return 2;
}

// Entry point for a bounded parse. `status` may be null; *params.ctx is cleared first, so it is
// null after a failure. The caller frees the returned context with gguf_free.
struct gguf_context * gguf_init_from_buffer_with_limits(const void * data, size_t size, struct gguf_init_params params,
                                                        const struct gguf_parse_limits * limits, int32_t * status) {
    int32_t local_status = GGUF_PARSE_OK;
    int32_t * st = status ? status : &local_status;
    if (params.ctx) {
        *params.ctx = nullptr;
    }
    if ((!data && size > 0) || !limits) {
        *st = GGUF_PARSE_INVALID_ARGUMENT;
        return nullptr;
    }
    // Exceptions end here and become status codes, because C callers cannot handle them. A null
    // buffer of size 0 gets this far and fails as malformed when the magic is read.
    try {
        Parser parser((const uint8_t *)data, size, *limits);
        gguf_context * ctx = parser.run(params);
        *st = GGUF_PARSE_OK;
        return ctx;
    } catch (const parse_error & e) {
        *st = e.status;
    } catch (const std::bad_alloc &) {
        *st = GGUF_PARSE_ALLOC_FAILED;
    } catch (...) {
        *st = GGUF_PARSE_MALFORMED;
    }
    return nullptr;
}

// Parses without caller limits and drops the status, so a null result does not say why it failed.
struct gguf_context * gguf_init_from_buffer(const void * data, size_t size, struct gguf_init_params params) {
    const gguf_parse_limits limits = unlimited();
    return gguf_init_from_buffer_with_limits(data, size, params, &limits, nullptr);
}

// Maps the file and parses it as a buffer. *params.ctx is cleared here too, since the early
// returns never reach the buffer function.
struct gguf_context * gguf_init_from_file(const char * fname, struct gguf_init_params params) {
    if (params.ctx) {
        *params.ctx = nullptr;
    }
    if (!fname) {
        return nullptr;
    }
    const int fd = open(fname, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    // An empty file is refused here because mmap does not accept a length of zero.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return nullptr;
    }
    const size_t size = (size_t)st.st_size;
    void * map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed, so the descriptor need not be
    // tracked further.
    close(fd);
    if (map == MAP_FAILED) {
        return nullptr;
    }
    struct gguf_context * ctx = gguf_init_from_buffer(map, size, params);
    // The context and any ggml context hold copies, not pointers into the mapping, so it can go
    // once the parse returns, whether or not it succeeded.
    munmap(map, size);
    return ctx;
}

} // extern "C"
