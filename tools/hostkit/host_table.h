// Builds the host's function table that a host hands to the plug-in.
//
// H is a struct with a static function for each of the ten entries the
// plug-in calls, named and typed as the table's member (freeMemory,
// logMessage, setClientVolumeModifier, systemset3DListenerAttributes,
// systemset3DSettings, channelset3DAttributes, requestClientSetWhisperList,
// getClientID, getServerConnectionHandlerList, printMessageToCurrentTab),
// and `static void unused(int index)`, which every other slot calls with
// its own index (the plug-in never calls those):
//
//   struct CountingHost {
//       static unsigned freeMemory(void *p) { ... }
//       ...
//       static void unused(int index) { abort(); }
//   };
//   TS3Functions table = host_table<CountingHost>();
//
// The indexes of the entries are QEM_TS3_INDEX(member).
#ifndef QEM_HOSTKIT_HOST_TABLE_H
#define QEM_HOSTKIT_HOST_TABLE_H

#include "host/ts3_host.h"

#include <utility>

namespace hostkit_detail {

template <class H, int I> void unused_slot() { H::unused(I); }

template <class H, int... I> void fill_unused(TS3ReservedFunction *slots, std::integer_sequence<int, I...>) {
    ((slots[I] = &unused_slot<H, I>), ...);
}

} // namespace hostkit_detail

template <class H> TS3Functions host_table() {
    TS3Functions t;
    hostkit_detail::fill_unused<H>(reinterpret_cast<TS3ReservedFunction *>(&t),
                                   std::make_integer_sequence<int, TS3_FUNCTION_COUNT>());
    t.freeMemory = H::freeMemory;
    t.logMessage = H::logMessage;
    t.setClientVolumeModifier = H::setClientVolumeModifier;
    t.systemset3DListenerAttributes = H::systemset3DListenerAttributes;
    t.systemset3DSettings = H::systemset3DSettings;
    t.channelset3DAttributes = H::channelset3DAttributes;
    t.requestClientSetWhisperList = H::requestClientSetWhisperList;
    t.getClientID = H::getClientID;
    t.getServerConnectionHandlerList = H::getServerConnectionHandlerList;
    t.printMessageToCurrentTab = H::printMessageToCurrentTab;
    return t;
}

#endif
