// The voice preview (a WAV file through one of the plug-in's filters) and
// the filters' frequency response, both through the plug-in's playback hook.
#ifndef QEM_DEVHOST_PREVIEW_H
#define QEM_DEVHOST_PREVIEW_H

#include <string>

namespace devhost {

// Exit codes: 0, 1 when the plug-in or the output failed, 2 for bad input.
int preview(const std::string &plugin, const std::string &filter, const std::string &in, const std::string &out);
int response(const std::string &plugin, bool csv);

} // namespace devhost

#endif
