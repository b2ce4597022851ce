// Fixed-width unsigned integers on standard I/O streams.
//
// Every integer wider than one byte in the archive format is stored as the
// bytes of its value in host byte order (little-endian on x86-64), with
// nothing around it. Each function makes exactly one fread or fwrite of
// one-byte items and returns the number of bytes moved; the caller compares
// it with the width. The stream is never opened, positioned or flushed here.
#ifndef SKORVA_BYTES_H
#define SKORVA_BYTES_H

#include <cstdint>
#include <cstdio>

struct u16 {
    uint16_t val;
};
struct u32 {
    uint32_t val;
};
struct u64 {
    uint64_t val;
};

static_assert(sizeof(u16) == 2 && sizeof(u32) == 4 && sizeof(u64) == 8,
              "integer records must be exactly their width");

// Read 2, 4 or 8 bytes into n. Returns the bytes read; after a short read the
// bytes that arrived fill n from its first byte and the rest is unchanged.
int try_get_u16(FILE *stream, u16 *n);
int try_get_u32(FILE *stream, u32 *n);
int try_get_u64(FILE *stream, u64 *n);

// Write the 2, 4 or 8 bytes of n. Returns the bytes the stream accepted.
int try_put_u16(FILE *stream, const u16 *n);
int try_put_u32(FILE *stream, const u32 *n);
int try_put_u64(FILE *stream, const u64 *n);

#endif
