// Information records of a variable and its group, as callers of the exported
// interface and the network receive them: VARINFO of 26, 36, 46 or 70 bytes
// (the size selects the layout) and the 8-byte ARCINFO. All multi-byte fields
// are little-endian and unaligned.
//
// Where the records carried a pointer (the name and the condition text of the
// 46-byte form, the group name of ARCINFO), this port writes a 32-bit text
// handle instead: InfoTextW / InfoTextA give the text a handle stands for
// while its variable or group lives (handle 0 is the empty text). The sizes
// stay.
//
// Thread safety: the records are filled under the data lock; the text handle
// table has its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelda {

class VAR;
class GRP;

#pragma pack(push, 1)
struct VARINFO26 {
    uint8_t type;
    uint8_t kind;
    uint32_t period;
    uint32_t retention;
    uint32_t step;
    double dx;
    uint32_t attributes;
};
struct VARINFO36 {
    char name[16];
    uint8_t type;
    uint8_t size;
    uint16_t kind;
    uint32_t period;
    uint32_t retention;
    uint16_t step;
    float dx;
    uint16_t attributes;
};
struct VARINFO46 {
    uint32_t name;  // text handle of the name
    uint8_t type;
    uint8_t kind;
    uint32_t period;
    uint32_t retention;
    uint32_t step;
    double dx;
    uint32_t attributes;
    uint32_t unused;
    uint32_t condition;  // text handle of the condition text
    uint32_t spanA;
    uint32_t spanB;
};
struct VARINFO70 {
    char name[16];
    uint8_t type;
    uint8_t size;
    uint8_t kind;
    uint8_t kind2;
    uint32_t period;
    uint32_t retention;
    uint16_t step;
    double dx;
    uint32_t attributes;
    uint32_t unused;
    char condition[16];
    uint32_t spanA;
    uint32_t spanB;
};
struct ARCINFO {
    uint32_t name;  // text handle of the group's name
    char useTime;
    char access;
    uint8_t quality;
    uint8_t unused;
};
#pragma pack(pop)
static_assert(sizeof(VARINFO26) == 26);
static_assert(sizeof(VARINFO36) == 36);
static_assert(sizeof(VARINFO46) == 46);
static_assert(sizeof(VARINFO70) == 70);
static_assert(sizeof(ARCINFO) == 8);

// Type code as readers of interface versions below 8 know them.
uint8_t OldReaderType(uint8_t code);

// Fills the layout of that size and returns the size; any other size clears
// the buffer and returns 0. version: the caller's interface version.
int32_t GetVarInfo(const VAR* var, void* buffer, int32_t size, uint16_t version);
// Fill the 8-byte group record (the handle's text read 8-bit or UTF-16).
int32_t GetArcInfo(const VAR* var, void* buffer);
int32_t GetArcInfoW(const VAR* var, void* buffer);

// ---- text handles ----

// A handle for text (never 0); Release frees it.
uint32_t InfoTextHandle(std::u16string_view text);
void InfoTextRelease(uint32_t handle);
// The text of a live handle; false (empty text) for a released or unknown
// handle. Handle 0 is the empty text.
bool InfoTextW(uint32_t handle, std::u16string* out);
bool InfoTextA(uint32_t handle, std::string* out);

// Owns one text handle for the life of an object.
class InfoTextSlot {
public:
    InfoTextSlot() = default;
    ~InfoTextSlot() { InfoTextRelease(handle_); }
    InfoTextSlot(const InfoTextSlot&) = delete;
    InfoTextSlot& operator=(const InfoTextSlot&) = delete;
    // The handle of text, re-made when the text changed.
    uint32_t For(std::u16string_view text);

private:
    uint32_t handle_ = 0;
    std::u16string text_;
};

}  // namespace kelda
