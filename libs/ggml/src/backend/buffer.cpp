// Buffer types, buffers and tensor transfers; every transfer checks its range and returns a status.
#include "../core/ggml-impl.h"
#include "ggml-backend-impl.h"

#include <new>
#include <vector>

using ggml_internal::checked_add;

namespace {

// Implements buffer types, buffers and the tensor transfers on top of them, by calling the
// function tables that a buffer type and a buffer carry. A transfer first checks its byte range
// against the tensor, then picks the buffer, taking a view's from its source, and lets that buffer
// move the bytes. Copies between tensors are built from these same set and get calls, with a
// staging area when neither side is host memory. A tensor must be given memory, by placing it in a
// buffer or binding it as a view, before a non-empty transfer can succeed.
bool range_ok(const struct ggml_tensor * tensor, size_t offset, size_t size) {
    size_t end = 0;
    // The checked sum keeps a huge offset from wrapping round to a small end. For a 64-byte
    // tensor, offset 60 with size 4 ends at 64 and passes, size 5 ends at 65 and fails; offset 64
    // with size 0 passes too.
    return checked_add(offset, size, &end) && end <= ggml_nbytes(tensor);
}

} // namespace

extern "C" {

ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_buffer_type_t buft, struct ggml_backend_buffer_i iface,
                                               void * context, size_t size) {
    // Returns null when out of memory. `context` is not released then, so the caller still owns it
    // and must clean it up.
    auto * buffer = new (std::nothrow) ggml_backend_buffer{iface, buft, context, size, GGML_BACKEND_BUFFER_USAGE_ANY};
    return buffer;
}

const char * ggml_backend_buft_name(ggml_backend_buffer_type_t buft) {
    return buft ? buft->iface.get_name(buft) : nullptr;
}

ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    if (!buft) {
        return nullptr;
    }
    // This record has an empty function table: its base is null, clearing does nothing and freeing
    // it just deletes the record. The type's own allocator is never asked for 0 bytes.
    if (size == 0) {
        // A zero-sized buffer still gets a record, so callers can treat it like any other.
        return ggml_backend_buffer_init(buft, {}, nullptr, 0);
    }
    return buft->iface.alloc_buffer(buft, size);
}

size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft) {
    return buft ? buft->iface.get_alignment(buft) : 0;
}

size_t ggml_backend_buft_get_max_size(ggml_backend_buffer_type_t buft) {
    if (!buft) {
        return 0;
    }
    // `SIZE_MAX` stands for no limit, while 0 is returned only for a null type or by the type
    // itself.
    return buft->iface.get_max_size ? buft->iface.get_max_size(buft) : SIZE_MAX;
}

size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, const struct ggml_tensor * tensor) {
    if (!buft || !tensor) {
        return 0;
    }
    // A type may ask for more than the tensor's plain byte size, so placement has to use this
    // figure and not `ggml_nbytes`.
    return buft->iface.get_alloc_size ? buft->iface.get_alloc_size(buft, tensor) : ggml_nbytes(tensor);
}

bool ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft) {
    // A type without an `is_host` entry counts as not host, which steers copies to the transfer
    // functions instead of direct pointer access.
    return buft && buft->iface.is_host && buft->iface.is_host(buft);
}

ggml_backend_dev_t ggml_backend_buft_get_device(ggml_backend_buffer_type_t buft) {
    return buft ? buft->device : nullptr;
}

const char * ggml_backend_buffer_name(ggml_backend_buffer_t buffer) {
    return buffer ? ggml_backend_buft_name(buffer->buft) : nullptr;
}

int32_t ggml_backend_buffer_free_status(ggml_backend_buffer_t buffer) {
    if (!buffer) {
        return 0;
    }
    int32_t status = 0;
    // A missing `free_buffer` means there is nothing to release, as with zero-sized buffers, and
    // the status stays 0.
    if (buffer->iface.free_buffer) {
        status = buffer->iface.free_buffer(buffer);
    }
    if (status != 0) {
        // The memory is still held: the record stays alive with it rather than dangling.
        return status;
    }
    delete buffer;
    return 0;
}

void ggml_backend_buffer_free(ggml_backend_buffer_t buffer) {
    (void)ggml_backend_buffer_free_status(buffer);
}

void * ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer) {
    // The size test comes first, so an empty buffer reports no base whatever its table holds.
    if (!buffer || buffer->size == 0 || !buffer->iface.get_base) {
        return nullptr;
    }
    return buffer->iface.get_base(buffer);
}

size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer) {
    return buffer ? buffer->size : 0;
}

enum ggml_status ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    if (!buffer || !tensor) {
        return GGML_STATUS_FAILED;
    }
    // `init_tensor` is optional; without it there is nothing to set up and the call succeeds.
    return buffer->iface.init_tensor ? buffer->iface.init_tensor(buffer, tensor) : GGML_STATUS_SUCCESS;
}

size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer) {
    return buffer ? ggml_backend_buft_get_alignment(buffer->buft) : 0;
}

size_t ggml_backend_buffer_get_max_size(ggml_backend_buffer_t buffer) {
    return buffer ? ggml_backend_buft_get_max_size(buffer->buft) : 0;
}

size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor) {
    return buffer ? ggml_backend_buft_get_alloc_size(buffer->buft, tensor) : 0;
}

void ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    if (buffer && buffer->size > 0 && buffer->iface.clear) {
        buffer->iface.clear(buffer, value);
    }
}

bool ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer) {
    return buffer && ggml_backend_buft_is_host(buffer->buft);
}

void ggml_backend_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage) {
    if (buffer) {
        buffer->usage = usage;
    }
}

enum ggml_backend_buffer_usage ggml_backend_buffer_get_usage(ggml_backend_buffer_t buffer) {
    return buffer ? buffer->usage : GGML_BACKEND_BUFFER_USAGE_ANY;
}

ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer) {
    return buffer ? buffer->buft : nullptr;
}

void ggml_backend_buffer_reset(ggml_backend_buffer_t) {
    // Buffers of this build keep no per-tensor state to reset.
}

enum ggml_status ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    if (!tensor || !range_ok(tensor, offset, size)) {
        return GGML_STATUS_FAILED;
    }
    // Comes after the range check but before the buffer checks: an empty write succeeds on a
    // tensor without memory and with null `data`, yet an offset past the end still fails.
    if (size == 0) {
        return GGML_STATUS_SUCCESS;
    }
    // A view is served by its source's buffer, so this works even if the view's own `buffer` is
    // unset. Its own `data` must still be set, as the check below requires.
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    if (!buf || !data || !tensor->data || !buf->iface.set_tensor) {
        return GGML_STATUS_FAILED;
    }
    return buf->iface.set_tensor(buf, tensor, data, offset, size);
}

enum ggml_status ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    if (!tensor || !range_ok(tensor, offset, size)) {
        return GGML_STATUS_FAILED;
    }
    if (size == 0) {
        return GGML_STATUS_SUCCESS;
    }
    // Same choice of buffer as in the write path, so reading a view goes to the memory that a
    // write to it reached.
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    if (!buf || !data || !tensor->data || !buf->iface.get_tensor) {
        return GGML_STATUS_FAILED;
    }
    return buf->iface.get_tensor(buf, tensor, data, offset, size);
}

enum ggml_status ggml_backend_tensor_memset(struct ggml_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    if (!tensor || !range_ok(tensor, offset, size)) {
        return GGML_STATUS_FAILED;
    }
    if (size == 0) {
        return GGML_STATUS_SUCCESS;
    }
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    if (!buf || !tensor->data || !buf->iface.memset_tensor) {
        return GGML_STATUS_FAILED;
    }
    return buf->iface.memset_tensor(buf, tensor, value, offset, size);
}

enum ggml_status ggml_backend_tensor_copy(struct ggml_tensor * src, struct ggml_tensor * dst) {
    // Same layout: the byte range [0, nbytes) carries the same elements in both.
    if (!src || !dst || src->type != dst->type || !ggml_are_same_shape(src, dst) || !ggml_are_same_stride(src, dst)) {
        return GGML_STATUS_FAILED;
    }
    // Copying a tensor onto itself succeeds at once, even when it has no buffer.
    if (src == dst) {
        return GGML_STATUS_SUCCESS;
    }
    const size_t n = ggml_nbytes(src);
    // With a host source, its bytes can be read through `src->data`, so a single write into the
    // destination does the copy. This also covers two host tensors.
    if (ggml_backend_buffer_is_host(src->buffer)) {
        return ggml_backend_tensor_set(dst, src->data, 0, n);
    }
    // Only the destination is host memory here, so the source's buffer reads straight into it.
    if (ggml_backend_buffer_is_host(dst->buffer)) {
        return ggml_backend_tensor_get(src, dst->data, 0, n);
    }
    try {
        // Neither side is known to be host memory, so the bytes pass through a temporary of the
        // full tensor size. Its allocation may throw, and the handler below turns that into a
        // status so that no exception leaves this C interface.
        std::vector<uint8_t> staging(n);
        const enum ggml_status st = ggml_backend_tensor_get(src, staging.data(), 0, n);
        // A failed read is returned as it is and the destination is not touched.
        return st != GGML_STATUS_SUCCESS ? st : ggml_backend_tensor_set(dst, staging.data(), 0, n);
    } catch (const std::bad_alloc &) {
        return GGML_STATUS_ALLOC_FAILED;
    }
}

enum ggml_status ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, void * addr) {
    // Only a tensor with no memory yet is accepted, so an existing placement is never overwritten.
    // Views are refused because they get their address from `ggml_backend_view_init`.
    if (!buffer || !tensor || !addr || tensor->buffer || tensor->data || tensor->view_src) {
        return GGML_STATUS_FAILED;
    }
    char * base = (char *)ggml_backend_buffer_get_base(buffer);
    const size_t need = ggml_backend_buffer_get_alloc_size(buffer, tensor);
    // The order matters: `need` is compared with the size first so that the subtraction cannot
    // wrap. In a 1024-byte buffer with `need` 256, the address may lie at most 768 bytes past the
    // base; 769 is refused.
    if (!base || (char *)addr < base || need > buffer->size || (size_t)((char *)addr - base) > buffer->size - need) {
        return GGML_STATUS_FAILED;
    }
    // Both fields are set before the buffer's `init_tensor` runs, so the hook sees the final
    // address.
    tensor->buffer = buffer;
    tensor->data = addr;
    return ggml_backend_buffer_init_tensor(buffer, tensor);
}

enum ggml_status ggml_backend_view_init(struct ggml_tensor * tensor) {
    // The source must be placed first, since the view's address is computed from it.
    if (!tensor || !tensor->view_src || !tensor->view_src->buffer || !tensor->view_src->data) {
        return GGML_STATUS_FAILED;
    }
    // A view already bound to its source's buffer may be bound again; one that names a different
    // buffer is refused.
    if (tensor->buffer && tensor->buffer != tensor->view_src->buffer) {
        return GGML_STATUS_FAILED;
    }
    tensor->buffer = tensor->view_src->buffer;
    // The offset counts bytes from the source's start: with the source at 4096 and `view_offs`
    // 128, the view starts at 4224.
    tensor->data = (char *)tensor->view_src->data + tensor->view_offs;
    return ggml_backend_buffer_init_tensor(tensor->buffer, tensor);
}

} // extern "C"
