// Included by exactly one source of each benchmark program that runs the local
// stand-in of the service.
//
// The stand-in's HTTP server writes an answer's head and its body in two
// writes and leaves Nagle's algorithm on, so the body of every small answer
// waits in the kernel for the client's delayed acknowledgement: 40 ms on
// Linux, which turns a 4 KiB upload (three requests) into about 100 ms and
// hides everything the client does. A real service's front end answers without
// that stall, so the benchmarks give every connection the server accepts
// TCP_NODELAY, by wrapping accept() for this program only.
#pragma once

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

extern "C" int accept(int fd, struct sockaddr* __restrict address, socklen_t* __restrict length) {
    using Accept = int (*)(int, struct sockaddr*, socklen_t*);
    static const auto next = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
    const int connection = next(fd, address, length);
    if (connection >= 0) {
        const int on = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return connection;
}
