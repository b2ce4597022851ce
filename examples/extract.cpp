// Extract an archive: `extract ARCHIVE DIR`. Each record's head is read
// (skorva_load_node_head) and handed to the library's extractor; a regular
// file's contents follow in chunks, and the extractor checks their digest
// before it puts the file in place. Refused entries are reported and skipped.
#include <cstdio>
#include <cstdlib>

#include <skorva/extract.h>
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
    for (;;) {
        skorva_node *node = static_cast<skorva_node *>(calloc(1, sizeof(skorva_node)));
        if (node == nullptr || skorva_load_node_head(in, node) != 0) {
            fprintf(stderr, "extract: %s: damaged or truncated\n", argv[1]);
            skorva_node_deinit(node);
            status = 1;
            break;
        }
        const bool end = skorva_is_end_node(node);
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
    fclose(in);
    return status;
}
