// Crash-safe file writes: temporary file, flush, rename, directory flush.
#pragma once
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>

// Outcome of every durable write or directory creation, and of the operations built on them:
// done and flushed; failed with the old state kept; done but its flush unconfirmed, so a power
// cut may still undo it.
enum dur_outcome : int { DUR_OK = 0, DUR_FAILED = -1, DUR_UNCONFIRMED = -2 };

int write_fd_all(int fd, const void *b, long n);
int fsync_close(int fd);
int sync_dir(const char *dir);
// The directory dir below dirfd (or AT_FDCWD), as sync_dir.
int sync_dir_at(int dirfd, const char *dir);
int sync_parent_of(const char *path);
int open_unique_adjacent(const char *path, const char *suffix, int mode, char *out, size_t outn);
// A durable write whose content arrives in pieces (a request body on its way to the card): the
// temporary file is opened beside the target first, the pieces are appended as they come, and
// finishing flushes, renames and flushes the directory exactly as write_file_durable_mode does.
// Dropping it (a body that never completed) removes the temporary file. Opened with a directory
// descriptor, the object keeps its own copy of it: the target's name is looked up in that one
// directory until the end, however long the content takes and whatever is renamed meanwhile.
struct durable_file {
    int fd;      // the temporary file; -1 when not open (never opened, dropped or finished)
    int dirfd;   // the directory the names are relative to (owned), or AT_FDCWD
    int failed;  // an append failed; the temporary file is already gone
    long len;    // bytes appended
    char path[560];
    char tmp[560];
};
void durable_init(durable_file *f);
// 0, or -1 with nothing created.
int durable_open(durable_file *f, const char *path, int mode);
// The same for a name below the directory dirfd (which stays the caller's).
int durable_open_at(durable_file *f, int dirfd, const char *name, int mode);
// 0, or -1 when the write failed (the temporary file is then removed) or the file is not open.
int durable_append(durable_file *f, const void *b, long n);
// DUR_FAILED when the file is not open (also after a failed append) or a step failed.
dur_outcome durable_finish(durable_file *f);
void durable_drop(durable_file *f);

dur_outcome write_file_durable_mode(const char *path, const void *data, long len, int mode);
dur_outcome write_file_durable_at(int dirfd, const char *name, const void *data, long len,
                                  int mode);
// Renames from over to and flushes what the rename changed, in an order that keeps the old or
// the new content under to across a power cut on FAT, exFAT and ext4. DUR_FAILED: the rename
// failed and nothing moved; DUR_UNCONFIRMED: moved, but a flush failed.
dur_outcome rename_durable(const char *from, const char *to);
// The same with both names below the directory dirfd (or AT_FDCWD).
dur_outcome rename_durable_at(int dirfd, const char *from, const char *to);
dur_outcome mkdir_persist(const char *dir);
char *read_whole(const char *path, long *out_len);
int q_stat(const char *path, struct stat *st);

// Removes temporary files of our own naming ("<target>.tmp-dur.<pid>.<seq>" and
// "<target>.svk-new.<pid>.<seq>") that a power cut or a kill left in dir (and below it, to
// the given depth; 1 is dir alone). Symbolic links are never followed. With target, only the
// temporary files of that one file name are removed. Returns how many were removed.
int remove_stale_temps(const char *dir, int depth, const char *target = nullptr);
// 1 when name (a file name, no directory) is one of our temporary names.
int is_temp_name(const char *name);
