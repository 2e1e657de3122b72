// Byte layouts of the records the server exchanges with the link library:
// the 70-byte link record of find and link requests (and its shorter forms
// from older clients), the accept, reject and close messages, the link-state
// messages, and the aggregate-profile blocks of a find answer. The server
// itself comes with its own unit's code.
//
// Thread safety: layouts only.
#pragma once

#include <cstdint>

#include "network/Net.h"

namespace kelda {

#pragma pack(push, 1)

// LINK_TO_SERVER (3) and FIND_SERVER (1) records, and SERVER_PROFILE (2).
struct ConnectMessage {
    uint8_t type;
    uint16_t linkId;       // the client's link id (the server-side id on the server)
    uint16_t linkWord;     // second link word
    uint16_t bufferLength; // size of the link buffers
    uint8_t unused7;
    char computer[16];     // the client's (asking) or server's (answering) station
    char program[16];      // "KELDA"
    char resource[16];     // the group asked for
    uint16_t request;      // request number (the client's group id); 0: dropped
    uint16_t clients;      // client count of a find answer
    uint16_t protocol;     // the client's version word; the server's in an answer
    uint16_t pack;         // pack version
    uint16_t flags;        // kLinkFlag*
    uint16_t unused66;
    uint16_t unused68;     // a find record's profile area starts here
};
static_assert(sizeof(ConnectMessage) == 70);

// Lengths of the shorter records of older clients.
constexpr uint16_t kConnectMessageV5 = 60;   // below version 6: no protocol, pack, flags
constexpr uint16_t kConnectMessageV6 = 64;   // below 6.20: no flags
constexpr uint16_t kConnectMessageFlags = 66;
// Offset of a find record's aggregate-profile area.
constexpr uint16_t kProfileArea = 68;

constexpr uint16_t kLinkFlagWriteGroup = 0x01;
constexpr uint16_t kLinkFlagSlaveGroup = 0x02;
constexpr uint16_t kLinkFlagUtc = 0x20;
constexpr uint16_t kLinkFlag64Bit = 0x80;

// Accept and reject (server to library) and ACCEPT_LINK / REJECT_LINK (library
// to client): 10 bytes.
struct LinkAnswerMessage {
    uint8_t type;
    uint16_t linkId;        // the link id; the client id at the client
    uint16_t serverLinkId;  // ACCEPT_LINK at the client: the server-side link id
    uint16_t bufferLength;  // accept only
    uint8_t unused7;
    uint16_t request;       // the request number of the link record
};
static_assert(sizeof(LinkAnswerMessage) == 10);

// CLOSE_LINK calls and messages, and LINK_STATE messages: 5 bytes.
struct LinkStateMessage {
    uint8_t type;
    uint16_t id;     // link id or client id
    uint16_t state;  // LINK_STATE: not 0 when the link is gone
};
static_assert(sizeof(LinkStateMessage) == 5);

// Aggregate-profile blocks written into a find answer from offset 68.
struct ProfileAggrsHeader {  // kind 1, then u32 identifiers
    uint8_t kind;
    uint8_t overflow;
    uint16_t firstCount;
    uint16_t furtherCount;
};
static_assert(sizeof(ProfileAggrsHeader) == 6);

struct ProfileAllAggrsHeader {  // kind 2, then u32 identifiers
    uint8_t kind;
    uint8_t overflow;
    uint16_t firstCount;
    uint16_t allFurtherCount;
    uint16_t secondCount;
    uint16_t derivableCount;
};
static_assert(sizeof(ProfileAllAggrsHeader) == 10);

#pragma pack(pop)

}  // namespace kelda
