// The file create writes ARCHIVE to. A regular file (new or existing) is
// written under a temporary name beside it and put in place by a rename only
// when create commits, so that a failed, interrupted or refused run leaves
// an existing ARCHIVE as it was; a pipe or a device is written directly.
//
// The temporary: an unguessable name made with O_EXCL in ARCHIVE's own
// directory (held open, so that the rename lands where the check was made),
// mode 0600 until it is given the archive's mode. While it exists, SIGINT,
// SIGTERM, SIGHUP and SIGPIPE remove it before the command exits with
// 128 + the signal number, and so does an out of memory (report.h).
//
// An existing non-empty regular file that does not start as an archive does
// (the signature, or a zstd frame) is not replaced unless the caller allows
// it: a command line with ARCHIVE and a PATH swapped would lose that file.
// A symbolic link is followed by the kernel's rules to what it names; a
// regular file there is replaced in its own directory, the link kept; a link
// to nothing is refused, since creating where a planted link points is how a
// neighbour gets a file made anywhere.
#ifndef SKORVA_CLI_ARCHIVE_FILE_H
#define SKORVA_CLI_ARCHIVE_FILE_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "handles.h"
#include "pipeline.h"

class archive_file {
  public:
    // The target of `archive` (not `-`), opened for writing. False, with a
    // message, when it cannot be; nothing has been changed then.
    bool open(const std::string &archive, bool overwrite);
    archive_file() = default;
    archive_file(const archive_file &) = delete;
    archive_file &operator=(const archive_file &) = delete;
    // Removes the temporary unless commit() put it in place.
    ~archive_file();

    // The descriptor to write to; the caller takes it over (it stays valid
    // for commit(), which needs only the names).
    int release_fd() { return fd_.release(); }
    // The existing regular file that the archive replaces, if any: like the
    // archive itself, it is never stored in it.
    const std::optional<inode_key> &replaced() const { return replaced_; }
    // The temporary's name in its directory (empty when there is none), and
    // the name the archive gets there.
    const std::string &temporary() const { return temp_; }
    const std::string &entry() const { return base_; }

    // Put the written, closed archive in place of ARCHIVE. False, with a
    // message, when the rename fails; the temporary is then removed.
    bool commit();
    // Remove the temporary: the archive is not to replace ARCHIVE.
    void discard();

  private:
    bool open_directly(int dirfd, const char *entry, const struct stat &before);
    bool open_regular(std::string dir, std::string base, const struct stat *existing,
                      bool overwrite);
    bool make_temporary(mode_t mode);

    std::string label_; // ARCHIVE as given, for messages
    Fd fd_;
    Fd dir_;               // the directory of the temporary and of ARCHIVE's file
    std::string base_;     // ARCHIVE's file in dir_
    std::string temp_;     // the temporary in dir_; empty when there is none
    bool signals_ = false; // the handlers that remove the temporary are set
    std::optional<inode_key> replaced_;
    inode_key temp_id_{}; // the temporary this run made, checked before it is renamed
};

// True when `head`, the first `len` bytes of a file, start as an archive the
// command writes or reads: the signature, or a zstd frame (skippable ones
// included). Bytes too few to hold either are neither.
bool starts_as_archive(const unsigned char *head, size_t len);

#endif
