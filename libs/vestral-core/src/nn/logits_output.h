#pragma once
// The end of a graph whose logits are read back once: the logits, or their first argmax when the
// top-1 is picked on the device, marked as the output and allocated as the runner allocates its
// graphs, before any upload, so a failed allocation is not reported as a failed upload.
#include "nn/labelled.h"

namespace vestral::nn {

struct LogitsOutputLabels {
    const char *top1, *output, *prepare;
};

// The output; a refusal is kept by the builder.
ggml_tensor* allocated_logits_output(GraphBuilder& b, ggml_tensor* logits, bool top1, const LogitsOutputLabels& labels);

}  // namespace vestral::nn
