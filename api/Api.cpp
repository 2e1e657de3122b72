/*
 * Implements the exported C administration calls: each checks the stop flag and its arguments,
 * widens narrow text to UTF-16 and hands over to a file-local worker that takes the locks and
 * calls into the variable map, the groups and the archive files. The checks here fail with
 * negative codes or null handles, most of them logged with a stack through NullArg. Declarations
 * through __KELDA_SETVAR go into the group and mode last given to SetDeclarationTarget, while
 * KELDA_CHGARC names its group and takes the mode from it. Where both locks are taken explicitly,
 * the file lock comes before the data lock.
 */
#include "api/Api.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/Chan.h"
#include "api/ChanNet.h"
#include "api/Keldaapi.h"
#include "engine/Bkup.h"
#include "include/kelda.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/File.h"
#include "storage/KelEnv.h"
#include "storage/Keldah.h"
#include "storage/Utckelda.h"
#include "variables/Arcvarpars.h"
#include "variables/Cnd.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarInfo.h"
#include "variables/VarMap.h"

namespace kelda {

namespace {

// The target of __KELDA_SETVAR declarations. Both are written under both locks by
// SetDeclarationTarget and read by SetVarWorker; the mode starts as 'W' and the group as null.
GRP* g_declGroup = nullptr;
char g_declMode = 'W';

constexpr int16_t kErrStop = -108;
constexpr int16_t kErrNull = -109;
constexpr int16_t kErrArcType = -119;
constexpr int16_t kErrGroupName = -134;
constexpr int16_t kErrMode = -135;
constexpr int16_t kErrPars = -138;
constexpr int16_t kErrArg = -200;

// Logs the calling function, the line, the argument's name and its pointer value with a stack, and
// returns kErrNull so that callers can return its result directly.
int16_t NullArg(const char* function, uint32_t line, const char16_t* what, const void* p) {
    LogErrorWithStack(u"%hs:%u %s = <%p>?", function, line, what, p);
    return kErrNull;
}

// A handle the caller gave as a variable: null, or an address that does not
// hold a live variable, is refused.
VAR* CheckedVar(KELDA_VARH handle, const char* function, uint32_t line) {
    auto* var = static_cast<VAR*>(handle);
    // On refusal the result is nullptr after logging; callers turn that into kErrNull or into a
    // null handle.
    if (var == nullptr || !VAR::Trusted(var)) {
        NullArg(function, line, u"Variable", handle);
        return nullptr;
    }
    return var;
}

VAR* FindWorker(const std::u16string& name, int16_t kind) {
    DataLock data;
    // Only the low byte of the kind selects the archive kind, so 0x1234 searches with 0x34.
    return FindVarW(name, static_cast<uint8_t>(kind & 0xFF));
}

VAR* NextWorker(KELDA_VARH previous, const std::u16string& name, int16_t kind,
                const char* function) {
    // A non-null previous handle is checked before the data lock is taken; an unusable one ends
    // the walk with nullptr instead of being passed on.
    if (previous != nullptr && CheckedVar(previous, function, __LINE__) == nullptr) return nullptr;
    DataLock data;
    return FindNextVarW(static_cast<VAR*>(previous), name, static_cast<uint8_t>(kind & 0xFF));
}

int16_t VarInfoWorker(KELDA_VARH handle, void* record, int16_t size, uint16_t level,
                      const char* function) {
    if (ApiStopping()) return kErrStop;
    VAR* var = CheckedVar(handle, function, __LINE__);
    if (var == nullptr) return kErrNull;
    if (record == nullptr) return NullArg(function, __LINE__, u"Info", record);
    DataLock data;
    // The size is passed through unchecked, and the level selects the record layout (4 for the
    // narrow call, 8 for the wide and 64-bit calls). The result is GetVarInfo's count narrowed to
    // int16.
    const int16_t filled = static_cast<int16_t>(GetVarInfo(var, record, size, level));
    // Runs after the record is filled and still under the data lock.
    AskNetworkDescription(var);
    return filled;
}

int16_t ArcInfoWorker(KELDA_VARH handle, void* record, int16_t size, bool wide,
                      const char* function) {
    if (ApiStopping()) return kErrStop;
    VAR* var = CheckedVar(handle, function, __LINE__);
    if (var == nullptr) return kErrNull;
    // The archive information record must be exactly 8 bytes; any other size is reported through
    // NullArg as kErrNull, not as kErrArg.
    if (record == nullptr || size != 8) return NullArg(function, __LINE__, u"ArcInfo", record);
    DataLock data;
    return static_cast<int16_t>(wide ? GetArcInfoW(var, record) : GetArcInfo(var, record));
}

template <class T>
T Get(const uint8_t* p, size_t at) {
    // Copying through memcpy reads fields at any byte offset of the packed record without
    // alignment or aliasing requirements.
    T v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

std::u16string FixedText(const uint8_t* p, size_t at) {
    const char* s = reinterpret_cast<const char*>(p + at);
    // The text field is 16 bytes and need not end in a null, so strnlen stops at 16; a name
    // filling all 16 bytes gives 16 characters.
    return platform::Utf8ToUtf16(std::string(s, strnlen(s, 16)));
}

// The 70-byte narrow declaration record.
ArcVarConfig FromNarrow(const uint8_t* p) {
    // Layout: name at 0 to 15, flags at 16, kind at 18, interval at 20, period at 24, count as
    // int16 at 28, number as double at 30, attributes at 38, condition text at 46 to 61, and the
    // two spans at 62 and 66, ending at 70. Bytes 17 and 42 to 45 are not read.
    ArcVarConfig c;
    c.SetName(FixedText(p, 0));
    c.flags = p[16];
    c.SetKind(p[18]);
    c.SetInterval(Get<uint32_t>(p, 20));
    c.SetPeriod(Get<uint32_t>(p, 24));
    // The signed count keeps its 16 bits: -1 becomes 65535.
    c.SetCount(static_cast<uint16_t>(static_cast<int32_t>(Get<int16_t>(p, 28))));
    c.SetNumber(Get<double>(p, 30));
    c.SetAttributes(Get<uint32_t>(p, 38));
    c.SetCondition(FixedText(p, 46));
    c.SetSpanA(Get<uint32_t>(p, 62));
    c.SetSpanB(Get<uint32_t>(p, 66));
    return c;
}

// The 46-byte wide declaration record; its two texts are text handles.
ArcVarConfig FromWide(const uint8_t* p) {
    // Layout: name text handle at 0, flags at 4, kind at 5, interval at 6, period at 10, count as
    // int32 at 14, number at 18, attributes at 26, condition text handle at 34, spans at 38 and
    // 42, ending at 46. Bytes 30 to 33 are not read.
    ArcVarConfig c;
    std::u16string text;
    InfoTextW(Get<uint32_t>(p, 0), &text);
    c.SetName(text);
    c.flags = p[4];
    c.SetKind(p[5]);
    c.SetInterval(Get<uint32_t>(p, 6));
    c.SetPeriod(Get<uint32_t>(p, 10));
    // Only the low 16 bits of the count survive: 70000 becomes 4464.
    c.SetCount(static_cast<uint16_t>(Get<int32_t>(p, 14)));
    c.SetNumber(Get<double>(p, 18));
    c.SetAttributes(Get<uint32_t>(p, 26));
    // The same string is reused for the condition text, so it is emptied first.
    text.clear();
    InfoTextW(Get<uint32_t>(p, 34), &text);
    c.SetCondition(text);
    c.SetSpanA(Get<uint32_t>(p, 38));
    c.SetSpanB(Get<uint32_t>(p, 42));
    return c;
}

int16_t SetVarWorker(const void* record, int16_t size, int16_t wanted, const char* function) {
    if (ApiStopping()) return kErrStop;
    if (record == nullptr) return NullArg(function, __LINE__, u"VarCnf", record);
    // The size must equal the layout that the exported call chose (70 narrow, 46 wide); a mismatch
    // is logged and refused with kErrArg.
    if (size != wanted) {
        LogErrorWithStack(u"%hs:%u Size of VarCnf = %d ?", function,
                          static_cast<uint32_t>(__LINE__), static_cast<int32_t>(size));
        return kErrArg;
    }
    const auto* p = static_cast<const uint8_t*>(record);
    const ArcVarConfig c = wanted == 70 ? FromNarrow(p) : FromWide(p);
    // The outer file lock holds the data lock too; the preparation gives the
    // file lock up around its file reads and needs the data lock no deeper.
    FileLock files;
    VAR* var = nullptr;
    // The variable is declared into the group and mode last set by SetDeclarationTarget; a nonzero
    // creation result is returned as it is, and only a created variable is prepared.
    const int32_t r = VAR::CreateVar(&c, &var, g_declGroup, g_declMode);
    if (r != 0 || var == nullptr) return static_cast<int16_t>(r);
    return static_cast<int16_t>(var->Prepare());
}

std::string ErrTextOf(int32_t code) {
    char text[256];
    // Passing 255 for the 256-byte buffer leaves room for the terminator, so texts longer than 254
    // characters are cut at 254.
    KELDA_ERRTEXT(code, text, 255);
    return text;
}

int16_t ChgArcWorker(const std::u16string& name, const char16_t* parameters,
                     const char16_t* groupName) {
    // Without parameters or a group, the call removes every archive kind of the name instead;
    // RemoveArchives takes its own locks.
    if (parameters == nullptr || groupName == nullptr) return RemoveArchives(name, '?');
    FileLock files;  // with the data lock, as for a declaration
    const std::string nameA = platform::Utf16ToUtf8(name);
    const std::string parsA = platform::Utf16ToUtf8(parameters);
    int32_t r = 0;
    bool changed = false;
    ArcVarPars pars;
    ArcVarConfig c;
    GRP* group = nullptr;
    // Steps: parse the parameter text, check the kind letter, find the group and check that it can
    // store that kind; the first failure sets r, and the later steps are skipped.
    if (!pars.Parse(parameters)) {
        r = kErrPars;
    } else {
        c.ApplyPars(pars);
        c.SetName(name);
        const char16_t kind = pars.KindLetter();
        if (kind != u'B' && kind != u'D' && kind != u'H' && kind != u'M' && kind != u'P' &&
            kind != u'Y') {
            r = kErrArcType;
        } else if ((group = GRP::Find(platform::Utf16ToUtf8(groupName))) == nullptr) {
            r = kErrGroupName;
        } else {
            const bool network = group->Net() != nullptr && group->Net()->access == 'N';
            const bool database = kind == u'B' || kind == u'P';
            // Outside a network group with access 'N', the database kinds B and P need the group's
            // database queue, and the file kinds need its file group; otherwise kErrMode.
            if (!network && ((database && !group->DbQueue()) ||
                             (!database && group->FileGroup() == nullptr))) {
                r = kErrMode;
            }
        }
        if (r == 0) {
            // A non-empty condition is replaced by its converted form before the variable is
            // created or changed.
            if (!c.GetCondition().empty()) c.SetCondition(CND::FromExpression(c.GetCondition()));
            const char mode =
                group->Net() != nullptr && group->Net()->access != 0 ? group->Net()->access : 'W';
            // An existing archive with the same name and kind is changed in place and logged as
            // changed; otherwise a new one is created, prepared and logged as appended.
            if (VAR* old = VarMap::Instance().FindByDef(name, static_cast<uint8_t>(kind))) {
                r = VAR::ChangeVar(old, &c, group, mode);
                changed = true;
            } else {
                VAR* var = nullptr;
                r = VAR::CreateVar(&c, &var, group, mode);
                if (r == 0 && var != nullptr) r = var->Prepare();
            }
        }
    }
    // Negative results are logged with their error text, others with the name and the parameter
    // text.
    if (r < 0) {
        LogMessage(kLevelNote, "%s append/change error: %s", nameA, ErrTextOf(r));
    } else {
        LogMessage(kLevelNote, changed ? "%s,%s changed" : "%s,%s appended", nameA, parsA);
    }
    return static_cast<int16_t>(r);
}

int32_t ProtectWorker(char kind, const std::string& groupName, uint32_t begin, uint32_t end) {
    // Protects every existing archive file of the kind whose period falls between begin and end,
    // after both bounds are converted from the caller's local time into the group's time
    // convention against the same current second.
    FileLock files;
    DataLock data;
    GRP* group = GRP::Find(groupName);
    if (group == nullptr) return kErrGroupName;
    FILEGRP* files_of = group->FileGroup();
    if (files_of == nullptr) return kErrMode;
    const uint8_t conv = group->GetUseTime();
    const uint32_t now = ArchiveSecond();
    uint32_t from = begin;
    uint32_t to = end;
    ConvertTimeConvention(ZoneLocal(), &from, now, conv, kConvLocal, begin);
    ConvertTimeConvention(ZoneLocal(), &to, now, conv, kConvLocal, end);
    uint32_t t = from;
    for (;;) {
        uint32_t b = 0, e = 0;
        // key identifies the file of the period containing t, and b and e are that period's
        // bounds.
        const int32_t key = GetFilePeriod(kind, t, &b, &e);
        {
            // The file calls run without the data lock.
            DosAccess dos;
            PARCFILE file = files_of->GetFile(kind, key);
            if (file) file.Protect();
        }
        // The walk stops when the period end does not move past t, which guards against looping in
        // place, or when it reaches the upper bound.
        if (e <= t || e >= to) break;
        uint32_t nb = 0, ne = 0;
        // When e still lies in the same period, the next lookup starts one second after it; for
        // example, e = 1000 with the same key gives t = 1001.
        t = GetFilePeriod(kind, e, &nb, &ne) == key ? e + 1 : e;
        if (t > to) break;
    }
    return 0;
}

int16_t WriteWorker(KELDA_VARH handle, uint32_t time, uint16_t status, double value, bool wide,
                    const char* function) {
    VAR* var = CheckedVar(handle, function, __LINE__);
    if (var == nullptr) return kErrNull;
    KeldaValue v{};
    if (wide) {
        var->ValueType()->FromDouble(&v, value);
    } else {
        // The narrow call's value goes through float, so both paths store what the caller passed
        // at that caller's precision.
        var->ValueType()->FromDouble(&v, static_cast<double>(static_cast<float>(value)));
    }
    return static_cast<int16_t>(var->WritePoint(time, status, &v));
}

}  // namespace

void SetDeclarationTarget(GRP* group, char mode) {
    // Both locks are held so that no declaration sees the new group with the old mode.
    FileLock files;
    DataLock data;
    g_declGroup = group;
    g_declMode = mode;
}

int16_t RemoveArchives(std::u16string_view name, char kind) {
    FileLock files;
    DataLock data;
    const std::string nameA = platform::Utf16ToUtf8(name);
    std::vector<VAR*> found;
    // Kind '?' gathers the variable of every filled slot of the name's entry; any other kind
    // gathers only the one exact match.
    if (kind == '?') {
        if (const TArcTypes* e = VarMap::Instance().FindVar(name)) {
            for (uint8_t slot = 0; slot < TArcTypes::kSlots; ++slot)
                if (VAR* v = e->Get(slot)) found.push_back(v);
        }
    } else if (VAR* v = VarMap::Instance().FindByDef(name, static_cast<uint8_t>(kind))) {
        found.push_back(v);
    }
    if (found.empty()) {
        LogMessage(kLevelNote, "No archives to remove for %s", nameA);
        return -104;
    }
    // Archives are only marked as removed, one log line each with its kind letter.
    for (VAR* v : found) {
        LogMessage(kLevelNote, "%s,%hc removed", nameA, v->Kind());
        v->SetRemoved(true);
    }
    return 0;
}

}  // namespace kelda

using namespace kelda;

extern "C" {

// The lookups return null while the API is stopping or when the name is null; narrow names are
// widened with WideOf before the search.
KELDA_VARH KELDA_VAR(const char* name, int16_t kind) {
    if (ApiStopping()) return nullptr;
    if (name == nullptr) {
        NullArg("_KELDA_var", __LINE__, u"Variable name", name);
        return nullptr;
    }
    return FindWorker(WideOf(name), kind);
}

KELDA_VARH KELDA_VARW(const KELDA_WCHAR* name, int16_t kind) {
    if (ApiStopping()) return nullptr;
    if (name == nullptr) {
        NullArg("_KELDA_varW", __LINE__, u"Variable name", name);
        return nullptr;
    }
    return FindWorker(name, kind);
}

KELDA_VARH KELDA_VAR_NEXT(KELDA_VARH previous, const char* name, int16_t kind) {
    if (ApiStopping()) return nullptr;
    if (name == nullptr) {
        NullArg("_KELDA_var_next", __LINE__, u"Variable name", name);
        return nullptr;
    }
    // The function name is passed along so that a refused previous handle is logged under the
    // exported call.
    return NextWorker(previous, WideOf(name), kind, "_KELDA_var_next");
}

KELDA_VARH KELDA_VARNEXTW(KELDA_VARH previous, const KELDA_WCHAR* name, int16_t kind) {
    if (ApiStopping()) return nullptr;
    if (name == nullptr) {
        NullArg("_KELDA_varnextW", __LINE__, u"Variable name", name);
        return nullptr;
    }
    return NextWorker(previous, name, kind, "_KELDA_varnextW");
}

int16_t __KELDA_VAR_INFO(KELDA_VARH var, void* record, int16_t size) {
    // The narrow record uses level 4; the wide and 64-bit calls both use level 8.
    return VarInfoWorker(var, record, size, 4, "__KELDA_var_info");
}

int16_t __KELDA_VARINFOW(KELDA_VARH var, void* record, int16_t size) {
    return VarInfoWorker(var, record, size, 8, "__KELDA_varinfoW");
}

int16_t __KELDA_VARINFO64(KELDA_VARH var, void* record, int16_t size) {
    return VarInfoWorker(var, record, size, 8, "__KELDA_varinfo64");
}

int16_t __KELDA_ARCINFO(KELDA_VARH var, void* record, int16_t size) {
    return ArcInfoWorker(var, record, size, false, "__KELDA_arcinfo");
}

int16_t __KELDA_ARCINFOW(KELDA_VARH var, void* record, int16_t size) {
    return ArcInfoWorker(var, record, size, true, "__KELDA_arcinfoW");
}

int16_t __KELDA_SETVAR(void* record, int16_t size) {
    // 70 and 46 are the byte sizes of the narrow and wide declaration records.
    return SetVarWorker(record, size, 70, "__KELDA_setvar");
}

int16_t __KELDA_SETVARW(void* record, int16_t size) {
    return SetVarWorker(record, size, 46, "__KELDA_setvarW");
}

int16_t KELDA_CHGARC(const char* name, const char* parameters, const char* group) {
    if (ApiStopping()) return kErrStop;
    if (name == nullptr) return NullArg("_KELDA_chgarc", __LINE__, u"Variable name", name);
    // A null parameter text or group stays null in the worker call, which turns the call into a
    // removal; the widened strings outlive that call.
    const std::u16string pars = parameters != nullptr ? WideOf(parameters) : std::u16string();
    const std::u16string grp = group != nullptr ? WideOf(group) : std::u16string();
    return ChgArcWorker(WideOf(name), parameters != nullptr ? pars.c_str() : nullptr,
                        group != nullptr ? grp.c_str() : nullptr);
}

int16_t KELDA_CHGARCW(const KELDA_WCHAR* name, const KELDA_WCHAR* parameters,
                      const KELDA_WCHAR* group) {
    if (ApiStopping()) return kErrStop;
    if (name == nullptr) return NullArg("_KELDA_chgarcW", __LINE__, u"Variable name", name);
    return ChgArcWorker(name, parameters, group);
}

int32_t KELDA_PROTECT(char kind, const char* group, uint32_t begin, uint32_t end) {
    if (ApiStopping()) return kErrStop;
    // The kind letter is taken in either case, and only D, M and Y are accepted; this check comes
    // before the group null check.
    const char k = static_cast<char>(std::toupper(static_cast<unsigned char>(kind)));
    if (k != 'D' && k != 'M' && k != 'Y') return kErrArcType;
    if (group == nullptr) return NullArg("_KELDA_protect", __LINE__, u"Group name", group);
    return ProtectWorker(k, group, begin, end);
}

int32_t KELDA_PROTECTW(char kind, const KELDA_WCHAR* group, uint32_t begin, uint32_t end) {
    if (ApiStopping()) return kErrStop;
    const char k = static_cast<char>(std::toupper(static_cast<unsigned char>(kind)));
    if (k != 'D' && k != 'M' && k != 'Y') return kErrArcType;
    if (group == nullptr) return NullArg("_KELDA_protectW", __LINE__, u"Group name", group);
    return ProtectWorker(k, platform::Utf16ToUtf8(group), begin, end);
}

int16_t KELDA_WRITE(KELDA_VARH var, uint32_t time, uint16_t status, float value) {
    return WriteWorker(var, time, status, value, false, "_KELDA_write");
}

int16_t KELDA_WRITE64(KELDA_VARH var, uint32_t time, uint16_t status, double value) {
    return WriteWorker(var, time, status, value, true, "_KELDA_write64");
}

int32_t KELDA_FILL(void) {
    // The database queues come with the database archives; none to fill yet.
    return 0;
}

int16_t KELDA_SYNCHRO(const char* first, const char* second) {
    // Runs every backup or synchronisation definition of the pair at the
    // next disk-management pass.
    const int32_t n = kelda::SynchroBackups(first != nullptr ? first : "",
                                            second != nullptr ? second : "");
    // The count is clamped to the int16 range: 40000 becomes 32767.
    return static_cast<int16_t>(std::min<int32_t>(n, INT16_MAX));
}

int16_t KELDA_SYNCHROW(const KELDA_WCHAR* first, const KELDA_WCHAR* second) {
    // Each wide unit is copied as a char16_t up to the terminator; a null pointer gives an empty
    // text.
    auto narrow = [](const KELDA_WCHAR* w) {
        std::u16string text;
        if (w != nullptr) {
            for (; *w != 0; ++w) text.push_back(static_cast<char16_t>(*w));
        }
        return platform::Utf16ToUtf8(text);
    };
    const std::string a = narrow(first), b = narrow(second);
    return KELDA_SYNCHRO(a.c_str(), b.c_str());
}

int32_t KELDA_ERRTEXT(int32_t code, char* buffer, int32_t size) {
    const char* text = ErrText(code);
    const size_t length = std::strlen(text);
    // A missing buffer or no room: nothing written, the length still told.
    if (buffer == nullptr || size <= 0) return static_cast<int32_t>(length);
    // At most size - 1 characters are copied and a terminator is always written, while the full
    // length is returned: a 30-character text with size 10 writes 9 characters and returns 30.
    const size_t n = std::min(length, static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<int32_t>(length);
}

// The writers for other libraries: the program log (files and control
// panel) and the log files only.
KELDA_LOGFN KELDA_GETBREMLOG(void) { return &PanelCallback; }

// Hands out the address of the log-file writer for other libraries to call.
KELDA_LOGFN KELDA_GETFILELOG(void) { return &LogCallback; }

}  // extern "C"
