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
// (the signature, also inside zstd) is not replaced unless the caller allows
// it: a command line with ARCHIVE and a PATH swapped would lose that file.
// ARCHIVE is opened as the kernel's protected_symlinks, protected_fifos and
// protected_regular rules would have it, whatever the machine's settings: in
// a sticky directory that others (its group or everyone) may write, a
// symbolic link is followed, and a named pipe, device or regular file
// written or replaced, only when it belongs to the caller or to the
// directory's owner. Each link on ARCHIVE's path is checked so; a regular
// file a link names is replaced in its own directory, the link kept; a link
// to nothing is refused, since creating where a planted link points is how a
// neighbour gets a file made anywhere.
#ifndef SKORVA_CLI_ARCHIVE_FILE_H
#define SKORVA_CLI_ARCHIVE_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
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
    const std::optional<object_id> &replaced() const { return replaced_; }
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
    // Where ARCHIVE's path leads: the directory that holds its last object,
    // and that object when it exists.
    struct located {
        Fd dir;                // O_PATH
        struct stat dir_st {}; // of dir
        std::string dir_shown; // dir's path for messages, ending in '/' (empty: ".")
        std::string base;      // the object's name in dir
        bool exists = false;
        struct stat st {}; // the object's, when it exists
        Fd object;         // the object itself (O_PATH), when it exists
    };
    bool locate(const std::string &archive, located &at);
    bool start_at(const std::string &path, located &at);
    int follow(located &at, const Fd &link, const std::string &name, std::deque<std::string> &parts,
               std::optional<object_id> &expected);
    bool open_directly(const located &at);
    bool open_regular(const std::string &shown, std::string base, const struct stat *existing,
                      bool overwrite);
    bool make_temporary(mode_t mode);

    std::string label_; // ARCHIVE as given, for messages
    Fd fd_;
    Fd dir_;               // the directory of the temporary and of ARCHIVE's file
    std::string base_;     // ARCHIVE's file in dir_
    std::string temp_;     // the temporary in dir_; empty when there is none
    bool signals_ = false; // the handlers that remove the temporary are set
    std::optional<object_id> replaced_;
    object_id temp_id_{}; // the temporary this run made, checked before it is renamed
};

// 1 when the file open as `fd`, read from its start, begins as an archive
// the command writes or reads: the signature, or a zstd stream (skippable
// frames first included) whose decompressed bytes begin with it; 0 when it
// does not, or the stream cannot be decompressed that far; -1 with errno set
// when reading failed.
int starts_as_archive(int fd);

#endif
