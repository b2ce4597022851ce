// The reasons the extractor gives for an entry it refuses or cannot make,
// each written here once (part of the library, not installed). A reason
// with a subject reads `why`, the quoted subject, `why_end`.
#ifndef SKORVA_EXTRACT_REASONS_H
#define SKORVA_EXTRACT_REASONS_H

namespace extract_reason {

// What stands at an entry's name.
inline constexpr char kept[] = "not extracted: it exists and is kept";
inline constexpr char directory_kept[] =
    "not extracted: a directory of that name exists and is kept";

// A non-directory on the way to an entry: `why`, the component, `why_end`.
struct on_the_way {
    const char *why;
    const char *why_end;
};
inline constexpr on_the_way symlink_on_the_way{"refusing to follow the symbolic link '", "'"};
inline constexpr on_the_way not_a_directory{"'", "' is not a directory"};

// Links.
inline constexpr char target_nul[] = "refusing a link target that holds a NUL byte";
inline constexpr char target_empty[] = "a symbolic link with an empty target cannot be made";
inline constexpr char hard_link_target[] = "hard link target: ";
inline constexpr char cannot_link[] = "cannot link to '";
inline constexpr char link_to[] = "refusing a hard link to '";
inline constexpr char link_to_directory_end[] = "', which is a directory";
inline constexpr char link_to_nothing_end[] = "', which is no earlier entry";
inline constexpr char data_in[] = "not extracted: its data is in '";
inline constexpr char data_in_end[] = "', which was not extracted";

// Objects and their making.
inline constexpr char no_special[] = "skipped: devices and named pipes are not extracted";
inline constexpr char only_root_devices[] = "not extracted: only root may create devices";
inline constexpr char unknown_kind[] = "not extracted: unknown kind";
inline constexpr char cannot_create[] = "cannot create";
inline constexpr char cannot_create_symlink[] = "cannot create symbolic link";
inline constexpr char cannot_create_directory[] = "cannot create directory";
inline constexpr char cannot_replace_with_directory[] = "cannot replace with a directory";
inline constexpr char cannot_make_private[] = "cannot make a private directory";
inline constexpr char cannot_place[] = "cannot put it in place";
inline constexpr char write_failed[] = "write failed";
inline constexpr char moved_away[] =
    "not extracted: its directory was moved away while the file was made";
inline constexpr char replaced_meanwhile[] =
    "not given its owner, mode and time: it was replaced meanwhile";
inline constexpr char cannot_set_xattr[] = "cannot set extended attribute '";

// A regular file's contents.
inline constexpr char damaged_contents[] = "damaged entry: contents differ from their digest";
inline constexpr char cut_short[] = "not extracted: its contents were cut short";
inline constexpr char too_long[] = "not extracted: more contents than its length";
inline constexpr char not_in_node[] = "not extracted: its contents are not in the node";
inline constexpr char too_many_files[] = "not extracted: too many files in progress";

// Memory.
inline constexpr char no_digest_memory[] = "not extracted: no memory for its digest";
inline constexpr char out_of_memory[] = "not extracted: out of memory";

} // namespace extract_reason

#endif
