// Every function a host reaches through a pointer, lv2_descriptor and each
// of the descriptor's, begins with a landing pad where the build asks for
// them (-fcf-protection, -mbranch-protection), as does every variant of
// run() that a descriptor may hand out: on a CPU that enforces them, an
// indirect branch to any other first instruction faults.

#include "plugin_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace span_map_test;

namespace {

// endbr64 on x86-64; on AArch64 bti c, or paciasp, which lands a call too.
bool begins_with_landing_pad(const void* code)
{
    unsigned char bytes[4];
    std::memcpy(bytes, code, sizeof bytes);
#if defined(__x86_64__)
    return std::memcmp(bytes, "\xf3\x0f\x1e\xfa", 4) == 0;
#else
    uint32_t insn;
    std::memcpy(&insn, bytes, sizeof insn);
    return insn == 0xd503245f || insn == 0xd503233f;
#endif
}

template <class Function>
const void* code(Function f)
{
    return reinterpret_cast<const void*>(f);
}

} // namespace

TEST(LandingPads, EveryFunctionReachedThroughAPointerBeginsWithOne)
{
    const LV2_Descriptor* d = descriptor();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(begins_with_landing_pad(code(entry_point()))) << "lv2_descriptor";
    EXPECT_TRUE(begins_with_landing_pad(code(d->instantiate))) << "instantiate";
    EXPECT_TRUE(begins_with_landing_pad(code(d->connect_port))) << "connect_port";
    EXPECT_TRUE(begins_with_landing_pad(code(d->run))) << "run";
    EXPECT_TRUE(begins_with_landing_pad(code(d->cleanup))) << "cleanup";
    std::string unnamed;
    for (const Variant& v : variants()) {
        const RunFunction run = variant_run(library(), symbols_path(), v);
        if (!run) {
            unnamed += std::string(unnamed.empty() ? "" : ", ") + v.symbol;
            continue;
        }
        EXPECT_TRUE(begins_with_landing_pad(code(run))) << v.symbol;
    }
    if (!unnamed.empty()) {
        GTEST_SKIP() << "no symbol table names " << unnamed << " in " << symbols_path()
                     << ": only the descriptor's own functions checked";
    }
}
