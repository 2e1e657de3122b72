// A client of the test's own against the network server: a peer that writes
// the link library's frames straight onto a TCP socket, linked to the
// fixture's group, and the server's passes run until its answers come.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "ServerFixture.h"
#include "brlinkpeer/RawPeer.h"

namespace net_test {

using peer_bytes::RawPeer;

class RawClientFixture : public ServerFixture {
protected:
    // A raw peer linked to the group as station name; null when the link
    // was not accepted. A receive_buffer above 0 keeps the window the peer
    // offers that small.
    std::unique_ptr<RawPeer> LinkRaw(const std::string& station = "RAW1", uint16_t protocol = 0x600,
                                     int receive_buffer = 0) {
        const BRLINK_INFO* info = kelda::XLinkInfo();
        if (info == nullptr) return nullptr;
        auto peer = std::make_unique<RawPeer>(info->listenPort, receive_buffer);
        if (!peer->Connected()) return nullptr;
        Bytes r = LinkRecord(8192, protocol, 0);
        std::memset(&r[8], 0, 16);
        std::memcpy(&r[8], station.data(), std::min<size_t>(station.size(), 16));
        if (!peer->Send(BRLINK_FRAME_LINK, r)) return nullptr;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            server_->Pass(false);
            uint8_t kind = 0;
            Bytes answer;
            if (!peer->Next(&kind, &answer, 1)) continue;
            if (kind == BRLINK_FRAME_ACCEPT) return peer;
            if (kind == BRLINK_FRAME_REJECT) return nullptr;
        }
        return nullptr;
    }

    // Runs passes until a frame of the kind reaches the peer.
    bool PassUntilFrame(RawPeer& peer, uint8_t kind, Bytes* payload, int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            server_->Pass(false);
            if (peer.NextOf(kind, payload, 1)) return true;
        }
        return false;
    }

    // One data frame of the questions (behind a link header of zeros).
    static bool SendData(RawPeer& peer, const Bytes& questions, uint8_t first = BRLINK_DATA_STREAM) {
        Bytes rec = {first, 0, 0};
        rec.insert(rec.end(), questions.begin(), questions.end());
        return peer.Send(BRLINK_FRAME_DATA, rec);
    }

    // Sends the questions; the answers of the stream that comes back.
    Bytes AskRaw(RawPeer& peer, const Bytes& questions) {
        if (!SendData(peer, questions)) return {};
        Bytes m;
        if (!PassUntilFrame(peer, BRLINK_FRAME_DATA, &m)) return {};
        return m.size() >= 3 ? Bytes(m.begin() + 3, m.end()) : Bytes();
    }

    // The peer goes; passes run until the server has let its connection go.
    void Hangup(std::unique_ptr<RawPeer>* peer) {
        peer->reset();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Connection() != nullptr && std::chrono::steady_clock::now() < end) {
            server_->Pass(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(Connection(), nullptr);
    }
};

}  // namespace net_test
