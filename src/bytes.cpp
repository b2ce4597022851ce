// Each integer moves in one transfer of width one-byte items, straight between
// the stream and the record's own bytes: the record's memory image is the
// stream image, so no conversion happens in either direction.
#include "bytes.h"

int try_get_u16(FILE *stream, u16 *n) {
    return (int)fread(&n->val, 1, sizeof n->val, stream);
}
int try_get_u32(FILE *stream, u32 *n) {
    return (int)fread(&n->val, 1, sizeof n->val, stream);
}
int try_get_u64(FILE *stream, u64 *n) {
    return (int)fread(&n->val, 1, sizeof n->val, stream);
}

int try_put_u16(FILE *stream, const u16 *n) {
    return (int)fwrite(&n->val, 1, sizeof n->val, stream);
}
int try_put_u32(FILE *stream, const u32 *n) {
    return (int)fwrite(&n->val, 1, sizeof n->val, stream);
}
int try_put_u64(FILE *stream, const u64 *n) {
    return (int)fwrite(&n->val, 1, sizeof n->val, stream);
}
