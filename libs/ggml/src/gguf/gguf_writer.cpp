// GGUF writer: version 3, keys in the order set, tensor data padded to the alignment.
#include "ggml-backend.h"
#include "ggml-ext.h"
#include "gguf-impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class Buffer {
  public:
    void bytes(const void * p, size_t n) {
        const size_t old = data_.size();
        data_.resize(old + n);
        if (n > 0) {
            std::memcpy(data_.data() + old, p, n);
        }
    }
    template <typename T> void put(T v) { bytes(&v, sizeof(v)); }
    void string(const char * s, size_t n) {
        put<uint64_t>(n);
        bytes(s, n);
    }
    void pad(size_t alignment) {
        data_.resize(GGML_PAD(data_.size(), alignment), 0);
    }
    const std::vector<uint8_t> & data() const { return data_; }

  private:
    std::vector<uint8_t> data_;
};

void write_kv(Buffer & out, const gguf_kv & kv) {
    out.string(kv.key.data(), kv.key.size());
    out.put<uint32_t>(kv.type);
    if (kv.type == GGUF_TYPE_STRING) {
        const char * s = (const char *)kv.data.data();
        out.string(s, std::strlen(s));
        return;
    }
    if (kv.type != GGUF_TYPE_ARRAY) {
        out.bytes(kv.data.data(), kv.data.size());
        return;
    }
    out.put<uint32_t>(kv.arr_type);
    out.put<uint64_t>(kv.n);
    if (kv.arr_type == GGUF_TYPE_STRING) {
        for (uint64_t off : kv.str_offs) {
            const char * s = (const char *)kv.data.data() + off;
            out.string(s, std::strlen(s));
        }
    } else {
        out.bytes(kv.data.data(), kv.data.size());
    }
}

Buffer meta(const gguf_context * ctx) {
    Buffer out;
    out.bytes(GGUF_MAGIC, 4);
    out.put<uint32_t>(GGUF_VERSION);
    out.put<uint64_t>(ctx->info.size());
    out.put<uint64_t>(ctx->kv.size());
    for (const gguf_kv & kv : ctx->kv) {
        write_kv(out, kv);
    }
    for (const gguf_tensor_info & ti : ctx->info) {
        out.string(ti.t.name, std::strlen(ti.t.name));
        const int n_dims = ggml_n_dims(&ti.t);
        out.put<uint32_t>((uint32_t)n_dims);
        for (int j = 0; j < n_dims; ++j) {
            out.put<int64_t>(ti.t.ne[j]);
        }
        out.put<uint32_t>(ti.t.type);
        out.put<uint64_t>(ti.offset);
    }
    out.pad(ctx->alignment);
    return out;
}

// The bytes of one tensor entry; false when the entry has no data source.
bool tensor_bytes(const gguf_tensor_info & ti, std::vector<uint8_t> & out) {
    const size_t n = ggml_nbytes(&ti.t);
    out.resize(n);
    if (ti.src_data) {
        std::memcpy(out.data(), ti.src_data, n);
        return true;
    }
    const ggml_tensor * src = ti.src_tensor;
    if (!src || ggml_nbytes(src) != n) {
        return false;
    }
    if (src->buffer) {
        return ggml_backend_tensor_get(src, out.data(), 0, n) == GGML_STATUS_SUCCESS;
    }
    if (!src->data) {
        return false;
    }
    std::memcpy(out.data(), src->data, n);
    return true;
}

struct FileCloser {
    void operator()(FILE * f) const { std::fclose(f); }
};

// A new file beside `target`, so that the finished file can be renamed into place; `name` is
// set only when the file was created. Named ".{file}.vestral-write-{pid}-{counter}.tmp", the
// name the store's start-up sweep removes once the writer is gone.
std::unique_ptr<FILE, FileCloser> create_temporary(const std::string & target, std::string & name) {
    static std::atomic<unsigned> counter{1};
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate =
            folder + "." + file + ".vestral-write-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return nullptr;
        }
        FILE * f = ::fdopen(fd, "wb");
        if (!f) {
            ::close(fd);
            std::remove(candidate.c_str());
            return nullptr;
        }
        name = candidate;
        return std::unique_ptr<FILE, FileCloser>(f);
    }
    return nullptr;
}

bool write_contents(const gguf_context * ctx, FILE * f, bool only_meta) {
    const Buffer m = meta(ctx);
    if (std::fwrite(m.data().data(), 1, m.data().size(), f) != m.data().size()) {
        return false;
    }
    if (!only_meta) {
        std::vector<uint8_t> bytes;
        for (const gguf_tensor_info & ti : ctx->info) {
            if (!tensor_bytes(ti, bytes)) {
                return false;
            }
            bytes.resize(GGML_PAD(bytes.size(), ctx->alignment), 0);
            if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
                return false;
            }
        }
    }
    return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
}

} // namespace

extern "C" {

size_t gguf_get_meta_size(const struct gguf_context * ctx) {
    return ctx ? meta(ctx).data().size() : 0;
}

void gguf_get_meta_data(const struct gguf_context * ctx, void * data) {
    if (ctx && data) {
        const Buffer m = meta(ctx);
        std::memcpy(data, m.data().data(), m.data().size());
    }
}

// The target is replaced only by a complete file: a failure midway leaves it as it was.
bool gguf_write_to_file(const struct gguf_context * ctx, const char * fname, bool only_meta) {
    if (!ctx || !fname) {
        return false;
    }
    errno = 0;
    std::string temporary;
    try {
        std::unique_ptr<FILE, FileCloser> f = create_temporary(fname, temporary);
        if (!f) {
            return false;
        }
        bool written = write_contents(ctx, f.get(), only_meta);
        written = std::fclose(f.release()) == 0 && written;
        if (written && std::rename(temporary.c_str(), fname) == 0) {
            return true;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
    }
    // The caller reads the failure's reason from errno: the clean-up must not change it.
    const int error = errno;
    if (!temporary.empty()) {
        std::remove(temporary.c_str());
    }
    errno = error;
    return false;
}

} // extern "C"
