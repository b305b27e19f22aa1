// Loading a shared library by file and finding its exports, for the hosts
// that load the plug-in (the test host, the benchmarks, qem-devhost). The
// plug-in itself never loads a library: these calls are compiled into the
// host toolkit only.
#ifndef QEM_PLATFORM_LIBRARY_H
#define QEM_PLATFORM_LIBRARY_H

#include <stddef.h>

// Loads the library at `path`, resolving all its symbols now. A bare file
// name is looked up in the current directory, not the system's search path;
// under Wine an absolute Unix path is reached through drive Z:. On failure
// returns null with the system's reason in error (error_size bytes, always
// terminated).
void *plat_library_open(const char *path, char *error, size_t error_size);
// The address of an exported name, or null.
void *plat_library_symbol(void *library, const char *name);
// Releases the library; it may stay mapped while one of its threads runs.
void plat_library_close(void *library);

#endif
