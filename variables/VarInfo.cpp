/*
 * Fills and reads the fixed-size information records of a variable and its group, and keeps the
 * process-wide table that maps 32-bit handles to texts. GetVarInfo picks a layout from the byte
 * size the caller passes, fills it through PutKindTimesAttributes and the name and condition
 * helpers, and copies it out. SetVarPars reads a record of 26, 36 or 46 bytes back into the
 * variable. The 46-byte form and ARCINFO carry handles from InfoTextHandle, which InfoTextW and
 * InfoTextA resolve while they live; the table is a function-local static behind its own mutex.
 */
#include "variables/VarInfo.h"

#include <bit>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/Utckelda.h"
#include "variables/Cnddscr.h"
#include "variables/Grp.h"
#include "variables/Var.h"

namespace kelda {

// The records are copied byte for byte from packed structs, so their fields come out little-endian
// only on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "the information records are written in the machine's byte order");

namespace {

// next is where the search for a free handle starts; texts holds every live handle and its text.
struct TextTable {
    std::mutex lock;
    std::map<uint32_t, std::u16string> texts;
    uint32_t next = 1;
};

TextTable& Texts() {
    static TextTable t;
    return t;
}

// 8-bit copy into a 16-byte field: at most 15 bytes, cut on a character
// boundary, NUL at byte 15.
void CopyName16(char* field, std::u16string_view text) {
    const std::string narrow = platform::Utf16ToUtf8(text);
    const std::string_view cut = platform::Utf8Prefix(narrow, 15);
    std::memset(field, 0, 16);
    std::memcpy(field, cut.data(), cut.size());
    field[15] = 0;
}

// strnlen stops at 16 bytes, so a field with no NUL is read as all 16 bytes.
std::u16string FromField16(const char* field) {
    return platform::Utf8ToUtf16(std::string_view(field, strnlen(field, 16)));
}

}  // namespace

uint32_t InfoTextSlot::For(std::u16string_view text) {
    // handle_ is 0 only before the first call, because InfoTextHandle never returns 0. The old
    // handle is released before the new one is made, so a copy of the old handle kept elsewhere
    // now reads as unknown.
    if (handle_ == 0 || text != text_) {
        InfoTextRelease(handle_);
        text_ = text;
        handle_ = InfoTextHandle(text_);
    }
    return handle_;
}

uint32_t InfoTextHandle(std::u16string_view text) {
    TextTable& t = Texts();
    std::lock_guard<std::mutex> guard(t.lock);
    // Example: after handle 0xFFFFFFFF, next wraps to 0; the following call skips 0 and any live
    // handle from 1 upward.
    uint32_t h = t.next;
    // Handles wrap after four thousand million texts; skip 0 and live ones.
    while (h == 0 || t.texts.count(h) != 0) ++h;
    // Equal texts get distinct handles, and each one must be released on its own.
    t.next = h + 1;
    t.texts.emplace(h, std::u16string(text));
    return h;
}

void InfoTextRelease(uint32_t handle) {
    if (handle == 0) return;
    TextTable& t = Texts();
    std::lock_guard<std::mutex> guard(t.lock);
    t.texts.erase(handle);
}

bool InfoTextW(uint32_t handle, std::u16string* out) {
    out->clear();
    // out is already cleared, so an unknown handle returns false with the empty text.
    if (handle == 0) return true;
    TextTable& t = Texts();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.texts.find(handle);
    if (it == t.texts.end()) return false;
    *out = it->second;
    return true;
}

bool InfoTextA(uint32_t handle, std::string* out) {
    std::u16string w;
    const bool ok = InfoTextW(handle, &w);
    *out = platform::Utf16ToUtf8(w);
    return ok;
}

// Codes 0 to 6 pass through, 13 and 15 become 6, and every other code becomes 0.
uint8_t OldReaderType(uint8_t code) {
    if (code <= 6) return code;
    if (code == 13 || code == 15) return 6;
    return 0;
}

namespace {

// The fields every record form has: the kind, the times and the attributes,
// each in the record's width.
template <class R>
void PutKindTimesAttributes(R* r, const VAR* var) {
    // The kind goes through uint8_t first, so even the 16-bit kind field of the 36-byte form gets
    // only its low byte.
    r->kind = static_cast<decltype(r->kind)>(static_cast<uint8_t>(var->Kind()));
    r->period = static_cast<uint32_t>(var->Period());
    r->retention = static_cast<uint32_t>(var->Retention());
    r->step = static_cast<decltype(r->step)>(var->TimeStep());
    r->attributes = static_cast<decltype(r->attributes)>(var->Attributes());
}

}  // namespace

int32_t GetVarInfo(const VAR* var, void* buffer, int32_t size, uint16_t version) {
    if (buffer == nullptr) return 0;
    // A null buffer is left untouched; any other size is zeroed when it is positive, and nothing
    // is filled.
    if (var == nullptr || (size != 26 && size != 36 && size != 46 && size != 70)) {
        if (size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
        return 0;
    }
    const KeldaTypeClass* type = var->ValueType();
    const auto code = static_cast<uint8_t>(type->Code());
    const auto valueSize = static_cast<uint8_t>(type->Size());
    // Callers below version 8 get types through OldReaderType and value sizes capped at 4, so an
    // 8-byte value is reported as 4.
    const bool old = version < 8;
    const CNDDSCR* cond = var->Condition();
    switch (size) {
        case 26: {
            VARINFO26 r{};
            r.type = code;
            PutKindTimesAttributes(&r, var);
            r.dx = var->DX();
            std::memcpy(buffer, &r, sizeof r);
            break;
        }
        case 36: {
            VARINFO36 r{};
            CopyName16(r.name, var->Name());
            r.type = old ? OldReaderType(code) : code;
            r.size = old && valueSize > 4 ? 4 : valueSize;
            PutKindTimesAttributes(&r, var);
            // This form holds dx as a float, converted from the type's own DX through double.
            r.dx = static_cast<float>(type->ToDouble(var->DXInType()));
            std::memcpy(buffer, &r, sizeof r);
            break;
        }
        case 46: {
            // Bytes 30 to 33 are the caller's.
            VARINFO46 r{};
            // The buffer is read into r first, so the caller's bytes go back out unchanged when r
            // is copied over the whole 46 bytes.
            std::memcpy(&r, buffer, sizeof r);
            r.name = var->NameHandle();
            r.type = code;
            PutKindTimesAttributes(&r, var);
            r.dx = var->DX();
            r.condition = var->ConditionHandle();
            r.spanA = cond != nullptr ? cond->SpanA() : 0;
            r.spanB = cond != nullptr ? cond->SpanB() : 0;
            std::memcpy(buffer, &r, sizeof r);
            break;
        }
        case 70: {
            // Bytes 42 to 45 are the caller's.
            VARINFO70 r{};
            std::memcpy(&r, buffer, sizeof r);
            CopyName16(r.name, var->Name());
            r.type = old ? OldReaderType(code) : code;
            r.size = old && valueSize > 4 ? 4 : valueSize;
            PutKindTimesAttributes(&r, var);
            // This form repeats the kind in a second byte.
            r.kind2 = r.kind;
            r.dx = var->DX();
            // The condition text is cut to 15 bytes like the name; with no condition the field is
            // all zeros.
            CopyName16(r.condition, cond != nullptr ? std::u16string_view(cond->Text())
                                                    : std::u16string_view());
            r.spanA = cond != nullptr ? cond->SpanA() : 0;
            r.spanB = cond != nullptr ? cond->SpanB() : 0;
            std::memcpy(buffer, &r, sizeof r);
            break;
        }
        default:
            break;
    }
    return size;
}

namespace {

int32_t FillArcInfo(const VAR* var, void* buffer) {
    if (buffer == nullptr) return 0;
    ARCINFO r{};
    // The buffer is read into r first, so the unused byte keeps the caller's value.
    std::memcpy(&r, buffer, sizeof r);
    const GRP* g = var != nullptr ? var->Group() : nullptr;
    r.name = g != nullptr ? g->NameHandle() : 0;
    // With no variable or group, the name is handle 0 (the empty text), useTime is a space and the
    // other fields are 0.
    r.useTime = g != nullptr ? TimeConventionChar(g->GetUseTime()) : ' ';
    r.access = g != nullptr && g->Net() != nullptr ? g->Net()->access : 0;
    r.quality = g != nullptr ? static_cast<uint8_t>(g->StoreQuality() & 0xFF) : 0;
    std::memcpy(buffer, &r, sizeof r);
    // This is always 8 for a non-null buffer, even when var is null.
    return static_cast<int32_t>(sizeof r);
}

}  // namespace

int32_t GetArcInfo(const VAR* var, void* buffer) {
    return FillArcInfo(var, buffer);
}

// It fills the same record as GetArcInfo; the caller reads the name handle with InfoTextA or
// InfoTextW.
int32_t GetArcInfoW(const VAR* var, void* buffer) {
    return FillArcInfo(var, buffer);
}

int32_t SetVarPars(VAR* var, const void* record, int32_t size) {
    if (var == nullptr || record == nullptr) return 0;
    // Only the 46-byte form goes through ArcVarConfig and the config overload of SetVarPars; the
    // 26- and 36-byte forms set the variable directly and then call CheckPars; a 70-byte record is
    // not accepted.
    switch (size) {
        case 46: {
            VARINFO46 r;
            std::memcpy(&r, record, sizeof r);
            ArcVarConfig cfg;
            std::u16string text;
            // For a released or unknown handle, text is left empty, so the name is set empty.
            InfoTextW(r.name, &text);
            cfg.SetName(text);
            // The type byte is passed on as the config's flags.
            cfg.flags = r.type;
            cfg.SetKind(r.kind);
            cfg.SetInterval(r.period);
            cfg.SetPeriod(r.retention);
            cfg.SetCount(static_cast<uint16_t>(r.step));
            cfg.SetNumber(r.dx);
            cfg.SetAttributes(r.attributes);
            InfoTextW(r.condition, &text);
            cfg.SetCondition(text);
            cfg.SetSpanA(r.spanA);
            cfg.SetSpanB(r.spanB);
            return SetVarPars(var, cfg, 46);
        }
        case 26: {
            VARINFO26 r;
            std::memcpy(&r, record, sizeof r);
            var->SetValueTypeCode(r.type);
            // SetValueType gets the code that SetValueTypeCode just stored, together with the
            // record's kind.
            var->SetValueType(var->TypeCode(), static_cast<char>(r.kind));
            var->SetRetention(static_cast<int32_t>(r.retention));
            var->SetPeriod(static_cast<int32_t>(r.period));
            var->SetTimeStep(static_cast<int32_t>(r.step));
            var->SetDX(r.dx);
            var->SetAttributes(r.attributes);
            var->CheckPars();
            return 26;
        }
        case 36: {
            VARINFO36 r;
            std::memcpy(&r, record, sizeof r);
            var->SetName(FromField16(r.name));
            var->SetValueTypeCode(r.type);
            var->SetValueType(var->TypeCode(), static_cast<char>(r.kind & 0xFF));
            var->SetRetention(static_cast<int32_t>(r.retention));
            var->SetPeriod(static_cast<int32_t>(r.period));
            var->SetTimeStep(static_cast<int16_t>(r.step));
            // The float goes through the value type, as the readers stored it.
            KeldaValue v{};
            var->ValueType()->FromDouble(&v, static_cast<double>(r.dx));
            var->SetDX(var->ValueType()->ToDouble(v));
            var->SetAttributes(r.attributes);
            // The 36-byte form carries no condition, so any condition the variable had is cleared.
            var->SetCondition(u"", 0, 0);
            var->CheckPars();
            return 36;
        }
        default:
            // A record of unknown layout cannot be read safely.
            LogErrorWithStack(u"SetVarPars() size %d != %d", 46, size);
            return 0;
    }
}

}  // namespace kelda
