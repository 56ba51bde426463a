// Which x86-64 variant of run() the built object hands a host, shown any
// CPU: with CPUID faulting on, every CPUID the process executes traps, and
// the handler answers as the CPU of a row would. XGETBV is the machine's
// own, so a row that needs register state this system does not save is
// skipped, and said so.

#include "variants.h"

#include <gtest/gtest.h>

#include <asm/prctl.h>
#include <cpuid.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace span_map_test;

namespace {

struct Cpu {
    const char* name;
    bool intel;
    uint32_t family, model;
    bool avx, avx2, avx512;
    const char* variant;
    uint32_t stepping = 0;
};

const Cpu cpus[] = {
    {"Skylake-SP", true, 6, 0x55, true, true, true, "avx"},
    {"Cascade Lake", true, 6, 0x55, true, true, true, "avx", 7},
    {"Cooper Lake", true, 6, 0x55, true, true, true, "avx", 11},
    {"Ice Lake server", true, 6, 0x6a, true, true, true, "avx"},
    {"Ice Lake D", true, 6, 0x6c, true, true, true, "avx"},
    {"Ice Lake client", true, 6, 0x7e, true, true, true, "avx"},
    {"Tiger Lake", true, 6, 0x8c, true, true, true, "avx"},
    // Skylake-SP's family and model, but of another vendor, and of another
    // family: only Intel's family 6 forgoes AVX-512.
    {"AMD family 6, model 0x55", false, 6, 0x55, true, true, true, "avx512"},
    {"Intel family 19, model 0x55", true, 0x13, 0x55, true, true, true, "avx512"},
    {"Rocket Lake", true, 6, 0xa7, true, true, true, "avx512"},
    {"Sapphire Rapids", true, 6, 0x8f, true, true, true, "avx512"},
    {"Knights Landing", true, 6, 0x57, true, true, true, "avx512"},
    {"Zen 4", false, 0x19, 0x11, true, true, true, "avx512"},
    {"Zen 5", false, 0x1a, 0x02, true, true, true, "avx512"},
    {"Alder Lake, AVX2 only", true, 6, 0x97, true, true, false, "avx"},
    {"Zen 3, AVX2 only", false, 0x19, 0x01, true, true, false, "avx"},
    {"Sandy Bridge, AVX only", true, 6, 0x2a, true, false, false, "avx"},
    {"K8, SSE2 only", false, 0xf, 0x05, false, false, false, "sse2"},
};

const Cpu* shown = nullptr;

// CPUID leaf 1's signature: family and model, with their extended fields.
uint32_t signature(const Cpu& cpu)
{
    const uint32_t family = cpu.family < 0xf ? cpu.family : 0xf;
    const uint32_t extended = cpu.family < 0xf ? 0 : cpu.family - 0xf;
    return (extended << 20) | ((cpu.model >> 4) << 16) | (family << 8) | ((cpu.model & 0xf) << 4) |
           cpu.stepping;
}

void answer_cpuid(int, siginfo_t*, void* context)
{
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* r = uc->uc_mcontext.gregs;
    const auto* at = reinterpret_cast<const unsigned char*>(r[REG_RIP]);
    if (at[0] != 0x0f || at[1] != 0xa2) {
        signal(SIGSEGV, SIG_DFL);
        return; // a real fault: it comes again, and ends the process
    }
    const uint32_t leaf = static_cast<uint32_t>(r[REG_RAX]), sub = static_cast<uint32_t>(r[REG_RCX]);
    uint32_t a = 0, b = 0, c = 0, d = 0;
    if (leaf == 0) {
        a = 7;
        std::memcpy(&b, shown->intel ? "Genu" : "Auth", 4);
        std::memcpy(&d, shown->intel ? "ineI" : "enti", 4);
        std::memcpy(&c, shown->intel ? "ntel" : "cAMD", 4);
    } else if (leaf == 1) {
        a = signature(*shown);
        c = shown->avx ? bit_OSXSAVE | bit_AVX : 0;
        d = bit_SSE | bit_SSE2;
    } else if (leaf == 7 && sub == 0) {
        b = (shown->avx2 ? bit_AVX2 : 0) | (shown->avx512 ? bit_AVX512F : 0);
    }
    r[REG_RAX] = a, r[REG_RBX] = b, r[REG_RCX] = c, r[REG_RDX] = d;
    r[REG_RIP] += 2;
}

// In a child, so that only it traps: the variant lv2_descriptor gives with
// CPUID answered as cpu, as its index in variants(); 100 if none matched,
// 101 if CPUID cannot be made to trap, 102 if the object does not load.
[[noreturn]] void choose_as(const Cpu& cpu)
{
    shown = &cpu;
    struct sigaction action {};
    action.sa_sigaction = answer_cpuid;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
    if (syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) != 0) {
        _exit(101);
    }
    void* lib = dlopen(plugin_path(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        _exit(102);
    }
    const auto lv2_descriptor = reinterpret_cast<LV2_Descriptor_Function>(dlsym(lib, "lv2_descriptor"));
    const RunFunction run = lv2_descriptor(0)->run;
    for (size_t i = 0; i < variants().size(); ++i) {
        if (run == variant_run(lib, symbols_path(), variants()[i])) {
            _exit(static_cast<int>(i));
        }
    }
    _exit(100);
}

// What this system saves of the registers, from its own XGETBV.
uint32_t saved_state()
{
    uint32_t lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

} // namespace

TEST(VariantChoice, ByVendorFamilyModelAndFeatures)
{
    std::string unreached;
    for (const Cpu& cpu : cpus) {
        const uint32_t needs = cpu.avx512 ? 0xe6 : cpu.avx ? 0x6 : 0;
        if ((saved_state() & needs) != needs) {
            unreached += std::string(unreached.empty() ? "" : ", ") + cpu.name;
            continue;
        }
        const pid_t child = fork();
        if (child == 0) {
            choose_as(cpu);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << cpu.name << ": died of signal " << WTERMSIG(status);
        const int got = WEXITSTATUS(status);
        if (got == 101) {
            GTEST_SKIP() << "CPUID faulting is not available here, so no other CPU can be shown";
        }
        ASSERT_LT(got, static_cast<int>(variants().size())) << cpu.name << ": exit " << got;
        EXPECT_STREQ(variants()[static_cast<size_t>(got)].name, cpu.variant) << cpu.name;
    }
    if (!unreached.empty()) {
        GTEST_SKIP() << "this system does not save the registers for: " << unreached;
    }
}
