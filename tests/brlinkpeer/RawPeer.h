// A peer that writes the link library's frames straight onto a TCP socket
// (a u32 little-endian length, the frame kind, the payload) and reads the
// frames that come back: what a broken or hostile station can send, without
// the library's own checks on the sending side.
// The raw_peer functions serve the tests that hold a bare socket (a tiny
// receive window, a frame cut short); RawPeer is the whole client over them.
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

namespace peer_bytes {

class RawPeer {
public:
    using Bytes = std::vector<uint8_t>;

    // Connects to the station listening on the loopback port; a receive
    // buffer above 0 keeps the window this peer offers that small.
    explicit RawPeer(uint16_t port, int receive_buffer = 0)
        : fd_(raw_peer::Connect(port, receive_buffer)), connected_(fd_ >= 0) {}
    // Takes over a connection accepted from a station (the peer then plays
    // the server).
    struct Accepted {
        int fd;
    };
    explicit RawPeer(Accepted accepted) : fd_(accepted.fd), connected_(accepted.fd >= 0) {}
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool Connected() const { return connected_; }

    // One frame whose length field says length (right or wrong); true when
    // it was written whole.
    bool SendRaw(uint32_t length, uint8_t kind, const Bytes& payload) {
        return raw_peer::Write(fd_, raw_peer::FrameBytes(length, kind, payload));
    }
    // Bytes as they are: part of a frame, say.
    bool Write(const Bytes& bytes) { return raw_peer::Write(fd_, bytes); }
    bool Send(uint8_t kind, const Bytes& payload) {
        return SendRaw(static_cast<uint32_t>(payload.size() + 1), kind, payload);
    }

    // The next frame (its kind and payload) within ms; false on a time-out
    // or a closed connection.
    bool Next(uint8_t* kind, Bytes* payload, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (in_.size() >= 4) {
                uint32_t length = 0;
                std::memcpy(&length, in_.data(), 4);
                if (length >= 1 && in_.size() >= 4 + static_cast<size_t>(length)) {
                    *kind = in_[4];
                    payload->assign(in_.begin() + 5, in_.begin() + 4 + static_cast<long>(length));
                    in_.erase(in_.begin(), in_.begin() + 4 + static_cast<long>(length));
                    return true;
                }
            }
            if (!Read(end)) return false;
        }
    }
    // The next frame of the kind within ms, frames of other kinds skipped.
    bool NextOf(uint8_t kind, Bytes* payload, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        uint8_t k = 0;
        while (Next(&k, payload, Left(end))) {
            if (k == kind) return true;
        }
        return false;
    }
    // True when the station closed the connection within ms (frames that
    // came before are dropped).
    bool ClosedWithin(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!closed_ && Read(end)) in_.clear();
        return closed_;
    }

private:
    static int Left(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        return left > 0 ? static_cast<int>(left) : 0;
    }
    // Reads what has come, waiting until end; false on a time-out or once
    // the connection is closed.
    bool Read(std::chrono::steady_clock::time_point end) {
        for (;;) {
            if (closed_) return false;
            pollfd p{fd_, POLLIN, 0};
            const int left = Left(end);
            if (::poll(&p, 1, left) <= 0) {
                if (left == 0) return false;
                continue;
            }
            uint8_t buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            in_.insert(in_.end(), buf, buf + n);
            return true;
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    Bytes in_;
};

}  // namespace peer_bytes
