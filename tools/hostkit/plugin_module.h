// Loads the built plug-in the way the voice client does: by file, through its
// exported entry points only; and runs it as the voice client runs it.
#ifndef QEM_HOSTKIT_PLUGIN_MODULE_H
#define QEM_HOSTKIT_PLUGIN_MODULE_H

#include "host/ts3_host.h"

#include <string>

// The loaded library and one pointer per entry point, of the type that the
// host header declares, for each name of its QEM_TS3_ENTRY_POINTS list.
struct PluginModule {
    void *handle = nullptr;
#define QEM_HOSTKIT_ENTRY_POINTER(name) decltype(&ts3plugin_##name) name = nullptr;
    QEM_TS3_ENTRY_POINTS(QEM_HOSTKIT_ENTRY_POINTER)
#undef QEM_HOSTKIT_ENTRY_POINTER
};

// Loads the library at `path` and resolves all fifteen entry points. On
// failure returns false with a reason in *error ("cannot load PATH: ..." or
// "the library does not export NAME") and leaves nothing loaded.
bool plugin_load(const std::string &path, PluginModule *out, std::string *error);
// Unloads it (the library may stay mapped while one of its threads runs).
void plugin_unload(PluginModule *m);

// The plug-in's life in a host, in the voice client's order: load, the
// table, the plug-in ID, init; shutdown and unload. The voice client always
// ends with shutdown, also after a failed init or none: the plug-in keeps
// its copy of the ID until then.
struct HostedPlugin {
    PluginModule m;
    bool loaded = false;
    bool shutdown_due = false; // since the ID was handed over or init was called
    bool inited = false;       // the last init returned 0
};
// Loads the library and hands it the table and the plug-in ID; no init yet.
bool hosted_open(HostedPlugin *p, const std::string &path, const TS3Functions &table, const char *plugin_id,
                 std::string *error);
// Calls init; true when it returned 0.
bool hosted_init(HostedPlugin *p);
// Calls shutdown when it is due.
void hosted_shutdown(HostedPlugin *p);
// Shuts down when due and unloads the library.
void hosted_close(HostedPlugin *p);

#endif
