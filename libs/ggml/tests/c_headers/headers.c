/* Every public header, and the test hooks header, compiled as C17: the C API must stay C. */
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-ext.h"
#include "ggml-test-hooks.h"
#include "ggml.h"
#include "gguf.h"

int ggml_c_headers_check(void) {
    struct ggml_backend_memory_request_v1 request = {0};
    request.struct_size = sizeof(request);
    return (int)request.struct_size;
}
