// The locale of the file-name harnesses: file names are decoded in the
// UTF-8 code page, whatever locale the fuzzing run was started in.
#pragma once

#include <locale.h>
#include <stdlib.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  setenv("LANG", "C.UTF-8", 1);
  setlocale(LC_ALL, "");
  return 0;
}
