// A fuzz input as the bytes a peer sent: written into one end of a socket pair whose writing
// side is then shut, so the other end reads exactly the input and then the end of the stream.
#ifndef VESK_TESTS_FUZZ_SOCKET_FEED_H
#define VESK_TESTS_FUZZ_SOCKET_FEED_H

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

#include "hostlib/unique_fd.h"

// The largest input that stays within one socket buffer, so that feeding it never blocks.
constexpr size_t MAX_FEED = 60000;

// The reading end, or an invalid descriptor when the input is too large or the pair fails.
// The peer's end stays open in peer, so that replies can still be sent.
inline vesk::UniqueFd feed_socket(const uint8_t *data, size_t size, vesk::UniqueFd &peer) {
    int fds[2];
    if (size > MAX_FEED || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return vesk::UniqueFd();
    peer = vesk::UniqueFd(fds[0]);
    vesk::UniqueFd reader(fds[1]);
    if (size > 0 && ::write(peer.get(), data, size) != ssize_t(size))
        return vesk::UniqueFd();
    ::shutdown(peer.get(), SHUT_WR);
    return reader;
}

#endif
