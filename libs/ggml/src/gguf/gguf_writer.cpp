// GGUF writer: version 3, keys in the order set, tensor data padded to the alignment.
#include "ggml-backend.h"
#include "ggml-ext.h"
#include "gguf-impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// Writes one tensor entry's bytes from where they lie, then its padding; false when the entry has
// no data source. A backend tensor's bytes pass through a bounded buffer: no whole copy of a
// tensor is held beside its source while the file is written.
bool write_tensor(const gguf_tensor_info & ti, size_t alignment, FILE * f) {
    const size_t n = ggml_nbytes(&ti.t);
    const auto put = [f](const void * p, size_t size) { return size == 0 || std::fwrite(p, 1, size, f) == size; };
    bool written = false;
    if (ti.src_data) {
        written = put(ti.src_data, n);
    } else if (const ggml_tensor * src = ti.src_tensor; src && ggml_nbytes(src) == n) {
        if (src->buffer) {
            std::vector<uint8_t> chunk(std::min<size_t>(n, size_t{1} << 20));
            written = true;
            for (size_t at = 0; written && at < n; at += chunk.size()) {
                const size_t part = std::min(chunk.size(), n - at);
                written = ggml_backend_tensor_get(src, chunk.data(), at, part) == GGML_STATUS_SUCCESS && put(chunk.data(), part);
            }
        } else {
            written = src->data && put(src->data, n);
        }
    }
    static const uint8_t zeros[64] = {};
    for (size_t pad = GGML_PAD(n, alignment) - n; written && pad > 0;) {
        const size_t part = std::min(pad, sizeof(zeros));
        written = put(zeros, part);
        pad -= part;
    }
    return written;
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
        for (const gguf_tensor_info & ti : ctx->info) {
            if (!write_tensor(ti, ctx->alignment, f)) {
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
