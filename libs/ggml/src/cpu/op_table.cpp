// Op to kernel. A new op family adds its source file and its lines here.
#include "cpu-impl.h"

namespace ggml_cpu {

namespace {

// Stands in for a support check on ops whose entry has no kernel, so they are accepted whatever
// the tensor's type or shape. It must not be null, because op_table_entry takes a null check to
// mean the op is absent.
bool always(const struct ggml_tensor *) {
    return true;
}

struct op_table {
    // Indexed by the op's value. The empty initializer leaves each check null, so an op given no
    // line below is reported as absent.
    op_entry entries[GGML_OP_COUNT] = {};

    op_table() {
        // These five entries exist but hold a null kernel, so a caller has to test that pointer
        // before calling it.
        entries[GGML_OP_NONE] = {nullptr, always, nullptr};
        entries[GGML_OP_RESHAPE] = {nullptr, always, nullptr};
        entries[GGML_OP_VIEW] = {nullptr, always, nullptr};
        entries[GGML_OP_PERMUTE] = {nullptr, always, nullptr};
        entries[GGML_OP_TRANSPOSE] = {nullptr, always, nullptr};
        entries[GGML_OP_ADD] = {forward_add, supports_binary, nullptr};
        entries[GGML_OP_MUL] = {forward_mul, supports_binary, nullptr};
        // Initializers are positional: kernel, support check, work size, tasks per thread,
        // prepare.
        entries[GGML_OP_MUL_MAT] = {forward_mul_mat, supports_mul_mat, work_size_mul_mat, tasks_per_thread_mul_mat,
                                    prepare_mul_mat};
        entries[GGML_OP_DUP] = {forward_copy, supports_copy, nullptr};
        entries[GGML_OP_CPY] = {forward_copy, supports_copy, nullptr};
        entries[GGML_OP_CONT] = {forward_copy, supports_copy, nullptr};
        entries[GGML_OP_SUB] = {forward_sub, supports_binary, nullptr};
        entries[GGML_OP_DIV] = {forward_div, supports_binary, nullptr};
        // One kernel serves the whole group, so it has to tell the ops apart from the tensor it
        // receives.
        for (enum ggml_op op : {GGML_OP_SCALE, GGML_OP_SQR, GGML_OP_SQRT, GGML_OP_LOG, GGML_OP_SIN, GGML_OP_COS, GGML_OP_UNARY,
                                GGML_OP_SWOOSH}) {
            entries[op] = {forward_unary, supports_unary, nullptr};
        }
        entries[GGML_OP_GLU] = {forward_glu, supports_glu, nullptr};
        entries[GGML_OP_MEAN] = {forward_mean, supports_reduce, nullptr};
        entries[GGML_OP_ARGMAX_FIRST] = {forward_argmax_first, supports_reduce, nullptr};
        entries[GGML_OP_MAX_POOL_1D] = {forward_max_pool_1d, supports_sequence, nullptr};
        entries[GGML_OP_LSTM_SEQ] = {forward_lstm_seq, supports_sequence, work_size_lstm_seq};
        entries[GGML_OP_NORM] = {forward_norm, supports_norm, nullptr};
        entries[GGML_OP_RMS_NORM] = {forward_norm, supports_norm, nullptr};
        entries[GGML_OP_GROUP_NORM] = {forward_group_norm, supports_norm, nullptr};
        entries[GGML_OP_SOFT_MAX] = {forward_soft_max, supports_soft_max, nullptr};
        entries[GGML_OP_ROPE] = {forward_rope, supports_rope, nullptr};
        entries[GGML_OP_GET_ROWS] = {forward_get_rows, supports_rows, nullptr};
        entries[GGML_OP_SET_ROWS] = {forward_set_rows, supports_rows, nullptr};
        entries[GGML_OP_CONCAT] = {forward_concat, supports_layout, nullptr};
        entries[GGML_OP_REPEAT] = {forward_repeat, supports_layout, nullptr};
        entries[GGML_OP_IM2COL] = {forward_im2col, supports_conv, nullptr};
        entries[GGML_OP_CONV_2D_DW] = {forward_conv_2d_dw, supports_conv, nullptr};
        // The explicit nullptr fills the tasks-per-thread slot; without it the prepare function
        // would land there.
        for (enum ggml_op op : {GGML_OP_FLASH_ATTN_EXT, GGML_OP_FLASH_ATTN_REL_POS}) {
            entries[op] = {forward_flash_attn, supports_flash_attn, work_size_flash_attn, nullptr,
                           prepare_flash_attn};
        }
    }
};

const op_table TABLE;

} // namespace

const op_entry * op_table_entry(enum ggml_op op) {
    // The range test must come first, since op is then used as an index.
    if (op < 0 || op >= GGML_OP_COUNT || !TABLE.entries[op].supports) {
        return nullptr;
    }
    // Points into the static table, so callers must not free it.
    return &TABLE.entries[op];
}

} // namespace ggml_cpu
