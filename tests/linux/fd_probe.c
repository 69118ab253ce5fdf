/* A child for the runner tests: reports what it was started with.
 *   fd N TARGET     one line per open descriptor (its /proc link)
 *   cwd PATH        its working directory
 *   env NAME=VALUE  or "env NAME unset", for each NAME given as an argument
 * then exits with 0. Built without sanitizers, so nothing but the descriptors
 * it was given is open. */
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  DIR* d = opendir("/proc/self/fd");
  if (d == NULL) return 2;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd == dirfd(d)) continue;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n < 0) continue;
    target[n] = '\0';
    printf("fd %d %s\n", fd, target);
  }
  closedir(d);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) != NULL) printf("cwd %s\n", cwd);
  for (int i = 1; i < argc; ++i) {
    const char* value = getenv(argv[i]);
    if (value != NULL)
      printf("env %s=%s\n", argv[i], value);
    else
      printf("env %s unset\n", argv[i]);
  }
  return 0;
}
