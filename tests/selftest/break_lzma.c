/* Loaded ahead of the program (LD_PRELOAD) to break its LZMA component on purpose, so that a test
 * can show the built-in self-test noticing: the first call of lzma_code that has written past the
 * start of a stream loses the last byte it wrote. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <lzma.h>

typedef lzma_ret (*lzma_code_fn)(lzma_stream*, lzma_action);

/* Past the 13-byte header of an LZMA-alone stream: the damage lands in the coded data. */
enum { FIRST_DAMAGED_OFFSET = 64 };

static int dropped;

lzma_ret lzma_code(lzma_stream* strm, lzma_action action)
{
    static lzma_code_fn real;
    if (!real)
        real = (lzma_code_fn)dlsym(RTLD_NEXT, "lzma_code");
    const size_t room = strm->avail_out;
    const lzma_ret ret = real(strm, action);
    if (!dropped && strm->avail_out < room && strm->total_out > FIRST_DAMAGED_OFFSET) {
        --strm->next_out;
        ++strm->avail_out;
        --strm->total_out;
        dropped = 1;
    }
    return ret;
}
