/* A plug-in loaded at run time: its close() must bind to the program's own. */
#include <unistd.h>

int plugin_close(int fd) { return close(fd); }
