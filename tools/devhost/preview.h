// The voice preview (a WAV file through one of the plug-in's filters) and
// the filters' frequency response, both through the plug-in's playback hook.
#ifndef QEM_DEVHOST_PREVIEW_H
#define QEM_DEVHOST_PREVIEW_H

#include <string>

namespace devhost {

// Exit codes: 0; 2 when it cannot begin (a bad filter name, an output that
// is the input file, an input it cannot read, an output it cannot create,
// a library that is no plug-in of this interface);
// 1 when the plug-in or the writing failed on the way. On any failure an
// earlier output file stays as it was.
int preview(const std::string &plugin, const std::string &filter, const std::string &in, const std::string &out);
int response(const std::string &plugin, bool csv);

} // namespace devhost

#endif
