/*
 * Loads a plug-in library, fills one function pointer per entry point and drives the plug-in
 * through its life. hosted_open comes first, then hosted_init, hosted_shutdown and hosted_close,
 * all sharing the flags in HostedPlugin. `loaded` guards the calls made through the pointers, and
 * `shutdown_due` keeps shutdown from running twice in a row.
 */
#include "plugin_module.h"

#include "platform/library.h"

namespace {

template <typename F> bool resolve(void *h, const char *name, F *out, std::string *error) {
    void *p = plat_library_symbol(h, name);
    if (!p) {
        *error = std::string("the library does not export ") + name;
        return false;
    }
    *out = reinterpret_cast<F>(p);
    return true;
}

} // namespace

bool plugin_load(const std::string &path, PluginModule *out, std::string *error) {
    // Filled locally and copied out only once each name has resolved, so a failed load leaves *out
    // untouched.
    PluginModule m;
    char why[512] = "";
    m.handle = plat_library_open(path.c_str(), why, sizeof why);
    if (!m.handle) {
        *error = "cannot load " + path + ": " + why;
        return false;
    }
    // In the list's order: the first name missing is the one reported.
#define QEM_HOSTKIT_RESOLVE(name) &&resolve(m.handle, "ts3plugin_" #name, &m.name, error)
    const bool ok = true QEM_TS3_ENTRY_POINTS(QEM_HOSTKIT_RESOLVE);
#undef QEM_HOSTKIT_RESOLVE
    if (!ok) {
        plat_library_close(m.handle);
        return false;
    }
    *out = m;
    return true;
}

void plugin_unload(PluginModule *m) {
    plat_library_close(m->handle);
    *m = PluginModule();
}

bool hosted_open(HostedPlugin *p, const std::string &path, const TS3Functions &table, const char *plugin_id,
                 std::string *error) {
    *p = HostedPlugin();
    if (!plugin_load(path, &p->m, error)) return false;
    p->loaded = true;
    p->m.setFunctionPointers(table);
    p->m.registerPluginID(plugin_id);
    p->shutdown_due = true;
    return true;
}

bool hosted_init(HostedPlugin *p) {
    if (!p->loaded) return false;
    // Set before the call, so a failed init is still followed by shutdown.
    p->shutdown_due = true;
    p->inited = p->m.init() == 0;
    return p->inited;
}

void hosted_shutdown(HostedPlugin *p) {
    if (p->loaded && p->shutdown_due) p->m.shutdown();
    p->shutdown_due = p->inited = false;
}

void hosted_close(HostedPlugin *p) {
    if (!p->loaded) return;
    // Must precede the unload: shutdown is code inside the library.
    hosted_shutdown(p);
    plugin_unload(&p->m);
    p->loaded = false;
}
