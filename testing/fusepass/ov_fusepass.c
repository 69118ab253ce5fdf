// ov_fusepass SOURCE MOUNTPOINT [FUSE OPTIONS]: serves the folder SOURCE at
// MOUNTPOINT. Every request works on SOURCE's files by their absolute
// paths and closes what it opened before it answers, so between requests
// the server holds no descriptor of anything it serves. Renames pass their
// flags on and extended attributes are kept, so the volume can be an
// overlay's upper folder too.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

// Each callback turns a path of the volume into one below `source`, makes the matching system call
// on it and answers with zero, a count or a negated errno, which is what libfuse expects. main
// fills `source` once before fuse_main, and the callbacks only read it, so they share no changing
// state of their own. Nothing is kept in the fuse_file_info either: Open and Create only try the
// file, and Read, Write and Fsync open it again by path.
static char source[PATH_MAX];

// The backing path of the volume's `path`; -ENAMETOOLONG when it does not fit.
static int Backing(const char* path, char out[PATH_MAX]) {
  // snprintf returns the length it wanted to write without the terminator, so n equal to PATH_MAX
  // is already a cut path and must be refused. With source "/srv/a", the path "/x/y" gives
  // "/srv/a/x/y".
  const int n = snprintf(out, PATH_MAX, "%s%s", source, path);
  return n < 0 || n >= PATH_MAX ? -ENAMETOOLONG : 0;
}

// Declares the buffer in the caller's scope and may return from the caller, so it fits only
// functions that answer with a negative errno, and two uses in one function need different names.
#define BACKING(var, path) \
  char var[PATH_MAX];      \
  if (Backing(path, var) != 0) return -ENAMETOOLONG

// The system call is made as the argument, so errno is read straight after it. Calls that clean up
// in between must save errno themselves, as Read does.
static int Result(int rc) {
  return rc < 0 ? -errno : rc;
}

static void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  // Passes on the inode numbers that GetAttr and ReadDir fill in, instead of numbers made up by
  // libfuse.
  cfg->use_ino = 1;
  cfg->direct_io = 1;  // every read and write reaches the server
  // With both timeouts at zero the kernel keeps no attributes or names between requests, so a
  // change made directly in the source folder shows at the next lookup.
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  return NULL;
}

static int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  BACKING(b, path);
  // lstat describes a symbolic link itself; following it would hide links from the kernel, which
  // resolves them through ReadLink.
  return Result(lstat(b, st));
}

static int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                   struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)off, (void)fi, (void)flags;
  BACKING(b, path);
  DIR* d = opendir(b);
  if (d == NULL) return -errno;
  for (struct dirent* e; (e = readdir(d)) != NULL;) {
    struct stat st = {0};
    st.st_ino = e->d_ino;
    // DTTOIF shifts the entry type into the file type bits of a mode: DT_DIR, 4, becomes 0040000.
    // The permission bits stay zero.
    st.st_mode = (mode_t)DTTOIF(e->d_type);
    // Offset 0 tells libfuse that the whole folder is delivered in one call, which is why `off`
    // can be ignored. A nonzero return means that the entry was not taken, so the loop ends.
    if (fill(buf, e->d_name, &st, 0, 0)) break;
  }
  closedir(d);
  return 0;
}

static int Open(const char* path, struct fuse_file_info* fi) {
  BACKING(b, path);
  // Creation goes through Create, so those two flags are dropped here. The rest stay: the access
  // mode is checked against the backing file, and an O_TRUNC empties it in this very call.
  const int fd = open(b, fi->flags & ~(O_CREAT | O_EXCL));
  if (fd < 0) return -errno;
  close(fd);
  return 0;
}

static int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  BACKING(b, path);
  const int fd = open(b, fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  close(fd);
  return 0;
}

static int Read(const char* path, char* data, size_t n, off_t at, struct fuse_file_info* fi) {
  (void)fi;
  BACKING(b, path);
  const int fd = open(b, O_RDONLY);
  if (fd < 0) return -errno;
  const ssize_t got = pread(fd, data, n, at);
  // close may overwrite errno, so the value left by pread is saved first.
  const int err = errno;
  close(fd);
  return got < 0 ? -err : (int)got;
}

static int Write(const char* path, const char* data, size_t n, off_t at,
                 struct fuse_file_info* fi) {
  (void)fi;
  BACKING(b, path);
  // The file is opened without O_APPEND, even if the client asked for it, because on Linux pwrite
  // on such a descriptor ignores `at` and writes at the end.
  const int fd = open(b, O_WRONLY);
  if (fd < 0) return -errno;
  const ssize_t put = pwrite(fd, data, n, at);
  const int err = errno;
  close(fd);
  return put < 0 ? -err : (int)put;
}

static int Fsync(const char* path, int data, struct fuse_file_info* fi) {
  (void)data, (void)fi;
  BACKING(b, path);
  const int fd = open(b, O_RDONLY);
  if (fd < 0) return -errno;
  // fsync flushes the file's modified data whichever descriptor wrote it, so a fresh one also
  // covers earlier Write calls. A request for data only gets the full fsync.
  const int rc = fsync(fd);
  const int err = errno;
  close(fd);
  return rc < 0 ? -err : 0;
}

static int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  (void)fi;
  BACKING(b, path);
  return Result(truncate(b, size));
}

static int MkNod(const char* path, mode_t mode, dev_t rdev) {
  BACKING(b, path);
  return Result(mknod(b, mode, rdev));
}

static int MkDir(const char* path, mode_t mode) {
  BACKING(b, path);
  return Result(mkdir(b, mode));
}

static int Unlink(const char* path) {
  BACKING(b, path);
  return Result(unlink(b));
}

static int RmDir(const char* path) {
  BACKING(b, path);
  return Result(rmdir(b));
}

static int Rename(const char* from, const char* to, unsigned int flags) {
  BACKING(f, from);
  BACKING(t, to);
  return Result(renameat2(AT_FDCWD, f, AT_FDCWD, t, flags));
}

static int Link(const char* from, const char* to) {
  BACKING(f, from);
  BACKING(t, to);
  return Result(link(f, t));
}

static int Symlink(const char* target, const char* path) {
  BACKING(b, path);
  // The target is stored as given, without the source prefix, since it is the link's content and
  // ReadLink must return the same text.
  return Result(symlink(target, b));
}

static int ReadLink(const char* path, char* out, size_t n) {
  BACKING(b, path);
  // readlink adds no terminator, so one byte is held back for it. A target longer than n - 1 bytes
  // is cut, and success is 0, not the length.
  const ssize_t got = readlink(b, out, n - 1);
  if (got < 0) return -errno;
  out[got] = '\0';
  return 0;
}

static int Chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  (void)fi;
  BACKING(b, path);
  return Result(chmod(b, mode));
}

static int Chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  (void)fi;
  BACKING(b, path);
  return Result(lchown(b, uid, gid));
}

static int Utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  (void)fi;
  BACKING(b, path);
  return Result(utimensat(AT_FDCWD, b, tv, AT_SYMLINK_NOFOLLOW));
}

static int StatFs(const char* path, struct statvfs* st) {
  BACKING(b, path);
  return Result(statvfs(b, st));
}

static int SetXattr(const char* path, const char* name, const char* value, size_t n, int flags) {
  BACKING(b, path);
  return Result(lsetxattr(b, name, value, n, flags));
}

static int GetXattr(const char* path, const char* name, char* value, size_t n) {
  BACKING(b, path);
  // With n of 0 the call returns the size needed and writes nothing, which is how a client asks
  // for the length first; ListXattr works likewise.
  const ssize_t got = lgetxattr(b, name, value, n);
  return got < 0 ? -errno : (int)got;
}

static int ListXattr(const char* path, char* list, size_t n) {
  BACKING(b, path);
  const ssize_t got = llistxattr(b, list, n);
  return got < 0 ? -errno : (int)got;
}

static int RemoveXattr(const char* path, const char* name) {
  BACKING(b, path);
  return Result(lremovexattr(b, name));
}

static const struct fuse_operations kOperations = {
    .getattr = GetAttr,
    .readlink = ReadLink,
    .mknod = MkNod,
    .mkdir = MkDir,
    .unlink = Unlink,
    .rmdir = RmDir,
    .symlink = Symlink,
    .rename = Rename,
    .link = Link,
    .chmod = Chmod,
    .chown = Chown,
    .truncate = Truncate,
    .open = Open,
    .read = Read,
    .write = Write,
    .statfs = StatFs,
    .fsync = Fsync,
    .setxattr = SetXattr,
    .getxattr = GetXattr,
    .listxattr = ListXattr,
    .removexattr = RemoveXattr,
    .readdir = ReadDir,
    .init = Init,
    .create = Create,
    .utimens = Utimens,
};

int main(int argc, char* argv[]) {
  // The argument count is tested first, so argv[1] exists when realpath resolves it into `source`.
  if (argc < 3 || realpath(argv[1], source) == NULL) {
    fprintf(stderr, "usage: ov_fusepass SOURCE MOUNTPOINT [FUSE OPTIONS]\n");
    return 2;
  }
  // The server works by absolute paths from the root, as a daemon does.
  argv[1] = argv[0];
  // Skipping one slot removes SOURCE from what libfuse parses: {prog, S, M, -f} becomes {prog, M,
  // -f}, with the count going from 4 to 3.
  return fuse_main(argc - 1, argv + 1, &kOperations, NULL);
}
