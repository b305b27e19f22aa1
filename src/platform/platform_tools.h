// The platform layer for the programs that host the plug-in (the developer
// host): the console, files and the system's TCP table. The plug-in itself
// does not link it, so none of this reaches the library's imports.
#ifndef QEM_PLATFORM_TOOLS_H
#define QEM_PLATFORM_TOOLS_H

#include <stddef.h>
#include <stdint.h>

// Blocking read from standard input, without a C library stream (a thread
// may still be blocked in it when the program ends): bytes read, 0 at its
// end, -1 on error.
int plat_stdin_read(void *buf, int len);
// 1 when standard output is a terminal that takes escape sequences (a
// Windows console is switched to them and to UTF-8 here), else 0.
int plat_stdout_terminal(void);
// The terminal's rows and columns: 0, or -1 when they are not known.
int plat_terminal_size(int *rows, int *cols);
// Ctrl-C, Ctrl-Break, closing the console, SIGINT and SIGTERM call `fn`
// (which only sets a flag). On POSIX SIGPIPE is ignored as well, so that a
// closed stdout shows as a write error.
void plat_catch_interrupts(void (*fn)(void));

// Established TCP connections whose local end is 127.0.0.1:port, from the
// system's TCP table; -1 when the table cannot be read.
int plat_tcp_established(int port);

// The file name ending of a loadable library here: ".dll" or ".so".
const char *plat_library_suffix(void);
// The path of the running program's file, into buf (n bytes, terminated):
// its length, or -1 when it is not known or does not fit.
int plat_program_path(char *buf, int n);

// 1 when both paths name one existing file (the same device and inode on
// POSIX, the same volume and file index on Windows: a second name, a link or
// a relative path of the same file all count), else 0.
int plat_same_file(const char *a, const char *b);
// Creates a new, empty file of a name of its own beside `path` (its name
// with a suffix, in the same directory), never one that exists: 0 with the
// name in out (n bytes), or -1.
int plat_create_beside(const char *path, char *out, int n);
// Puts `from` in the place of `to` in one step, replacing a file `to`. 0 or -1.
int plat_replace_file(const char *from, const char *to);

#endif
