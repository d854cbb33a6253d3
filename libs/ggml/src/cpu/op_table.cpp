// Op to kernel. A new op family adds its source file and its lines here.
#include "cpu-impl.h"

namespace ggml_cpu {

namespace {

bool always(const struct ggml_tensor *) {
    return true;
}

struct op_table {
    op_entry entries[GGML_OP_COUNT] = {};

    op_table() {
        entries[GGML_OP_NONE] = {nullptr, always, nullptr};
        entries[GGML_OP_RESHAPE] = {nullptr, always, nullptr};
        entries[GGML_OP_VIEW] = {nullptr, always, nullptr};
        entries[GGML_OP_PERMUTE] = {nullptr, always, nullptr};
        entries[GGML_OP_TRANSPOSE] = {nullptr, always, nullptr};
        entries[GGML_OP_ADD] = {forward_add, supports_binary, nullptr};
        entries[GGML_OP_MUL] = {forward_mul, supports_binary, nullptr};
        entries[GGML_OP_MUL_MAT] = {forward_mul_mat, supports_mul_mat, nullptr};
        entries[GGML_OP_DUP] = {forward_copy, supports_copy, nullptr};
        entries[GGML_OP_CPY] = {forward_copy, supports_copy, nullptr};
        entries[GGML_OP_CONT] = {forward_copy, supports_copy, nullptr};
    }
};

const op_table TABLE;

} // namespace

const op_entry * op_table_entry(enum ggml_op op) {
    if (op < 0 || op >= GGML_OP_COUNT || !TABLE.entries[op].supports) {
        return nullptr;
    }
    return &TABLE.entries[op];
}

} // namespace ggml_cpu
