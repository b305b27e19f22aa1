// The TCP sockets that listen on a port, as the system reports them
// (Windows: GetTcpTable; Linux: /proc/net/tcp and tcp6), for the tests that
// check a server listens on 127.0.0.1 only.
#ifndef QEM_TESTS_LISTEN_TABLE_H
#define QEM_TESTS_LISTEN_TABLE_H

struct ListenCount {
    int on_loopback = 0; // listening on 127.0.0.1
    int elsewhere = 0;   // on any other address, IPv6 included
    bool read = false;   // the system's table could be read
};

ListenCount listening_on(int port);

#endif
