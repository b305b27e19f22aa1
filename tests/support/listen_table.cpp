#include "listen_table.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

ListenCount listening_on(int port) {
    ListenCount n;
    ULONG size = 0;
    GetTcpTable(nullptr, &size, FALSE);
    std::vector<char> buf(size + 4096);
    size = (ULONG)buf.size();
    if (GetTcpTable((PMIB_TCPTABLE)buf.data(), &size, FALSE) != NO_ERROR) return n;
    n.read = true;
    const MIB_TCPTABLE *t = (const MIB_TCPTABLE *)buf.data();
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const MIB_TCPROW &row = t->table[i];
        if (row.dwState != MIB_TCP_STATE_LISTEN || ntohs((u_short)row.dwLocalPort) != port) continue;
        if (row.dwLocalAddr == htonl(0x7F000001))
            ++n.on_loopback;
        else
            ++n.elsewhere;
    }
    return n;
}

#else
#include <cstdio>
#include <cstdlib>
#include <cstring>

ListenCount listening_on(int port) {
    ListenCount n;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    const char *const tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    for (const char *path : tables) {
        FILE *f = std::fopen(path, "r");
        if (!f) continue;
        n.read = true;
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            char local[64];
            unsigned state;
            if (std::sscanf(line, " %*d: %63s %*s %x", local, &state) != 2 || state != 0x0A) continue;
            const char *colon = std::strrchr(local, ':');
            if (!colon || std::strtol(colon + 1, nullptr, 16) != port) continue;
            if (std::strcmp(local, want) == 0)
                ++n.on_loopback;
            else
                ++n.elsewhere;
        }
        std::fclose(f);
    }
    return n;
}
#endif
