// kelda_client STATION GROUP VARIABLE
// A scripted remote client of a Kelda server: finds the group's server,
// links to the station, opens the variable, reads its records, subscribes
// to updates until one arrives, closes the channel and the link. Prints one
// line per step; exits 0 when every step got its answer.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "PeerBytes.h"
#include "brlink.h"

namespace {

using Bytes = std::vector<uint8_t>;
using peer_bytes::Get16;
using peer_bytes::Put16;

// Shared by the callback thread and main: g_mu guards the inbox, and g_cv wakes waiters whenever a
// message is queued.
std::mutex g_mu;
std::condition_variable g_cv;
std::deque<Bytes> g_inbox;

// Queues a copy of every message, of any type, and answers 0; the messages stay queued until Next
// removes them.
uint16_t Callback(uint8_t* m, uint16_t length) {
    std::lock_guard<std::mutex> g(g_mu);
    g_inbox.emplace_back(m, m + length);
    g_cv.notify_all();
    return 0;
}

// The next message of the type within the time (a loaded sanitizer build
// of the server takes seconds for an answer).
bool Next(uint8_t type, Bytes* out, int seconds = 60) {
    // Takes the oldest queued message of the type and leaves the others in order. The deadline is
    // fixed once, so wakeups for other types rescan without extending the wait.
    std::unique_lock<std::mutex> g(g_mu);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        for (auto it = g_inbox.begin(); it != g_inbox.end(); ++it) {
            if ((*it)[0] != type) continue;
            *out = *it;
            g_inbox.erase(it);
            return true;
        }
        if (g_cv.wait_until(g, end) == std::cv_status::timeout) return false;
    }
}

struct Done : BrlinkEvent {
    uint16_t status = BRLINK_STATUS_PENDING;
};
void Ignore(BrlinkEvent*) {}

// 64-slot rings, so each record and event handed to BRLINK_SendData keeps its address after Ask
// returns; send n reuses the slot of send n-64.
uint16_t g_client = 0;
Done g_done[64];
int g_sends = 0;
Bytes g_records[64];

// Sends one question record and waits for the answer stream that carries
// the code; its answers (behind the link header).
bool Ask(const Bytes& questions, uint8_t code, Bytes* answers) {
    // The record is the 3-byte link header (type, then client id at bytes 1–2) followed by the
    // question bytes.
    Bytes& rec = g_records[g_sends % 64];
    rec = {BRLINK_DATA_STREAM, 0, 0};
    Put16(rec.data() + 1, g_client);
    rec.insert(rec.end(), questions.begin(), questions.end());
    Done& d = g_done[g_sends++ % 64];
    d.set = Ignore;
    d.status = BRLINK_STATUS_PENDING;
    if (BRLINK_SendData(rec.data(), static_cast<uint16_t>(rec.size()), &d, &d.status) != 0) return false;
    Bytes m;
    // Data streams with another code at byte 3 are consumed and dropped; the loop fails once 60
    // seconds pass without a data stream.
    while (Next(BRLINK_DATA_STREAM, &m)) {
        if (m.size() > 3 && m[3] == code) {
            *answers = Bytes(m.begin() + 3, m.end());
            return true;
        }
    }
    return false;
}

Bytes Tag() { return Bytes(10, 0x77); }

// Layout: code, 10, the handle in native byte order at bytes 2–5, the fields, then the tag.
Bytes ChanQuestion(uint8_t code, uint32_t handle, const Bytes& fields) {
    Bytes q = {code, 10, 0, 0, 0, 0};
    std::memcpy(&q[2], &handle, 4);
    q.insert(q.end(), fields.begin(), fields.end());
    Bytes t = Tag();
    q.insert(q.end(), t.begin(), t.end());
    return q;
}

// Both readers use native byte order and give 0 when the field runs past the end, e.g. U32(b, 4)
// on a 6-byte answer.
int16_t I16(const Bytes& b, size_t at) {
    int16_t v = 0;
    if (at + 2 <= b.size()) std::memcpy(&v, &b[at], 2);
    return v;
}
uint32_t U32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, &b[at], 4);
    return v;
}

void Say(const char* format, long a = 0, long b = 0, long c = 0) {
    std::printf(format, a, b, c);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: kelda_client STATION GROUP VARIABLE\n");
        return 2;
    }
    const std::string station = argv[1], group = argv[2], var = argv[3];
    if (BRLINK_link() == 0) return 1;
    if (BRLINK_InstallClient(("KEL_" + group).c_str(), Callback, &g_client) != 0) return 1;

    // One record serves both find and link: later only the type and the station at byte 8 change,
    // so the name, the group and the values at 5, 56 and 60 carry over.
    uint8_t record[BRLINK_RECORD_LENGTH] = {};
    record[0] = BRLINK_FIND_SERVER;
    Put16(record + 1, g_client);
    std::memcpy(record + 24, "KELDA", 5);
    std::strncpy(reinterpret_cast<char*>(record + 40), group.c_str(), 16);
    Put16(record + 56, 7);
    Put16(record + 60, 0x0600);
    Put16(record + 5, 8192);
    if (BRLINK_FindServer(record, sizeof record, nullptr, nullptr) != 0) return 1;
    Bytes m;
    if (!Next(BRLINK_SERVER_PROFILE, &m)) return Say("NO PROFILE"), 1;
    Say("PROFILE version=%lX flags=%lX", Get16(m.data() + 60), Get16(m.data() + 64));

    record[0] = BRLINK_LINK_TO_SERVER;
    std::strncpy(reinterpret_cast<char*>(record + 8), station.c_str(), 16);
    Done linked;
    linked.set = Ignore;
    if (BRLINK_LinkToServer(record, sizeof record, &linked, &linked.status) != 0) return 1;
    if (!Next(BRLINK_ACCEPT_LINK, &m)) return Say("NOT LINKED"), 1;
    Say("LINKED");

    // Code 18, 10, the name in bytes 2–17, 'D' at 18, then the tag; the handle comes back at
    // answer bytes 4–7.
    Bytes open(19, 0);
    open[0] = 18;
    open[1] = 10;
    std::strncpy(reinterpret_cast<char*>(&open[2]), var.c_str(), 16);
    open[18] = 'D';
    Bytes t = Tag();
    open.insert(open.end(), t.begin(), t.end());
    Bytes a;
    if (!Ask(open, 18, &a)) return Say("NO OPEN"), 1;
    const uint32_t handle = U32(a, 4);
    Say("OPEN stat=%ld", I16(a, 2));

    // Start 1 in bytes 0–3, zeros in 4–7 and count 42 in 8–9.
    Bytes read(10, 0);
    const uint32_t begin = 1;
    std::memcpy(&read[0], &begin, 4);
    const int16_t count = 42;
    std::memcpy(&read[8], &count, 2);
    if (!Ask(ChanQuestion(68, handle, read), 68, &a)) return Say("NO READ"), 1;
    Say("READ stat=%ld recs=%ld first=%lu", I16(a, 2), I16(a, 4), U32(a, 16));

    Bytes limit(4, 0);
    if (!Ask(ChanQuestion(33, handle, limit), 33, &a)) return Say("NO UPDATE"), 1;
    Say("UPDATE stat=%ld recs=%ld", I16(a, 2), I16(a, 8));
    // Later records come on their own once the update period is over.
    bool more = false;
    // At most three more data streams, each waited for up to 30 seconds. Only a code-33 answer
    // with a positive count at byte 8 ends the search, and other messages are consumed.
    for (int i = 0; i < 3 && !more; ++i) {
        if (!Next(BRLINK_DATA_STREAM, &m, 30)) break;
        if (m.size() > 3 + 10 && m[3] == 33 && I16(Bytes(m.begin() + 3, m.end()), 8) > 0) {
            Bytes u(m.begin() + 3, m.end());
            Say("UPDATE index=%lu recs=%ld", U32(u, 4), I16(u, 8));
            more = true;
        }
    }
    if (!more) return Say("NO LATER UPDATE"), 1;

    if (!Ask(ChanQuestion(20, handle, {}), 20, &a)) return Say("NO CLOSE"), 1;
    Say("CLOSE stat=%ld", I16(a, 2));
    // The record holds only the type and client id; the close result is not checked before the
    // client is deinstalled.
    uint8_t close[5] = {BRLINK_CLOSE_LINK, 0, 0, 0, 0};
    Put16(close + 1, g_client);
    BRLINK_CloseLink(close, 5, nullptr, nullptr);
    Say("UNLINKED");
    BRLINK_DeInstallClient(g_client);
    return 0;
}
