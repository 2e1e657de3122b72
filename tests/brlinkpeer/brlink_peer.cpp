// brlink_peer server accept|reject|silent [quiet]
// brlink_peer client STATION
// Runs one station of the link library and prints what reaches it, one line
// per message, until it is killed (at most two minutes).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "PeerBytes.h"
#include "brlink.h"

namespace {

// The second command-line word: accept, reject or silent for a server, and the station name for a
// client.
std::string g_mode;
// Set only when the third argument is exactly "quiet"; it silences just the DATA lines, not the
// echo.
bool g_quiet = false;

using peer_bytes::Get16;
using peer_bytes::Name;
using peer_bytes::Put16;

// Completion event for one library call. PrintDone, installed as set, prints what and status in
// hex and then deletes the object, so each Done comes from NewDone and serves one call.
struct Done : BrlinkEvent {
    uint16_t status = BRLINK_STATUS_PENDING;
    const char* what = "";
};
void PrintDone(BrlinkEvent* e) {
    Done* d = static_cast<Done*>(e);
    std::printf("%s status=%X\n", d->what, d->status);
    std::fflush(stdout);
    delete d;
}
Done* NewDone(const char* what) {
    Done* d = new Done;
    d->set = PrintDone;
    d->what = what;
    return d;
}

// Server callback: m[0] picks the handling and the return value is the answer; unknown types get
// BRLINK_CALLB_BADTYPE.
uint16_t Server(uint8_t* m, uint16_t length) {
    switch (m[0]) {
        case BRLINK_FIND_SERVER:
            std::printf("FIND from=%s client=%u len=%u\n", Name(m + 8).c_str(), Get16(m + 1), length);
            std::fflush(stdout);
            // Silent servers and FIND records under 66 bytes return 0. Otherwise bytes 60–61 of
            // the received record are overwritten before BRLINK_CALLB_IMMANS is returned.
            if (g_mode == "silent" || length < 66) return 0;
            Put16(m + 60, 0x0600);
            return BRLINK_CALLB_IMMANS;
        case BRLINK_LINK_TO_SERVER: {
            // Bytes 56–57 are read only when length is at least 58, so a shorter record prints and
            // forwards req=0.
            std::printf("LINK id=%u buf=%u from=%s req=%u len=%u\n", Get16(m + 1), Get16(m + 5),
                        Name(m + 8).c_str(), length >= 58 ? Get16(m + 56) : 0, length);
            std::fflush(stdout);
            if (g_mode == "silent") return 0;
            // The answer repeats the link id (bytes 1–2) and the buffer value (5–6) and puts the
            // request value at 8–9, where Client prints it: a client that sent 7 at byte 56 sees
            // req=7.
            uint8_t answer[10] = {};
            Put16(answer + 1, Get16(m + 1));
            Put16(answer + 5, Get16(m + 5));
            Put16(answer + 8, length >= 58 ? Get16(m + 56) : 0);
            Done* d = NewDone(g_mode == "accept" ? "ACCEPTED" : "REJECTED");
            const int32_t r = g_mode == "accept" ? BRLINK_AcceptLink(answer, 10, d, &d->status)
                                                 : BRLINK_RejectLink(answer, 10, d, &d->status);
            // On a nonzero result the event is freed here instead of by PrintDone.
            if (r != 0) delete d;
            return 0;
        }
        case BRLINK_DATA_STREAM:
        case BRLINK_DATA_STREAM2: {
            if (!g_quiet) {
                std::printf("DATA id=%u len=%u\n", Get16(m + 1), length);
                std::fflush(stdout);
            }
            // The echo goes back on the same link.
            BRLINK_SendData(m, length, nullptr, nullptr);
            return 0;
        }
        case BRLINK_LINK_STATE:
            std::printf("LINK_STATE id=%u state=%u\n", Get16(m + 1), Get16(m + 3));
            std::fflush(stdout);
            return 0;
        case BRLINK_CLOSE_LINK:
            std::printf("CLOSE_LINK id=%u\n", Get16(m + 1));
            std::fflush(stdout);
            return 0;
        default:
            return BRLINK_CALLB_BADTYPE;
    }
}

// Client callback: it prints one line per known type and a generic MESSAGE line for the rest, and
// answers 0 to all.
uint16_t Client(uint8_t* m, uint16_t length) {
    switch (m[0]) {
        case BRLINK_ACCEPT_LINK:
            std::printf("ACCEPT client=%u srv=%u buf=%u req=%u\n", Get16(m + 1), Get16(m + 3),
                        Get16(m + 5), Get16(m + 8));
            break;
        case BRLINK_REJECT_LINK:
            std::printf("REJECT client=%u req=%u\n", Get16(m + 1), Get16(m + 8));
            break;
        case BRLINK_LINK_STATE:
            std::printf("LINK_STATE id=%u state=%u\n", Get16(m + 1), Get16(m + 3));
            break;
        case BRLINK_CLOSE_LINK:
            std::printf("CLOSE_LINK id=%u\n", Get16(m + 1));
            break;
        default:
            std::printf("MESSAGE type=%u len=%u\n", m[0], length);
            break;
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: brlink_peer server accept|reject|silent [quiet] | client STATION\n");
        return 2;
    }
    const std::string role = argv[1];
    g_mode = argv[2];
    g_quiet = argc > 3 && std::strcmp(argv[3], "quiet") == 0;
    if (BRLINK_link() == 0) {
        std::printf("NO LINK\n");
        return 1;
    }
    if (role == "server") {
        if (BRLINK_InstallServer("KELDA", Server) != 0) return 1;
    } else {
        uint16_t id = 0;
        if (BRLINK_InstallClient("KEL_PEER", Client, &id) != 0) return 1;
        // Link request to the server installed as KELDA: client id at bytes 1–2, the station (at
        // most 16 bytes) at 8, server name at 24, group at 40 and request value 7 at 56.
        uint8_t record[BRLINK_RECORD_LENGTH] = {};
        record[0] = BRLINK_LINK_TO_SERVER;
        Put16(record + 1, id);
        std::strncpy(reinterpret_cast<char*>(record + 8), g_mode.c_str(), 16);
        std::memcpy(record + 24, "KELDA", 5);
        std::memcpy(record + 40, "GRP", 3);
        Put16(record + 56, 7);
        Done* d = NewDone("LINKED");
        if (BRLINK_LinkToServer(record, sizeof record, d, &d->status) != 0) return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    // Lives until killed; a forgotten peer ends on its own.
    for (int i = 0; i < 120; ++i) ::sleep(1);
    return 0;
}
