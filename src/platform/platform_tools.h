// The platform layer's part for the programs that host the plug-in (the
// developer host, the test hosts, the benchmarks): the console, files, the
// system's TCP table, process memory and what test clients do to their
// sockets. The plug-in itself does not link it (qem_platform_tools), so none
// of this reaches the library's imports.
#ifndef QEM_PLATFORM_TOOLS_H
#define QEM_PLATFORM_TOOLS_H

#include "platform.h"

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
// system's TCP table; -1 when the table cannot be read. Their remote ends go
// into peers (the first `max` of them, as address << 16 | port), so that a
// connection that ended and one that came between two looks are told apart
// from one that stayed.
int plat_tcp_established(int port, uint64_t *peers, int max);
// The sockets that listen on the port, from the same table (on Linux its
// IPv6 part too): on 127.0.0.1 into *on_loopback, on any other address into
// *elsewhere. 0, or -1 when no table could be read.
int plat_tcp_listening(int port, int *on_loopback, int *elsewhere);

// Resident and peak resident memory of this process in KiB (Linux: VmRSS
// and VmHWM; Windows: the working set and its peak). 0, or -1 when unknown.
int plat_process_memory(long long *rss_kb, long long *peak_kb);

// What test clients do to their sockets. Small frames go out at once
// (TCP_NODELAY, no Nagle delay), as browsers send them:
void plat_set_nodelay(plat_socket s);
// The socket is reset when closed instead of closed in order (RST, no
// TIME_WAIT):
void plat_set_abortive_close(plat_socket s);
// 1 when the calling thread's last failed plat_recv ran out of the socket's
// receive time-out (plat_set_recv_timeout), 0 for any other failure.
int plat_recv_timed_out(void);
// Blocking connect to the IPv4 address `a.b.c.d` at port. 0 or -1.
int plat_connect_ipv4(plat_socket s, const char *address, int port);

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
