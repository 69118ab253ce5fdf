/* ov_ntfs_populate: adds what ntfscp cannot make to an NTFS image file:
 * directories, compressed directories (files created inside are
 * compressed), files with patterned content, many small files and hard
 * links. Test support only, built on libntfs-3g; the processors never link
 * it.
 *
 *   ov_ntfs_populate IMAGE OP ARGS [OP ARGS ...]
 *     mkdir PATH          a directory (its parent must exist)
 *     cmkdir PATH         a directory whose new files are compressed
 *     file PATH BYTES     a file of BYTES patterned bytes
 *     sparse PATH BYTES   a sparse file of BYTES bytes with data only in its
 *                         first and last 64 KiB
 *     many DIR COUNT      COUNT files DIR/fNNNNNN of 100 bytes each
 *     link PATH NEWPATH   a hard link NEWPATH to the file PATH
 *     links PATH COUNT    COUNT hard links to PATH with long names beside it,
 *                         enough to move its names into extension records
 *     dosname PATH SHORT  gives PATH the DOS 8.3 name SHORT beside its own
 *     touch PATH WHICH    moves one time of PATH a day on (WHICH: 1 last
 *                         modification, 2 last access)
 *     append PATH BYTES   adds BYTES patterned bytes at the end of PATH
 *     delete PATH         removes the file PATH
 *     fill PATH           a file that takes every cluster left, written in
 *                         4096-byte blocks until the volume is full
 *     stream PATH NAME BYTES  a named data stream NAME of BYTES patterned
 *                         bytes on the existing file PATH
 *     symlink PATH TARGET a symbolic link PATH to TARGET, as ntfs-3g makes
 *                         one
 * Exit 0 on success, 1 on failure (with a message on standard error). */
/* The library's headers depend on their order and on what its own build
 * includes first. */
/* clang-format off */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
/* clang-format on */

static ntfs_volume* vol;

static int fail(const char* what, const char* path) {
  fprintf(stderr, "ov_ntfs_populate: %s %s: %s\n", what, path, strerror(errno));
  return 1;
}

/* Opens the parent directory of `path` and points *leaf at its last part. */
static ntfs_inode* open_parent(const char* path, char* copy, const char** leaf) {
  strncpy(copy, path, 4095);
  copy[4095] = 0;
  char* slash = strrchr(copy, '/');
  if (slash == NULL) {
    *leaf = copy;
    return ntfs_pathname_to_inode(vol, NULL, "/");
  }
  *slash = 0;
  *leaf = slash + 1;
  return ntfs_pathname_to_inode(vol, NULL, copy[0] ? copy : "/");
}

/* Opens the parent directory of `path` into *dir (NULL on failure) and
 * converts its last part into *name; the name's length, or -1. */
static int open_parent_name(const char* path, char* copy, ntfs_inode** dir, ntfschar** name) {
  const char* leaf = NULL;
  *dir = open_parent(path, copy, &leaf);
  return *dir == NULL ? -1 : ntfs_mbstoucs(leaf, name);
}

static ntfs_inode* create(const char* path, mode_t type) {
  char copy[4096];
  const char* leaf = NULL;
  ntfs_inode* dir = open_parent(path, copy, &leaf);
  if (dir == NULL) return NULL;
  ntfschar* name = NULL;
  int len = ntfs_mbstoucs(leaf, &name);
  ntfs_inode* ni = len > 0 ? ntfs_create(dir, const_cpu_to_le32(0), name, (u8)len, type) : NULL;
  free(name);
  ntfs_inode_close(dir);
  return ni;
}

static int write_pattern(ntfs_inode* ni, long long bytes, unsigned seed) {
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (na == NULL) return -1;
  char block[65536];
  long long done = 0;
  while (done < bytes) {
    size_t n = bytes - done < (long long)sizeof block ? (size_t)(bytes - done) : sizeof block;
    /* Compressible but not constant: runs of one letter per 512 bytes. */
    for (size_t i = 0; i < n; ++i) block[i] = (char)('a' + ((done + i) / 512 + seed) % 26);
    if (ntfs_attr_pwrite(na, done, n, block) != (s64)n) {
      ntfs_attr_close(na);
      return -1;
    }
    done += n;
  }
  ntfs_attr_close(na);
  return 0;
}

static int op_mkdir(const char* path, int compressed) {
  ntfs_inode* ni = create(path, S_IFDIR);
  if (ni == NULL) return fail("mkdir", path);
  if (compressed) {
    le32 attrib = ni->flags | FILE_ATTR_COMPRESSED;
    if (ntfs_set_ntfs_attrib(ni, (const char*)&attrib, sizeof attrib, 0) != 0)
      return fail("compress", path);
  }
  return ntfs_inode_close(ni) ? fail("close", path) : 0;
}

static int op_file(const char* path, long long bytes, unsigned seed) {
  ntfs_inode* ni = create(path, S_IFREG);
  if (ni == NULL) return fail("create", path);
  if (write_pattern(ni, bytes, seed) != 0) return fail("write", path);
  return ntfs_inode_close(ni) ? fail("close", path) : 0;
}

/* A file of `bytes` bytes whose data lies in its first and last 64 KiB:
 * the hole between them is written as nothing and stays sparse. */
static int op_sparse(const char* path, long long bytes) {
  ntfs_inode* ni = create(path, S_IFREG);
  if (ni == NULL) return fail("create", path);
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (na == NULL) return fail("open data of", path);
  char block[65536];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = (char)('A' + i % 23);
  const long long tail = bytes - (long long)sizeof block;
  int rc = ntfs_attr_pwrite(na, 0, sizeof block, block) == (s64)sizeof block &&
                   ntfs_attr_pwrite(na, tail, sizeof block, block) == (s64)sizeof block
               ? 0
               : -1;
  ntfs_attr_close(na);
  if (rc != 0) return fail("write", path);
  return ntfs_inode_close(ni) ? fail("close", path) : 0;
}

static int op_link(const char* path, const char* newpath) {
  ntfs_inode* ni = ntfs_pathname_to_inode(vol, NULL, path);
  if (ni == NULL) return fail("open", path);
  char copy[4096];
  ntfschar* name = NULL;
  ntfs_inode* dir = NULL;
  int len = open_parent_name(newpath, copy, &dir, &name);
  if (dir == NULL) return fail("open parent of", newpath);
  int rc = len > 0 ? ntfs_link(ni, dir, name, (u8)len) : -1;
  free(name);
  ntfs_inode_close(dir);
  if (rc != 0) return fail("link", newpath);
  return ntfs_inode_close(ni) ? fail("close", path) : 0;
}

static int op_dosname(const char* path, const char* shortName) {
  ntfs_inode* ni = ntfs_pathname_to_inode(vol, NULL, path);
  if (ni == NULL) return fail("open", path);
  char copy[4096];
  const char* leaf = NULL;
  ntfs_inode* dir = open_parent(path, copy, &leaf);
  if (dir == NULL) return fail("open parent of", path);
  /* The library closes both inodes. */
  if (ntfs_set_ntfs_dos_name(ni, dir, shortName, strlen(shortName), 0) != 0)
    return fail("dosname", path);
  return 0;
}

static int op_touch(const char* path, int which) {
  ntfs_inode* ni = ntfs_pathname_to_inode(vol, NULL, path);
  if (ni == NULL) return fail("open", path);
  /* creation, last modification, last access */
  sle64 times[4];
  int n = ntfs_inode_get_times(ni, (char*)times, sizeof times);
  if (n < 24 || which < 1 || which > 2) return fail("times", path);
  times[which] = cpu_to_sle64(sle64_to_cpu(times[which]) + 864000000000LL);
  if (ntfs_inode_set_times(ni, (const char*)times, 24, 0) != 0) return fail("set times", path);
  return ntfs_inode_close(ni) ? fail("close", path) : 0;
}

static int op_append(const char* path, long long bytes) {
  ntfs_inode* ni = ntfs_pathname_to_inode(vol, NULL, path);
  if (ni == NULL) return fail("open", path);
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (na == NULL) return fail("open data of", path);
  char block[4096];
  memset(block, 'z', sizeof block);
  long long done = 0;
  while (done < bytes) {
    size_t n = bytes - done < (long long)sizeof block ? (size_t)(bytes - done) : sizeof block;
    if (ntfs_attr_pwrite(na, na->data_size, n, block) != (s64)n) return fail("append", path);
    done += n;
  }
  ntfs_attr_close(na);
  return ntfs_inode_close(ni) ? fail("close", path) : 0;
}

static int op_fill(const char* path) {
  ntfs_inode* ni = create(path, S_IFREG);
  if (ni == NULL) return fail("create", path);
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (na == NULL) return fail("open data of", path);
  char block[4096];
  for (long long k = 0;; ++k) {
    for (size_t j = 0; j < sizeof block; ++j) block[j] = (char)('A' + (k + j / 512) % 26);
    /* A short write is the full volume: the file ends before it. */
    if (ntfs_attr_pwrite(na, na->data_size, sizeof block, block) != (s64)sizeof block) break;
  }
  if (ntfs_attr_truncate(na, na->data_size / 4096 * 4096) != 0) return fail("truncate", path);
  ntfs_attr_close(na);
  return ntfs_inode_close(ni) ? fail("close", path) : 0;
}

static int op_stream(const char* path, const char* stream, long long bytes) {
  ntfs_inode* ni = ntfs_pathname_to_inode(vol, NULL, path);
  if (ni == NULL) return fail("open", path);
  ntfschar* name = NULL;
  int len = ntfs_mbstoucs(stream, &name);
  if (len <= 0 || ntfs_attr_add(ni, AT_DATA, name, (u8)len, NULL, 0) != 0) {
    free(name);
    return fail("add stream to", path);
  }
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, name, (u32)len);
  free(name);
  if (na == NULL) return fail("open stream of", path);
  char block[4096];
  long long done = 0;
  while (done < bytes) {
    size_t n = bytes - done < (long long)sizeof block ? (size_t)(bytes - done) : sizeof block;
    for (size_t i = 0; i < n; ++i) block[i] = (char)('0' + ((done + i) / 256) % 10);
    if (ntfs_attr_pwrite(na, done, n, block) != (s64)n) return fail("write stream of", path);
    done += n;
  }
  ntfs_attr_close(na);
  return ntfs_inode_close(ni) ? fail("close", path) : 0;
}

static int op_symlink(const char* path, const char* target) {
  char copy[4096];
  ntfschar* name = NULL;
  ntfs_inode* dir = NULL;
  int len = open_parent_name(path, copy, &dir, &name);
  if (dir == NULL) return fail("open parent of", path);
  ntfschar* to = NULL;
  int toLen = ntfs_mbstoucs(target, &to);
  ntfs_inode* ni = len > 0 && toLen > 0
                       ? ntfs_create_symlink(dir, const_cpu_to_le32(0), name, (u8)len, to, toLen)
                       : NULL;
  free(name);
  free(to);
  ntfs_inode_close(dir);
  if (ni == NULL) return fail("symlink", path);
  return ntfs_inode_close(ni) ? fail("close", path) : 0;
}

static int op_delete(const char* path) {
  ntfs_inode* ni = ntfs_pathname_to_inode(vol, NULL, path);
  if (ni == NULL) return fail("open", path);
  char copy[4096];
  ntfschar* name = NULL;
  ntfs_inode* dir = NULL;
  int len = open_parent_name(path, copy, &dir, &name);
  if (dir == NULL) return fail("open parent of", path);
  /* The library closes both inodes. */
  int rc = len > 0 ? ntfs_delete(vol, path, ni, dir, name, (u8)len) : -1;
  free(name);
  return rc != 0 ? fail("delete", path) : 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: ov_ntfs_populate IMAGE OP ARGS [OP ARGS ...]\n");
    return 1;
  }
  vol = ntfs_mount(argv[1], NTFS_MNT_NONE);
  if (vol == NULL) return fail("mount", argv[1]);
  NVolSetCompression(vol);
  int rc = 0;
  for (int i = 2; i < argc && rc == 0;) {
    const char* op = argv[i];
    if (strcmp(op, "mkdir") == 0 && i + 1 < argc) {
      rc = op_mkdir(argv[i + 1], 0);
      i += 2;
    } else if (strcmp(op, "cmkdir") == 0 && i + 1 < argc) {
      rc = op_mkdir(argv[i + 1], 1);
      i += 2;
    } else if (strcmp(op, "file") == 0 && i + 2 < argc) {
      rc = op_file(argv[i + 1], atoll(argv[i + 2]), (unsigned)i);
      i += 3;
    } else if (strcmp(op, "sparse") == 0 && i + 2 < argc) {
      rc = op_sparse(argv[i + 1], atoll(argv[i + 2]));
      i += 3;
    } else if (strcmp(op, "many") == 0 && i + 2 < argc) {
      long count = atol(argv[i + 2]);
      char path[4096];
      for (long k = 0; k < count && rc == 0; ++k) {
        snprintf(path, sizeof path, "%s/f%06ld", argv[i + 1], k);
        rc = op_file(path, 100, (unsigned)k);
      }
      i += 3;
    } else if (strcmp(op, "links") == 0 && i + 2 < argc) {
      long count = atol(argv[i + 2]);
      char path[4096];
      for (long k = 0; k < count && rc == 0; ++k) {
        snprintf(path, sizeof path, "%s-%03ld-%s", argv[i + 1], k,
                 "a-long-name-that-fills-the-file-record-quickly-a-long-name-that-fills-it");
        rc = op_link(argv[i + 1], path);
      }
      i += 3;
    } else if (strcmp(op, "dosname") == 0 && i + 2 < argc) {
      rc = op_dosname(argv[i + 1], argv[i + 2]);
      i += 3;
    } else if (strcmp(op, "touch") == 0 && i + 2 < argc) {
      rc = op_touch(argv[i + 1], atoi(argv[i + 2]));
      i += 3;
    } else if (strcmp(op, "append") == 0 && i + 2 < argc) {
      rc = op_append(argv[i + 1], atoll(argv[i + 2]));
      i += 3;
    } else if (strcmp(op, "stream") == 0 && i + 3 < argc) {
      rc = op_stream(argv[i + 1], argv[i + 2], atoll(argv[i + 3]));
      i += 4;
    } else if (strcmp(op, "symlink") == 0 && i + 2 < argc) {
      rc = op_symlink(argv[i + 1], argv[i + 2]);
      i += 3;
    } else if (strcmp(op, "delete") == 0 && i + 1 < argc) {
      rc = op_delete(argv[i + 1]);
      i += 2;
    } else if (strcmp(op, "fill") == 0 && i + 1 < argc) {
      rc = op_fill(argv[i + 1]);
      i += 2;
    } else if (strcmp(op, "link") == 0 && i + 2 < argc) {
      rc = op_link(argv[i + 1], argv[i + 2]);
      i += 3;
    } else {
      fprintf(stderr, "ov_ntfs_populate: bad operation %s\n", op);
      rc = 1;
    }
  }
  if (ntfs_umount(vol, FALSE) != 0 && rc == 0) rc = fail("unmount", argv[1]);
  return rc;
}
