// Loads the built plug-in the way the voice client does: by file, through its
// exported entry points only.
#ifndef QEM_TESTS_PLUGIN_MODULE_H
#define QEM_TESTS_PLUGIN_MODULE_H

#include "host/ts3_host.h"

#include <string>

struct PluginModule {
    void *handle = nullptr;
    const char *(*name)(void) = nullptr;
    const char *(*version)(void) = nullptr;
    int (*apiVersion)(void) = nullptr;
    const char *(*author)(void) = nullptr;
    const char *(*description)(void) = nullptr;
    void (*setFunctionPointers)(const struct TS3Functions) = nullptr;
    int (*init)(void) = nullptr;
    void (*shutdown)(void) = nullptr;
    void (*registerPluginID)(const char *) = nullptr;
    int (*offersConfigure)(void) = nullptr;
    const char *(*commandKeyword)(void) = nullptr;
    void (*onConnectStatusChangeEvent)(uint64, int, unsigned int) = nullptr;
    void (*onClientMoveEvent)(uint64, anyID, uint64, uint64, int, const char *) = nullptr;
    void (*onTalkStatusChangeEvent)(uint64, int, int, anyID) = nullptr;
    void (*onEditPlaybackVoiceDataEvent)(uint64, anyID, short *, int, int) = nullptr;
};

// Loads the library at `path` and resolves all fifteen entry points. On
// failure returns false with a reason in *error and leaves nothing loaded.
bool plugin_load(const std::string &path, PluginModule *out, std::string *error);
// Unloads it (the library may stay mapped while one of its threads runs).
void plugin_unload(PluginModule *m);

#endif
