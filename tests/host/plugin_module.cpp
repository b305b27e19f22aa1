/*
 * Opens a shared library, looks up its ts3plugin_ exports by name and hands the caller a table of
 * function pointers. Three small wrappers hide the difference between the Windows loader and
 * dlopen, so the rest is the same on both. plugin_load fills a local table and copies it out only
 * when complete, so a failed load leaves the caller's PluginModule as it was. The pointers may be
 * called only until plugin_unload.
 */
#include "plugin_module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

void *open_library(const std::string &path, std::string *error) {
#if defined(_WIN32)
    // Under Wine a Unix path is reached through drive Z:.
    std::string p = path;
    if (!p.empty() && p[0] == '/') {
        // /tmp/q.dll becomes Z:\tmp\q.dll.
        p = "Z:" + p;
        for (char &c : p)
            if (c == '/') c = '\\';
    }
    HMODULE h = LoadLibraryA(p.c_str());
    if (!h) *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return (void *)h;
#else
    // dlopen looks for a bare name in the system's library directories, so plugin.so is opened as
    // ./plugin.so.
    std::string p = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved function fail here instead of at its first call.
    void *h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) *error = std::string("cannot load ") + path + ": " + dlerror();
    return h;
#endif
}

void *find_symbol(void *h, const char *name) {
#if defined(_WIN32)
    return (void *)GetProcAddress((HMODULE)h, name);
#else
    return dlsym(h, name);
#endif
}

void close_library(void *h) {
#if defined(_WIN32)
    FreeLibrary((HMODULE)h);
#else
    dlclose(h);
#endif
}

// The cast checks nothing: F comes from the PluginModule field, so each field's signature must
// match the export.
template <typename F> bool resolve(void *h, const char *name, F *out, std::string *error) {
    void *p = find_symbol(h, name);
    if (!p) {
        *error = std::string("the library does not export ") + name;
        return false;
    }
    *out = reinterpret_cast<F>(p);
    return true;
}

} // namespace

bool plugin_load(const std::string &path, PluginModule *out, std::string *error) {
    PluginModule m;
    m.handle = open_library(path, error);
    if (!m.handle) return false;
    // The && chain stops at the first missing export, so error names that one.
    bool ok = resolve(m.handle, "ts3plugin_name", &m.name, error) &&
              resolve(m.handle, "ts3plugin_version", &m.version, error) &&
              resolve(m.handle, "ts3plugin_apiVersion", &m.apiVersion, error) &&
              resolve(m.handle, "ts3plugin_author", &m.author, error) &&
              resolve(m.handle, "ts3plugin_description", &m.description, error) &&
              resolve(m.handle, "ts3plugin_setFunctionPointers", &m.setFunctionPointers, error) &&
              resolve(m.handle, "ts3plugin_init", &m.init, error) &&
              resolve(m.handle, "ts3plugin_shutdown", &m.shutdown, error) &&
              resolve(m.handle, "ts3plugin_registerPluginID", &m.registerPluginID, error) &&
              resolve(m.handle, "ts3plugin_offersConfigure", &m.offersConfigure, error) &&
              resolve(m.handle, "ts3plugin_commandKeyword", &m.commandKeyword, error) &&
              resolve(m.handle, "ts3plugin_onConnectStatusChangeEvent",
                      &m.onConnectStatusChangeEvent, error) &&
              resolve(m.handle, "ts3plugin_onClientMoveEvent", &m.onClientMoveEvent, error) &&
              resolve(m.handle, "ts3plugin_onTalkStatusChangeEvent", &m.onTalkStatusChangeEvent,
                      error) &&
              resolve(m.handle, "ts3plugin_onEditPlaybackVoiceDataEvent",
                      &m.onEditPlaybackVoiceDataEvent, error);
    if (!ok) {
        close_library(m.handle);
        return false;
    }
    *out = m;
    return true;
}

void plugin_unload(PluginModule *m) {
    // A second call finds the null handle left by the reset below and unloads nothing.
    if (m->handle) close_library(m->handle);
    *m = PluginModule();
}
