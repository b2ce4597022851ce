// The file-type record and the node record.
//
// A node record is: name record, uid, gid, mtime, the mode word (permission
// bits with the kind in bits 5 to 7), one kind byte that repeats the mode
// word's kind, and the kind's payload. The repeated kind lets a reader tell a
// damaged record before it trusts any payload length.
//
// The mode word, as this library writes it:
//   bits 0-4    mode bits 0-4            bits 8-11   mode bits 8-11
//   bits 5-7    the kind                 bits 12-14  mode bits 5-7 (0040, 0100, 0200)
//   bit 15      set: bits 12-14 carry mode bits 5-7
// Earlier writers left bits 12-15 zero and so lost 0040, 0100 and 0200. Such
// a word reads as it always did, and the loaded mode carries
// skorva_mode_partial to say that those three bits are unknown; writing such a
// node gives the earlier word again, so a copied record keeps its meaning.
#include "skorva.h"

#include "extract.h"

#include <cstdlib>

static constexpr uint16_t kind_bits = 0xE0;
static constexpr unsigned kind_shift = 5;
static constexpr uint16_t whole_word = 0x8000;    // bit 15 of the word
static constexpr uint16_t moved_bits = 0x7000;    // bits 12-14 of the word
static constexpr unsigned moved_shift = 12 - 5;   // mode bits 5-7 to word bits 12-14
static constexpr uint16_t in_place_bits = 0x0F1F; // mode bits kept where they are

static constexpr bool is_kind(uint32_t tag) {
    return tag <= reserved;
}

// File-type record -----------------------------------------------------------------

int skorva_store_filetype(FILE *stream, const skorva_ftype *ft) {
    if (!is_kind(ft->tag))
        return 0;
    const uint8_t kind = (uint8_t)ft->tag;
    if (fwrite(&kind, 1, 1, stream) != 1)
        return 1;
    switch (ft->tag) {
    case regular:
        return skorva_store_file(stream, &ft->file) == 0 ? 0 : 1;
    case hardlink:
    case softlink:
        return skorva_store_filename(stream, &ft->target);
    case character:
    case block:
        return skorva_try_put_device(stream, &ft->dev) == 0 ? 0 : 1;
    default:
        return 0; // directory, fifo, reserved: no payload
    }
}

int skorva_load_filetype(FILE *stream, skorva_filetype kind, skorva_ftype *ft) {
    if (!is_kind(kind))
        return 0;
    ft->tag = kind;
    switch (kind) {
    case regular:
        return skorva_load_file(stream, &ft->file);
    case hardlink:
    case softlink:
        return skorva_load_filename(stream, &ft->target);
    case character:
    case block:
        return skorva_try_get_device(stream, &ft->dev);
    default:
        return 0;
    }
}

// Mode word ----------------------------------------------------------------------------

skorva_filetype skorva_filetype_from_mode(u16 word) {
    return (skorva_filetype)((word.val & kind_bits) >> kind_shift);
}

u16 skorva_derive_mode(u16 mode, const skorva_ftype *ft) {
    const uint16_t kind = (uint16_t)((ft->tag & 7u) << kind_shift);
    if ((mode.val & skorva_mode_partial) != 0) // the earlier word, as it was read
        return u16{(uint16_t)((mode.val & ~kind_bits & ~skorva_mode_partial) | kind)};
    const uint16_t moved = (uint16_t)((mode.val & kind_bits) << moved_shift);
    return u16{(uint16_t)(whole_word | moved | kind | (mode.val & in_place_bits))};
}

u16 skorva_mode_from_word(u16 word) {
    if ((word.val & whole_word) == 0)
        return u16{(uint16_t)((word.val & ~kind_bits) | skorva_mode_partial)};
    const uint16_t moved = (uint16_t)((word.val & moved_bits) >> moved_shift);
    return u16{(uint16_t)(moved | (word.val & in_place_bits))};
}

// Node record ----------------------------------------------------------------------------

// The fields every record begins with: name, uid, gid, mtime and mode word.
// 0, or 2 for a short write.
static int store_fields(FILE *stream, const skorva_node *node) {
    if (skorva_store_filename(stream, &node->name) != 0)
        return 2;
    if (try_put_u32(stream, &node->uid) != 4)
        return 2;
    if (try_put_u32(stream, &node->gid) != 4)
        return 2;
    if (try_put_u64(stream, &node->mtime) != 8)
        return 2;
    const u16 word = skorva_derive_mode(node->mode, &node->filetype);
    if (try_put_u16(stream, &word) != 2)
        return 2;
    return 0;
}

int skorva_store_node(FILE *stream, const skorva_node *node) {
    if (!is_kind(node->filetype.tag))
        return 2; // a record without its kind byte would derail every reader
    const int rc = store_fields(stream, node);
    if (rc != 0)
        return rc;
    return skorva_store_filetype(stream, &node->filetype);
}

int skorva_store_node_head(FILE *stream, const skorva_node *node) {
    if (node->filetype.tag != regular)
        return skorva_store_node(stream, node);
    const int rc = store_fields(stream, node);
    if (rc != 0)
        return rc;
    // The file-type record up to the contents, mapped as its writer maps it.
    const uint8_t kind = regular;
    const skorva_file &file = node->filetype.file;
    if (fwrite(&kind, 1, 1, stream) != 1 || try_put_u64(stream, &file.len) != 8 ||
        skorva_store_cksum(stream, &file.cksum) != 0)
        return 1;
    return 0;
}

// The fields up to and including the kind byte, into an empty node; the kind
// in `kind`. Results as skorva_load_node for those fields.
static int load_fields(FILE *stream, skorva_node *node, skorva_filetype *kind) {
    const int rc = skorva_load_filename(stream, &node->name);
    if (rc != 0)
        return rc;
    if (try_get_u32(stream, &node->uid) != 4)
        return 2;
    if (try_get_u32(stream, &node->gid) != 4)
        return 2;
    if (try_get_u64(stream, &node->mtime) != 8)
        return 2;
    u16 word;
    if (try_get_u16(stream, &word) != 2)
        return 2;
    *kind = skorva_filetype_from_mode(word);
    node->mode = skorva_mode_from_word(word);

    // Kind byte: it must repeat the mode word's kind.
    uint8_t stored;
    if (fread(&stored, 1, 1, stream) != 1)
        return 1;
    if (stored != (uint8_t)*kind)
        return 2;
    return 0;
}

int skorva_load_node(FILE *stream, skorva_node *node) {
    skorva_filetype kind;
    const int rc = load_fields(stream, node, &kind);
    if (rc != 0)
        return rc;
    return skorva_load_filetype(stream, kind, &node->filetype);
}

int skorva_load_node_head(FILE *stream, skorva_node *node) {
    skorva_filetype kind;
    const int rc = load_fields(stream, node, &kind);
    if (rc != 0)
        return rc;
    if (kind != regular)
        return skorva_load_filetype(stream, kind, &node->filetype);
    // The payload up to the contents, with the codes of the payload reader.
    skorva_file &file = node->filetype.file;
    node->filetype.tag = regular;
    file.data = nullptr;
    if (try_get_u64(stream, &file.len) != 8)
        return 1;
    if (skorva_load_cksum(stream, &file.cksum) != 0)
        return 1;
    return 0;
}

void skorva_node_deinit(skorva_node *node) {
    if (node == nullptr)
        return;
    if (node->name.name != nullptr)
        skorva_filename_deinit(&node->name);
    switch (node->filetype.tag) {
    case regular:
        skorva_file_deinit(&node->filetype.file);
        break;
    case hardlink:
    case softlink:
        if (node->filetype.target.name != nullptr)
            skorva_filename_deinit(&node->filetype.target);
        break;
    default:
        break;
    }
    free(node);
}

int skorva_extract_node(void *a, void *b) {
    if (a == nullptr || b == nullptr)
        return 2; // nothing extracted is no success
    return skorva_extractor_put(static_cast<skorva_extractor *>(b),
                                static_cast<const skorva_node *>(a));
}
