// Windows side of library loading: LoadLibraryA and GetProcAddress.
#include "library.h"

#include <windows.h>

#include <stdio.h>

#include <string>

void *plat_library_open(const char *path, char *error, size_t error_size) {
    // Under Wine a Unix path is reached through drive Z:.
    std::string p = path;
    if (!p.empty() && p[0] == '/') {
        p = "Z:" + p;
        for (char &c : p)
            if (c == '/') c = '\\';
    }
    HMODULE h = LoadLibraryA(p.c_str());
    if (!h && error_size > 0) snprintf(error, error_size, "error %lu", static_cast<unsigned long>(GetLastError()));
    return static_cast<void *>(h);
}

void *plat_library_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void plat_library_close(void *library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}
