// POSIX side of library loading: dlopen with RTLD_NOW | RTLD_LOCAL.
#include "library.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <string>

void *plat_library_open(const char *path, char *error, size_t error_size) {
    // dlopen searches the system's paths for a name without a slash.
    std::string p = strchr(path, '/') ? path : std::string("./") + path;
    void *h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h && error_size > 0) {
        const char *why = dlerror();
        snprintf(error, error_size, "%s", why ? why : "unknown error");
    }
    return h;
}

void *plat_library_symbol(void *library, const char *name) { return dlsym(library, name); }

void plat_library_close(void *library) {
    if (library) dlclose(library);
}
