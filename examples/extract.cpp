// Extract an archive: `extract ARCHIVE DIR`. Each record's head is read
// (skorva_load_sealed_head, which also digests it for the seal) and handed to
// the library's extractor; a regular file's contents follow in chunks, and
// the extractor checks their digest before it puts the file in place.
// Refused entries are reported and skipped. The seal at the end is checked
// last: this example reads the archive once, so what it made before is only
// reported as unproven when the seal differs.
#include <cstdio>
#include <cstdlib>

#include <skorva/extract.h>
#include <skorva/seal.h>
#include <skorva/skorva.h>

static void print_report(const skorva_extract_report *r, void *) {
    fprintf(stderr, "extract: %.*s: %s%.*s%s\n", (int)r->name_len, r->name, r->why,
            (int)r->subject_len, r->subject ? r->subject : "", r->why_end);
}

// The contents of the open regular file, `len` bytes, into the extractor.
static int copy_contents(FILE *in, skorva_extractor *ex, uint64_t len) {
    static char buf[1 << 16];
    while (len > 0) {
        const size_t n = fread(buf, 1, len < sizeof buf ? (size_t)len : sizeof buf, in);
        if (n == 0)
            return 1; // cut short
        skorva_extractor_write(ex, buf, n);
        len -= n;
    }
    return 0;
}

static size_t read_stream(void *context, void *buffer, size_t n) {
    return fread(buffer, 1, n, static_cast<FILE *>(context));
}

// The end of the archive: 0 for a seal that holds the heads' digest or the
// plain end node of an unsealed archive, 1 otherwise.
static int check_end(const skorva_node *node, skorva_heads *heads, const char *archive) {
    if (skorva_is_end_node(node)) {
        fprintf(stderr, "extract: %s: note: not sealed, its records are unproven\n", archive);
        return 0;
    }
    skorva_seal seal;
    if (skorva_seal_from_node(node, &seal) != 0 || skorva_heads_check(heads, &seal) != 0) {
        fprintf(stderr, "extract: %s: the records differ from the seal\n", archive);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: extract ARCHIVE DIR\n");
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    const skorva_extract_options options{0, skorva_existing_replace, print_report, nullptr};
    skorva_extractor *ex = nullptr;
    if (in == nullptr || skorva_check_header(in) != 0 ||
        skorva_extractor_open(argv[2], &options, &ex) != 0) {
        fprintf(stderr, "extract: cannot read %s or open %s\n", argv[1], argv[2]);
        return 2;
    }
    int status = 0;
    const skorva_source source{read_stream, in};
    skorva_heads heads{};
    if (skorva_heads_start(&heads) != 0)
        return 2;
    for (;;) {
        skorva_node *node = static_cast<skorva_node *>(calloc(1, sizeof(skorva_node)));
        if (node == nullptr || skorva_load_sealed_head(&source, node, &heads) != 0) {
            fprintf(stderr, "extract: %s: damaged or truncated\n", argv[1]);
            skorva_node_deinit(node);
            status = 1;
            break;
        }
        const bool end = node->filetype.tag == reserved;
        if (end && check_end(node, &heads, argv[1]) != 0)
            status = 1;
        if (!end && skorva_extractor_begin(ex, node) != 0)
            status = 1;
        if (!end && node->filetype.tag == regular) {
            if (copy_contents(in, ex, node->filetype.file.len.val) != 0) {
                skorva_extractor_abandon(ex);
                fprintf(stderr, "extract: %s: truncated\n", argv[1]);
                skorva_node_deinit(node);
                status = 1;
                break;
            }
            if (skorva_extractor_end(ex) != 0)
                status = 1;
        }
        skorva_node_deinit(node);
        if (end)
            break;
    }
    if (skorva_extractor_finish(ex) != 0)
        status = 1;
    skorva_extractor_close(ex);
    skorva_heads_deinit(&heads);
    fclose(in);
    return status;
}
