// A peer that writes the link library's frames (a u32 little-endian length,
// then the kind byte and the payload) straight onto a TCP connection to a
// station, and reads only when the test says: a client the library's own
// rules do not hold to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace raw_peer {

using Bytes = std::vector<uint8_t>;

// A connection to 127.0.0.1:port, -1 when it cannot be made. A receive
// buffer size above 0 is set before the connect, so that the window the
// peer offers stays that small.
inline int Connect(uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The frame's bytes with the length given (a wrong one on purpose, too).
inline Bytes FrameBytes(uint32_t length, uint8_t kind, const Bytes& payload) {
    Bytes f(5);
    std::memcpy(f.data(), &length, 4);
    f[4] = kind;
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Writes the bytes whole; false when the connection took them not.
inline bool Write(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A well-formed frame of the kind.
inline bool Frame(int fd, uint8_t kind, const Bytes& payload) {
    return Write(fd, FrameBytes(static_cast<uint32_t>(payload.size() + 1), kind, payload));
}

// True when the station closed the connection within the time; what it sent
// before is read and dropped.
inline bool ClosedByPeer(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

// Reads n bytes within the time; false when they did not come.
inline bool ReadExactly(int fd, uint8_t* out, size_t n, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t done = 0;
    while (done < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t got = ::recv(fd, out + done, n - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The next frame within the time: its kind and payload.
inline bool ReadFrame(int fd, uint8_t* kind, Bytes* payload, int ms) {
    uint8_t head[5];
    if (!ReadExactly(fd, head, 5, ms)) return false;
    uint32_t length = 0;
    std::memcpy(&length, head, 4);
    if (length == 0 || length > (1u << 20)) return false;
    *kind = head[4];
    payload->assign(length - 1, 0);
    return length == 1 || ReadExactly(fd, payload->data(), length - 1, ms);
}

}  // namespace raw_peer
