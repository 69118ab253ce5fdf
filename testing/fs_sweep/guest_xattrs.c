/* Reads every extended attribute of each path given (without following
 * links), or, with -x as the first argument, removes each; with
 * -s COUNT BYTES, sets COUNT attributes of BYTES bytes each (user.churn1,
 * user.churn2, ...) on each path and prints "set=S failed=F": the churn a
 * driver may refuse in part (the HFS+ driver fails values over its inline
 * limit, and leaks a B-tree node each time). For the test
 * guest, whose busybox has no getfattr or setfattr. The sweep builds it
 * statically and ships it in the guest's script, so that the guest's kernel
 * judges version 4 XFS volumes by every attribute value too, as getfattr
 * does on the host. Exit status 1, with the path, the name and the error on
 * standard error, when a list or a value cannot be read or removed. The
 * kernel lists a link's user attributes but gives none of their values
 * (no data) and removes none (not permitted): those are not counted. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

static char names[1 << 16];
static char value[1 << 16];

static int churn(int argc, char** argv) {
  if (argc < 5) return 2;
  const long count = strtol(argv[2], NULL, 10);
  const long bytes = strtol(argv[3], NULL, 10);
  if (count < 0 || bytes < 0 || bytes > (long)sizeof value) return 2;
  memset(value, 'v', (size_t)bytes);
  long set = 0, failed = 0;
  for (int i = 4; i < argc; ++i) {
    for (long n = 1; n <= count; ++n) {
      char name[64];
      snprintf(name, sizeof name, "user.churn%ld", n);
      if (lsetxattr(argv[i], name, value, (size_t)bytes, 0) == 0)
        ++set;
      else
        ++failed;
    }
  }
  printf("set=%ld failed=%ld\n", set, failed);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "-s") == 0) return churn(argc, argv);
  int failed = 0;
  const int removing = argc > 1 && strcmp(argv[1], "-x") == 0;
  for (int i = 1 + removing; i < argc; ++i) {
    const ssize_t listed = llistxattr(argv[i], names, sizeof names);
    if (listed < 0) {
      fprintf(stderr, "%s: list: %s\n", argv[i], strerror(errno));
      failed = 1;
      continue;
    }
    struct stat st;
    const int link = lstat(argv[i], &st) == 0 && S_ISLNK(st.st_mode);
    for (ssize_t at = 0; at < listed; at += (ssize_t)strlen(names + at) + 1) {
      const int done =
          removing ? lremovexattr(argv[i], names + at)
                   : (int)(lgetxattr(argv[i], names + at, value, sizeof value) < 0 ? -1 : 0);
      if (done < 0 && !(link && errno == (removing ? EPERM : ENODATA) &&
                        strncmp(names + at, "user.", 5) == 0)) {
        fprintf(stderr, "%s: %s: %s\n", argv[i], names + at, strerror(errno));
        failed = 1;
      }
    }
  }
  return failed;
}
