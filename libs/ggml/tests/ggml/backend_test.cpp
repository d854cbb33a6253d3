// Buffers, tensor transfers, the linear allocator, devices, the registry and verified loading.
#include "ggml-ext.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace ggml_test;

namespace {

// The context is created with no_alloc set, so the tensor has no memory until a buffer is
// allocated for it. Its 16 floats take 64 bytes, and a transfer is accepted only if its offset
// plus its size stays within them. The host array has 17 floats, so even the 68-byte request below
// stays inside it.
TEST(Buffers, TransfersAreRangeChecked) {
    Context ctx(ggml_init({4 * ggml_tensor_overhead(), nullptr, true}));
    ggml_tensor * t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 16);
    float v[17] = {};
    EXPECT_EQ(ggml_backend_tensor_set(t, v, 0, 64), GGML_STATUS_FAILED) << "no buffer yet";
    Buffer buf(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), ggml_backend_cpu_buffer_type()));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(ggml_backend_tensor_set(t, v, 0, 64), GGML_STATUS_SUCCESS);
    // 4 + 60 = 64 ends exactly at the tensor's last byte and passes; the same offset with 64 bytes
    // would end at 68 and is refused.
    EXPECT_EQ(ggml_backend_tensor_set(t, v, 4, 60), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_backend_tensor_set(t, v, 4, 64), GGML_STATUS_FAILED);
    EXPECT_EQ(ggml_backend_tensor_get(t, v, 0, 68), GGML_STATUS_FAILED);
    // SIZE_MAX + 2 wraps around to 1, which a plain comparison of the sum with 64 would let
    // through.
    EXPECT_EQ(ggml_backend_tensor_get(t, v, SIZE_MAX, 2), GGML_STATUS_FAILED) << "offset + size wraps";
    EXPECT_EQ(ggml_backend_tensor_memset(t, 0, 60, 8), GGML_STATUS_FAILED);
    EXPECT_EQ(ggml_backend_tensor_get(t, nullptr, 0, 4), GGML_STATUS_FAILED);
    EXPECT_EQ(ggml_backend_tensor_get(nullptr, v, 0, 4), GGML_STATUS_FAILED);
    // An empty transfer moves nothing and counts as a success, not as a bad range.
    EXPECT_EQ(ggml_backend_tensor_get(t, v, 0, 0), GGML_STATUS_SUCCESS);
}

TEST(Buffers, AlignmentAndHostFlags) {
    ggml_backend_buffer_type_t buft = ggml_backend_cpu_buffer_type();
    EXPECT_EQ(ggml_backend_buft_get_alignment(buft), 64u);
    EXPECT_TRUE(ggml_backend_buft_is_host(buft));
    // 100 is not a multiple of the 64-byte alignment on purpose: the reported size must be the
    // requested one, not a rounded one.
    Buffer buf(ggml_backend_buft_alloc_buffer(buft, 100));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ((uintptr_t)ggml_backend_buffer_get_base(buf.get()) % 64, 0u);
    EXPECT_EQ(ggml_backend_buffer_get_size(buf.get()), 100u);
    EXPECT_TRUE(ggml_backend_buffer_is_host(buf.get()));
    ggml_backend_buffer_set_usage(buf.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(ggml_backend_buffer_get_usage(buf.get()), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // release() gives up the wrapper's ownership first, so the buffer is freed once, by this call,
    // and its status can be checked. Freeing null is a successful no-op.
    EXPECT_EQ(ggml_backend_buffer_free_status(buf.release()), 0);
    EXPECT_EQ(ggml_backend_buffer_free_status(nullptr), 0);
}

TEST(Buffers, LargeHostBuffersStartOnHugePages) {
    constexpr size_t HUGE_PAGE = (size_t)2 << 20;
    // The switch happens at exactly 2 MiB: 64 bytes less needs only the ordinary 64-byte
    // alignment, while 2 MiB and above must start on a 2 MiB boundary. The last size, 6 MiB + 1,
    // shows that the size itself need not be a multiple of the page.
    const struct {
        size_t size, alignment;
    } cases[] = {{100, 64}, {HUGE_PAGE - 64, 64}, {HUGE_PAGE, HUGE_PAGE}, {3 * HUGE_PAGE + 1, HUGE_PAGE}};
    for (const auto & c : cases) {
        Buffer buf(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), c.size));
        ASSERT_NE(buf, nullptr) << c.size;
        auto * base = (uint8_t *)ggml_backend_buffer_get_base(buf.get());
        EXPECT_EQ((uintptr_t)base % c.alignment, 0u) << c.size;
        EXPECT_EQ(ggml_backend_buffer_get_size(buf.get()), c.size);
        base[c.size - 1] = 1; // the whole size is there
    }
}

TEST(Buffers, HostPointerImportWrapsCallerMemory) {
    // The imported buffer uses this array in place, so the array has to outlive it; static storage
    // ensures that.
    alignas(64) static float region[64];
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_dev_props props;
    ggml_backend_dev_get_props(cpu, &props);
    ASSERT_TRUE(props.caps.buffer_from_host_ptr);
    Buffer buf(ggml_backend_dev_buffer_from_host_ptr(cpu, region, sizeof(region), 0));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_base(buf.get()), (void *)region);
    Context ctx(ggml_init({2 * ggml_tensor_overhead(), nullptr, true}));
    ggml_tensor * t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    // The array is of floats, so this places the tensor 32 bytes into the region, over elements 8
    // to 11. The second value written, 2, must therefore appear in region[9], which shows that no
    // copy was made.
    ASSERT_EQ(ggml_backend_tensor_alloc(buf.get(), t, region + 8), GGML_STATUS_SUCCESS);
    const float v[4] = {1, 2, 3, 4};
    ggml_backend_tensor_set(t, v, 0, sizeof(v));
    EXPECT_EQ(region[9], 2.0f);
    EXPECT_EQ(ggml_backend_dev_buffer_from_host_ptr(cpu, nullptr, 64, 0), nullptr);
}

// The tensor takes 32 bytes of a 64-byte buffer, so offset 32 is the last that fits: 32 + 32 = 64,
// while 40 + 32 = 72 runs past the end and -8 starts before the base. The order matters: a refused
// attempt must leave the tensor unplaced for the third call to succeed, and that success is what
// makes the fourth one fail.
TEST(Buffers, TensorAllocRefusesAddressesOutsideTheBuffer) {
    Buffer buf(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64));
    Context ctx(ggml_init({4 * ggml_tensor_overhead(), nullptr, true}));
    ggml_tensor * t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
    char * base = (char *)ggml_backend_buffer_get_base(buf.get());
    EXPECT_EQ(ggml_backend_tensor_alloc(buf.get(), t, base + 40), GGML_STATUS_FAILED);
    EXPECT_EQ(ggml_backend_tensor_alloc(buf.get(), t, base - 8), GGML_STATUS_FAILED);
    EXPECT_EQ(ggml_backend_tensor_alloc(buf.get(), t, base + 32), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_backend_tensor_alloc(buf.get(), t, base), GGML_STATUS_FAILED) << "already placed";
    ggml_tensor * v = ggml_view_1d(ctx.get(), ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8), 2, 0);
    EXPECT_EQ(ggml_backend_view_init(v), GGML_STATUS_FAILED) << "its source has no storage";
}

TEST(Tallocr, ReportsAFullBufferInsteadOfAborting) {
    Buffer buf(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 192));
    Context ctx(ggml_init({4 * ggml_tensor_overhead(), nullptr, true}));
    ggml_tallocr talloc = ggml_tallocr_new(buf.get());
    ggml_tensor * a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 20); // 80 bytes, 128 aligned
    ggml_tensor * b = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 20);
    EXPECT_EQ(ggml_tallocr_alloc(&talloc, a), GGML_STATUS_SUCCESS);
    EXPECT_EQ(talloc.offset, 128u);
    // The first tensor used 128 of the 192 bytes. The 64 left are too few for the second one's 80
    // even before rounding, and its data pointer must stay null after the refusal.
    EXPECT_EQ(ggml_tallocr_alloc(&talloc, b), GGML_STATUS_ALLOC_FAILED);
    EXPECT_EQ(b->data, nullptr);
}

TEST(Devices, TheCpuDeviceDescribesTheHost) {
    // The lookup ignores case: the device reports its name as "CPU".
    ggml_backend_dev_t cpu = ggml_backend_dev_by_name("cpu");
    ASSERT_NE(cpu, nullptr);
    EXPECT_STREQ(ggml_backend_dev_name(cpu), "CPU");
    EXPECT_EQ(ggml_backend_dev_type(cpu), GGML_BACKEND_DEVICE_TYPE_CPU);
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(cpu, &free, &total);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    EXPECT_EQ(ggml_backend_dev_pci_vendor_id(cpu), 0u);
    // The device and its buffer type refer to each other by the same pointers, so callers can
    // compare handles directly.
    EXPECT_EQ(ggml_backend_dev_buffer_type(cpu), ggml_backend_cpu_buffer_type());
    EXPECT_EQ(ggml_backend_buft_get_device(ggml_backend_cpu_buffer_type()), cpu);
    Backend b(ggml_backend_dev_init(cpu, nullptr));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(ggml_backend_is_cpu(b.get()));
    EXPECT_EQ(ggml_backend_get_device(b.get()), cpu);
    EXPECT_STREQ(ggml_backend_reg_name(ggml_backend_dev_backend_reg(cpu)), "CPU");
    EXPECT_GE(ggml_backend_dev_count(), 1u);
    // Valid indices end at count - 1; the first one past them gives null.
    EXPECT_EQ(ggml_backend_dev_get(ggml_backend_dev_count()), nullptr);
}

// The thread count may be raised or lowered on a live backend, and success is 0. Zero threads or a
// null backend gives a nonzero status, whereas the teardown calls accept null and return 0.
TEST(Devices, ThreadCountsAndTeardownStatuses) {
    Backend b(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ggml_backend_set_n_threads_if_supported(b.get(), 2), 0);
    EXPECT_EQ(ggml_backend_set_n_threads_if_supported(b.get(), 1), 0);
    EXPECT_NE(ggml_backend_set_n_threads_if_supported(b.get(), 0), 0);
    EXPECT_NE(ggml_backend_set_n_threads_if_supported(nullptr, 2), 0);
    EXPECT_EQ(ggml_backend_graph_lifecycle_api_for_backend_v1(b.get()), nullptr);
    EXPECT_EQ(ggml_backend_free_status(b.release()), 0);
    EXPECT_EQ(ggml_backend_free_status(nullptr), 0);
    EXPECT_EQ(ggml_gallocr_free_status(nullptr), 0);
    EXPECT_EQ(ggml_backend_sched_free_status(nullptr), 0);
}

// The address space this process maps now, from /proc/self/status.
uint64_t mapped_bytes() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);) {
        // rfind with position 0 matches only at the start of the line, so it works as a prefix
        // test.
        if (line.rfind("VmSize:", 0) == 0) {
            // The 7 characters of the label are cut off; stoull then skips the blanks and stops
            // before the unit. The kernel reports KiB, so 2048 becomes 2097152 bytes.
            return std::stoull(line.substr(7)) * 1024;
        }
    }
    return 0;
}

// Under an address-space limit with room for a few worker stacks, a pool of many threads cannot be had:
// the count is refused, the workers that did start are joined, and the backend keeps computing.
TEST(Devices, ThreadCountBeyondWhatTheProcessMayStartIsRefused) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The body runs in a child process, so neither the lowered limit nor the exit affects other
    // tests. The backend is created before the limit drops, so only the new workers run into it.
    // With 8 MiB stacks the headroom is 3 * (8 + 1) = 27 MiB, far below what 256 workers need. The
    // old limit returns before the second request, which must succeed for the exit code to be 0.
    EXPECT_EXIT(
        {
            Backend b(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
            pthread_attr_t attr;
            size_t stack = 0;
            pthread_getattr_default_np(&attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
            rlimit old{};
            getrlimit(RLIMIT_AS, &old);
            rlimit tight = old;
            tight.rlim_cur = mapped_bytes() + 3 * (stack + (1u << 20));
            setrlimit(RLIMIT_AS, &tight);
            const int refused = ggml_backend_set_n_threads_if_supported(b.get(), 256);
            setrlimit(RLIMIT_AS, &old);
            const bool kept = ggml_backend_set_n_threads_if_supported(b.get(), 2) == 0;
            std::_Exit(refused != 0 && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VerifiedLoading, CpuIsBuiltInAndMissingModulesAreRefused) {
    const std::string fingerprint(64, 'a');
    const char * paths[1] = {"/nonexistent/libggml-cpu.so"};
    // The built-in registry is returned although the only path given does not exist; for a backend
    // that is not built in, the same path yields null.
    EXPECT_EQ(ggml_backend_load_best_verified_utf8(paths, 1, fingerprint.c_str(), "cpu"), ggml_backend_cpu_reg());
    EXPECT_EQ(ggml_backend_load_best_verified_utf8(paths, 1, fingerprint.c_str(), "cuda"), nullptr);
    // The fingerprint's form is checked even for the built-in backend: a short one is refused, and
    // so is one of the right length in uppercase.
    EXPECT_EQ(ggml_backend_load_best_verified_utf8(paths, 1, "ABC", "cpu"), nullptr);
    EXPECT_EQ(ggml_backend_load_best_verified_utf8(paths, 1, std::string(64, 'A').c_str(), "cpu"), nullptr);
    EXPECT_EQ(ggml_backend_load_verified_v3_utf8("/x/libggml-vulkan.so", nullptr, 0, fingerprint.c_str(), "vulkan",
                                                 "", ""),
              nullptr);
    // The first byte starts as 'x' so that the check below can tell that a failed probe really
    // writes an empty string to the output.
    char out[64] = {'x'};
    EXPECT_NE(ggml_backend_probe_verified_v3_utf8("/x/libggml-cuda.so", nullptr, 0, fingerprint.c_str(), "cuda", "",
                                                  "", out, sizeof(out)),
              0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(ggml_backend_load("/x/libggml-cuda.so"), nullptr);
}

} // namespace
