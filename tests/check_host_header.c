/*
 * The host header declares a C interface: it must compile as C, without any
 * C++ in it. Built, not run; the entry points' names are used once so that a
 * declaration that only C++ accepts fails here.
 */
#include "host/ts3_host.h"

#define QEM_NAME_STRING(name) #name,
static const char *const entry_points[] = {QEM_TS3_ENTRY_POINTS(QEM_NAME_STRING)};

/* The table is 230 pointers wide, as the host passes it. */
typedef char table_is_230_pointers[sizeof(struct TS3Functions) == 230 * sizeof(void (*)(void)) ? 1 : -1];

int qem_host_header_entry_point_count(void);
int qem_host_header_entry_point_count(void) {
    struct TS3Functions table;
    (void)table;
    return (int)(sizeof entry_points / sizeof entry_points[0]);
}
