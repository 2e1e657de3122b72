// Byte layouts of the extended ("QX_") questions and answers: byte 0 the
// code, byte 1 the tag length carried, the command's fields, then the tag
// (at the question or answer header size); the UTF-8 name of the W-forms
// follows the tag. The command bodies come with the server and the client.
//
// Thread safety: layouts only.
#pragma once

#include <cstdint>

#include "network/Net.h"

namespace kelda {

#pragma pack(push, 1)

struct QxVarInfoQuestion {  // 17, then the variable tag
    uint8_t code;
    uint8_t tagLength;
    char name[16];
    char kind;
};
static_assert(sizeof(QxVarInfoQuestion) == 19);

struct QxVarInfoAnswer {  // 17, then the tag echoed
    uint8_t code;
    uint8_t tagLength;
    int16_t status;
    uint8_t info[36];  // zero on an error
};
static_assert(sizeof(QxVarInfoAnswer) == 40);

struct QxWVarInfoQuestion {  // 51, then the tag and the UTF-8 name
    uint8_t code;
    uint8_t tagLength;
    char kind;
};
static_assert(sizeof(QxWVarInfoQuestion) == 3);

struct QxWVarInfoAnswer {  // 51, then the tag
    uint8_t code;
    uint8_t tagLength;
    int16_t status;
    uint8_t info[26];
};
static_assert(sizeof(QxWVarInfoAnswer) == 30);

struct QxOpenQuestion {  // 18, then the channel tag
    uint8_t code;
    uint8_t tagLength;
    char name[16];
    char kind;
};
static_assert(sizeof(QxOpenQuestion) == 19);

struct QxQOpenQuestion {  // 21, then the channel tag
    uint8_t code;
    uint8_t tagLength;
    char name[16];
    char kind;
    float quality1;
    float quality2;
};
static_assert(sizeof(QxQOpenQuestion) == 27);

struct QxWOpenQuestion {  // 53, then the channel tag and the UTF-8 name
    uint8_t code;
    uint8_t tagLength;
    char kind;
    float quality1;
    float quality2;
};
static_assert(sizeof(QxWOpenQuestion) == 11);

struct QxOpenAnswer {  // 18, 21, 53, then the tag
    uint8_t code;
    uint8_t tagLength;
    int16_t status;
    uint32_t srvChan;  // the server channel's id (ChanTagId), 0 on an error
};
static_assert(sizeof(QxOpenAnswer) == 8);

struct QxChanQuestion {  // 20 QX_CLOSE and 34 QX_UPDSTOP, then the tag
    uint8_t code;
    uint8_t tagLength;
    uint32_t srvChan;
};
static_assert(sizeof(QxChanQuestion) == 6);

struct QxStatusAnswer {  // 20, 24, 34, then the tag
    uint8_t code;
    uint8_t tagLength;
    int16_t status;
};
static_assert(sizeof(QxStatusAnswer) == 4);

struct QxSeekQuestion {  // 24, then the tag
    uint8_t code;
    uint8_t tagLength;
    uint32_t srvChan;
    uint32_t time;
    int8_t mode;
};
static_assert(sizeof(QxSeekQuestion) == 11);

struct QxReadQuestion {  // 36, 68, 100, 52, then the tag
    uint8_t code;
    uint8_t tagLength;
    uint32_t srvChan;
    uint32_t begin;  // 0: from the channel's position
    uint32_t end;    // 0: no end
    int16_t maxCount;
};
static_assert(sizeof(QxReadQuestion) == 16);

struct QxReadOnQuestion {  // 40 QX_READ, then the tag
    uint8_t code;
    uint8_t tagLength;
    uint32_t srvChan;
    int16_t maxCount;
};
static_assert(sizeof(QxReadOnQuestion) == 8);

struct QxReadAnswer {  // 36, 68, 100, 52, 40, then the tag and the records
    uint8_t code;
    uint8_t tagLength;
    int16_t status;
    int16_t count;
};
static_assert(sizeof(QxReadAnswer) == 6);

struct QxUpdateQuestion {  // 33, 65, 97, 49, then the tag
    uint8_t code;
    uint8_t tagLength;
    uint32_t srvChan;
    int32_t limit;  // 0 or less: none
};
static_assert(sizeof(QxUpdateQuestion) == 10);

struct QxUpdateAnswer {  // 33, 65, 97, 49, then the tag and the records
    uint8_t code;
    uint8_t tagLength;
    int16_t status;
    int32_t index;  // records delivered before this answer
    int16_t count;
};
static_assert(sizeof(QxUpdateAnswer) == 10);

struct QxReadAggrQuestion {  // 84, then the tag
    uint8_t code;
    uint8_t tagLength;
    uint32_t srvChan;
    uint32_t aggregate;
    int64_t begin;
    int64_t interval;
    uint32_t count;
};
static_assert(sizeof(QxReadAggrQuestion) == 30);

struct QxReadAggrAnswer {  // 84, then the tag
    uint8_t code;
    uint8_t tagLength;
    int16_t status;
    uint32_t word;  // 0 on a refused question
};
static_assert(sizeof(QxReadAggrAnswer) == 8);

// Records carried behind a read or update answer's tag.
struct UpdExt {  // 10 bytes, 51 a block
    uint32_t time;
    float value;
    uint16_t result;
};
static_assert(sizeof(UpdExt) == 10);

struct UpdQExt {  // 12 bytes, 42 a block
    uint32_t time;
    float value;
    uint16_t result;
    uint16_t status;  // with the UTC flag 0x4000
};
static_assert(sizeof(UpdQExt) == 12);

struct UpdExt64 {  // 16 bytes, 32 a block
    uint32_t time;
    uint16_t status;  // with the UTC flag 0x4000
    uint16_t result;
    double value;
};
static_assert(sizeof(UpdExt64) == 16);

#pragma pack(pop)

}  // namespace kelda
