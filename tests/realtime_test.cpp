// The real-time contract, observed from outside: which calls touch the heap,
// what an exhausted heap does, whether memory grows over many lifecycles,
// and whether run() makes any system call at all.

#include "plugin_host.h"
#include "random_cases.h"
#include "reference.h"

#include <linux/seccomp.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

using namespace span_map_test;

// The heap as the plugin sees it. The executable exports these, so they take
// the place of libc's for the loaded plugin too; calls are counted only while
// a test watches its own thread.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

thread_local bool watching = false;
thread_local bool exhausted = false;
thread_local long allocations = 0;
thread_local long releases = 0;

bool refuse()
{
    if (!watching) {
        return false;
    }
    ++allocations;
    return exhausted;
}

} // namespace

extern "C" {
void* malloc(size_t n)
{
    return refuse() ? nullptr : __libc_malloc(n);
}
void* calloc(size_t n, size_t size)
{
    return refuse() ? nullptr : __libc_calloc(n, size);
}
void* realloc(void* p, size_t n)
{
    return refuse() ? nullptr : __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n)
{
    return refuse() ? nullptr : __libc_memalign(alignment, n);
}
void* memalign(size_t alignment, size_t n)
{
    return refuse() ? nullptr : __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n)
{
    if (refuse()) {
        return ENOMEM;
    }
    *out = __libc_memalign(alignment, n);
    return *out ? 0 : ENOMEM;
}
void free(void* p)
{
    if (watching && p) {
        ++releases;
    }
    __libc_free(p);
}
}

namespace {

struct Watch {
    Watch()
    {
        allocations = releases = 0;
        watching = true;
    }
    ~Watch() { watching = exhausted = false; }
};

const LV2_Descriptor* plugin()
{
    const LV2_Descriptor* d = descriptor();
    EXPECT_NE(d, nullptr);
    return d;
}

} // namespace

TEST(Heap, OneBlockPerInstanceAndNoneElsewhere)
{
    const LV2_Descriptor* d = plugin();
    ASSERT_NE(d, nullptr);
    Block b = random_block(1000, 1);
    LV2_Handle h;
    {
        Watch w;
        EXPECT_EQ(entry_point()(0), d);
        EXPECT_EQ(entry_point()(1), nullptr);
        EXPECT_EQ(allocations, 0) << "lv2_descriptor";
        h = d->instantiate(d, 48000.0, "", nullptr);
        EXPECT_EQ(allocations, 1) << "instantiate";
        EXPECT_EQ(releases, 0) << "instantiate";
    }
    ASSERT_NE(h, nullptr);
    {
        Watch w;
        for (uint32_t p = 0; p < PORT_COUNT; ++p) {
            d->connect_port(h, p, b.port[p].data());
        }
        for (uint32_t n : {0u, 1u, 3u, 17u, 1000u}) {
            d->run(h, n);
        }
        d->connect_port(h, IN_MAX, nullptr); // the unconnected-input path
        d->run(h, 1000);
        d->connect_port(h, OUTPUT, nullptr);
        d->run(h, 1000);
        EXPECT_EQ(allocations, 0) << "connect_port or run";
        EXPECT_EQ(releases, 0) << "connect_port or run";
    }
    {
        Watch w;
        d->cleanup(h);
        EXPECT_EQ(allocations, 0) << "cleanup";
        EXPECT_EQ(releases, 1) << "cleanup";
    }
}

TEST(Heap, ExhaustedHeapFailsInstantiate)
{
    const LV2_Descriptor* d = plugin();
    ASSERT_NE(d, nullptr);
    Watch w;
    exhausted = true;
    EXPECT_EQ(d->instantiate(d, 48000.0, "", nullptr), nullptr);
    EXPECT_EQ(allocations, 1);
    EXPECT_EQ(releases, 0);
}

TEST(Heap, NoGrowthOverManyLifecycles)
{
    const LV2_Descriptor* d = plugin();
    ASSERT_NE(d, nullptr);
    constexpr long cycles = 100000;
    Block b = random_block(64, 2);
    // One cycle first: the freed record then sits in the allocator's
    // thread cache, which mallinfo2 counts as in use.
    d->cleanup(d->instantiate(d, 44100.0, "", nullptr));
    const size_t in_use_before = mallinfo2().uordblks;
    {
        Watch w;
        for (long c = 0; c < cycles; ++c) {
            LV2_Handle h = d->instantiate(d, 44100.0, "", nullptr);
            ASSERT_NE(h, nullptr);
            for (uint32_t p = 0; p < PORT_COUNT; ++p) {
                d->connect_port(h, p, b.port[p].data());
            }
            d->run(h, 64);
            d->cleanup(h);
        }
        EXPECT_EQ(allocations, cycles);
        EXPECT_EQ(releases, cycles);
    }
    EXPECT_EQ(mallinfo2().uordblks, in_use_before);
}

// Strict seccomp allows read, write, exit and sigreturn; anything else kills
// the process. run() goes through every path in a child held to that.
TEST(SystemCalls, RunMakesNone)
{
    const LV2_Descriptor* d = plugin();
    ASSERT_NE(d, nullptr);
    Block b = random_block(1000, 3);
    std::vector<float> expected(b.size());
    for (size_t i = 0; i < b.size(); ++i) {
        expected[i] = reference_at(b, i);
    }
    LV2_Handle connected = d->instantiate(d, 48000.0, "", nullptr);
    LV2_Handle unconnected = d->instantiate(d, 48000.0, "", nullptr);
    ASSERT_TRUE(connected && unconnected);
    for (uint32_t p = 0; p < PORT_COUNT; ++p) {
        d->connect_port(connected, p, b.port[p].data());
    }
    std::vector<float> out(b.size());
    d->connect_port(unconnected, OUTPUT, out.data());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) {
            syscall(SYS_exit, 2);
        }
        for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 15u, 16u, 31u, 1000u}) {
            d->run(connected, n);
            d->run(unconnected, n);
        }
        long wrong = 0;
        for (size_t i = 0; i < b.size(); ++i) {
            wrong += !same_result(expected[i], b.port[OUTPUT][i]);
        }
        syscall(SYS_exit, wrong == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status)
                                   << ": run made a system call";
    d->cleanup(connected);
    d->cleanup(unconnected);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        // User-mode emulators such as qemu cannot offer strict mode.
        GTEST_SKIP() << "strict seccomp is not available here";
    }
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong results";
    }
}
