// Archive a directory: `archive DIR ARCHIVE`. Each object beneath DIR becomes
// a node (skorva_create_node, which names it `a/b` for "./a/b"), and is
// written as a head followed by its contents in chunks; a seal closes the
// archive: the digest of every head, which proves names, modes, owners, times
// and link targets as the files' digests prove their contents. Directories
// come before their contents, as nftw walks them.
#include <ftw.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <skorva/digest.h>
#include <skorva/linklist.h>
#include <skorva/seal.h>
#include <skorva/skorva.h>

static FILE *out;
static pthread_mutex_t links_mutex = PTHREAD_MUTEX_INITIALIZER;
static skorva_linklist links{&links_mutex, nullptr, nullptr};
static std::vector<char *> kept_paths; // the registry holds paths by reference
static int status = 0;
static skorva_heads heads{}; // every head written, in archive order

static int store(const skorva_node *node) {
    if (skorva_store_node_head(out, node) != 0)
        return 1;
    skorva_heads_add(&heads, node);
    if (node->filetype.tag != regular)
        return 0;
    const skorva_file &file = node->filetype.file;
    for (uint64_t at = 0; at < file.len.val; at += 65536) {
        const size_t n = file.len.val - at < 65536 ? (size_t)(file.len.val - at) : 65536;
        if (skorva_store_chunk(out, nullptr, file.data + at, n) != 0)
            return 1;
    }
    return 0;
}

static int visit(const char *path, const struct stat *, int, struct FTW *) {
    if (strcmp(path, ".") == 0)
        return 0;
    char *kept = strdup(path);
    kept_paths.push_back(kept);
    skorva_node *node = skorva_create_node(kept, sha256, &links);
    if (node == nullptr) {
        fprintf(stderr, "archive: %s: cannot be archived\n", path);
        status = 1;
        return 0;
    }
    const int rc = store(node);
    skorva_node_deinit(node);
    return rc; // a failed write ends the walk
}

// The seal: the digest of every head written, after the last of them.
static int write_seal() {
    skorva_seal seal;
    skorva_heads_finish(&heads, &seal);
    return skorva_store_seal(out, &seal);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: archive DIR ARCHIVE\n");
        return 2;
    }
    out = fopen(argv[2], "wb");
    if (out == nullptr || chdir(argv[1]) != 0) {
        perror(out == nullptr ? argv[2] : argv[1]);
        return 2;
    }
    if (skorva_heads_start(&heads) != 0 || skorva_try_put_header(out) != 0 ||
        nftw(".", visit, 64, FTW_PHYS) != 0 || write_seal() != 0 || fclose(out) != 0) {
        fprintf(stderr, "archive: %s: write failed\n", argv[2]);
        status = 1;
    }
    skorva_heads_deinit(&heads);
    skorva_linklist_drain(&links);
    for (char *p : kept_paths)
        free(p);
    return status;
}
