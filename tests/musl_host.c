/* A host built against another C library than the plugin's: dlopens the
   built object, instantiates it through its descriptor and maps the numeric
   table, comparing bit for bit. Prints one line and exits 0 when every row
   matches.
   Usage: musl_host PLUGIN.so */
#include "numeric_cases.h"

#include <lv2/core/lv2.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static uint32_t bits(float x)
{
    uint32_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

static int same(float got, uint32_t expected)
{
    return expected == SPAN_MAP_ANY_NAN ? got != got : bits(got) == expected;
}

int main(int argc, char** argv)
{
    enum { N = NUMERIC_CASE_COUNT };
    float port[6][N];
    void* lib = argc == 2 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : NULL;
    if (!lib) {
        fprintf(stderr, "musl_host: %s\n", argc == 2 ? dlerror() : "usage: musl_host PLUGIN.so");
        return 1;
    }
    const LV2_Descriptor* (*entry)(uint32_t) =
        (const LV2_Descriptor* (*)(uint32_t))dlsym(lib, "lv2_descriptor");
    const LV2_Descriptor* d = entry ? entry(0) : NULL;
    LV2_Handle h = d ? d->instantiate(d, 48000.0, "", NULL) : NULL;
    if (!h) {
        fprintf(stderr, "musl_host: no descriptor or no instance\n");
        return 1;
    }
    for (unsigned i = 0; i < N; ++i) {
        const NumericCase* c = &numeric_cases[i];
        const float in[5] = {c->in_min, c->in_max, c->out_min, c->out_max, c->input};
        for (unsigned p = 0; p < 5; ++p) {
            port[p][i] = in[p];
        }
    }
    for (uint32_t p = 0; p < 6; ++p) {
        d->connect_port(h, p, port[p]);
    }
    d->run(h, N);
    unsigned wrong = 0;
    for (unsigned i = 0; i < N; ++i) {
        if (!same(port[5][i], numeric_cases[i].expected)) {
            fprintf(stderr, "musl_host: %s: got 0x%08x, want 0x%08x\n", numeric_cases[i].what,
                    bits(port[5][i]), numeric_cases[i].expected);
            ++wrong;
        }
    }
    d->cleanup(h);
    dlclose(lib);
    printf("loaded by a musl host: %u of %u rows bit for bit\n", N - wrong, N);
    return wrong == 0 ? 0 : 1;
}
