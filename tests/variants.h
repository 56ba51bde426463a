// The processor variants of run() in the built object. lv2_descriptor hands
// a host the widest one the CPU has; a test can ask for any other by name
// (SPAN_MAP_TEST_VARIANT), found in the object's own symbol table, so that
// every variant this machine can execute runs natively, not only under an
// emulator. An object built for the variants' logic alone has each of them
// on the machine's own unit, so there every one runs.
#pragma once

#include <lv2/core/lv2.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace span_map_test {

using RunFunction = void (*)(LV2_Handle, uint32_t);

struct Variant {
    const char* name;
    const char* symbol;
    bool (*on_this_cpu)();
};

// None elsewhere: other targets have one run() alone.
inline const std::vector<Variant>& variants()
{
    static const std::vector<Variant> all = {
#if defined(__x86_64__)
        {"avx512", "span_map_run_avx512", [] { return __builtin_cpu_supports("avx512f") != 0; }},
        {"avx", "span_map_run_avx", [] { return __builtin_cpu_supports("avx") != 0; }},
        {"sse2", "span_map_run_sse2", [] { return true; }},
#endif
    };
    return all;
}

// The object under test: the build's own, or the one a package shipped
// (SPAN_MAP_TEST_PLUGIN), which is stripped: its symbols are then read from
// its debug file (SPAN_MAP_TEST_SYMBOLS).
inline const char* plugin_path()
{
    const char* shipped = std::getenv("SPAN_MAP_TEST_PLUGIN");
    return shipped && *shipped ? shipped : SPAN_MAP_BINARY_PATH;
}

inline const char* symbols_path()
{
    const char* symbols = std::getenv("SPAN_MAP_TEST_SYMBOLS");
    return symbols && *symbols ? symbols : plugin_path();
}

// The value of a function symbol in the ELF symbol table of the file at
// path, or 0 if it has none of that name (a stripped object, say).
inline uint64_t symbol_value(const char* path, const char* name)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        return 0;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (header.e_shoff + sections.size() * sizeof(Elf64_Shdr) > file.size()) {
        return 0;
    }
    std::memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_type != SHT_SYMTAB || s.sh_link >= sections.size()) {
            continue;
        }
        const Elf64_Shdr& strings = sections[s.sh_link];
        for (uint64_t off = s.sh_offset; off + sizeof(Elf64_Sym) <= s.sh_offset + s.sh_size;
             off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + off, sizeof sym);
            if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_name < strings.sh_size &&
                std::strcmp(file.data() + strings.sh_offset + sym.st_name, name) == 0) {
                return sym.st_value;
            }
        }
    }
    return 0;
}

// Where variant v's run() is in the object loaded as lib, its symbol read
// from the file at symbols; null if that names none.
inline RunFunction variant_run(void* lib, const char* symbols, const Variant& v)
{
    link_map* map = nullptr;
    const uint64_t value = symbol_value(symbols, v.symbol);
    if (value == 0 || dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0) {
        return nullptr;
    }
    return reinterpret_cast<RunFunction>(map->l_addr + value);
}

// The variant a test asked for, resolved in the object loaded as lib.
struct RequestedVariant {
    RunFunction run = nullptr; // null: the descriptor's own run, as hosts get it
    std::string not_reachable; // why this machine cannot execute it
    std::string error;
};

inline RequestedVariant requested_variant(void* lib)
{
    const char* path = symbols_path();
    RequestedVariant r;
    const char* wanted = std::getenv("SPAN_MAP_TEST_VARIANT");
    if (!wanted || !*wanted) {
        return r;
    }
    const std::string name = wanted;
    for (const Variant& v : variants()) {
        if (name != v.name) {
            continue;
        }
#if !defined(SPAN_MAP_VARIANT_LOGIC)
        if (!v.on_this_cpu()) {
            r.not_reachable = "the " + name + " variant is not reachable: this CPU lacks the unit";
            return r;
        }
#endif
        r.run = variant_run(lib, path, v);
        if (!r.run) {
            r.error = "no symbol " + std::string(v.symbol) + " in " + path;
        }
        return r;
    }
    r.error = "no variant named " + name + " on this architecture";
    return r;
}

} // namespace span_map_test
