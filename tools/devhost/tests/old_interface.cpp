// A plug-in of another interface version: all fifteen entry points, but
// interface 25. Its init would fail the test, were it ever called.
#include "host/ts3_host.h"

#include <cstdlib>

extern "C" {
const char *ts3plugin_name(void) { return "Old"; }
const char *ts3plugin_version(void) { return "0.0.1"; }
// A host has to ask for this number before it hands over its function table or calls init, since
// init below ends the process.
int ts3plugin_apiVersion(void) { return 25; }
const char *ts3plugin_author(void) { return "Nobody"; }
const char *ts3plugin_description(void) { return "A plug-in for interface 25"; }
// Drops the table it is given, so this library never calls back into the host.
void ts3plugin_setFunctionPointers(const struct TS3Functions funcs) { (void)funcs; }
// abort() takes down the whole process that loaded the library, so a call made by mistake cannot
// pass for an ordinary error code from init.
int ts3plugin_init(void) { abort(); }
void ts3plugin_shutdown(void) {}
void ts3plugin_registerPluginID(const char *id) { (void)id; }
int ts3plugin_offersConfigure(void) { return 0; }
const char *ts3plugin_commandKeyword(void) { return "old"; }
void ts3plugin_onConnectStatusChangeEvent(uint64 h, int status, unsigned int error) {
    (void)h;
    (void)status;
    (void)error;
}
void ts3plugin_onClientMoveEvent(uint64 h, anyID client, uint64 from, uint64 to, int visibility, const char *text) {
    (void)h;
    (void)client;
    (void)from;
    (void)to;
    (void)visibility;
    (void)text;
}
void ts3plugin_onTalkStatusChangeEvent(uint64 h, int status, int whisper, anyID client) {
    (void)h;
    (void)status;
    (void)whisper;
    (void)client;
}
// Leaves the samples as they came: a block passed through here would be unchanged.
void ts3plugin_onEditPlaybackVoiceDataEvent(uint64 h, anyID client, short *samples, int count, int channels) {
    (void)h;
    (void)client;
    (void)samples;
    (void)count;
    (void)channels;
}
}
