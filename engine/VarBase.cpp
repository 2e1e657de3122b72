/*
 * Loads the "Tolmek" library, opens its ITolmek interface with a version check and an init string,
 * and reads variable definitions from it one row at a time. The constructor does the loading and
 * reports progress messages 13 and 14; while no interface is open, Step and GetField return
 * status_. ReadVariables steps the cursor and takes the three fields in one NextRow call or field
 * by field, and clears all three outputs on any failure.
 */
#include "engine/VarBase.h"

#include <cstdio>

#include "engine/Ini.h"
#include "platform/CodePage.h"
#include "platform/Library.h"
#include "storage/Deb.h"
#include "texts/Txt.h"

namespace kelda {

namespace {

// The field names in the order of the three outputs; NextRow gets them only on the first row.
const char16_t* const kFieldNames[3] = {u"Name", u"Archive", u"ArchivingParameters"};

// The text form of a field; empty for empty and null fields.
std::u16string VariantText(const TolmekVariant& v) {
    char buffer[64];
    switch (v.kind) {
        case 3:
            std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v.integer));
            return platform::Utf8ToUtf16(buffer);
        case 5:
            std::snprintf(buffer, sizeof buffer, "%.15g", v.real);
            return platform::Utf8ToUtf16(buffer);
        case 8: return v.text != nullptr ? std::u16string(v.text) : std::u16string();
        default: return {};
    }
}

}  // namespace

VarBase::VarBase() {
    TheIni().ProgressPanelMessage(13);
    library_ = platform::LoadLibraryByName("Tolmek");
    if (library_ == nullptr) return;
    iface_ = OpenInterface(library_);
    if (iface_ == nullptr) {
        platform::FreeLibraryHandle(library_);
        library_ = nullptr;
        return;
    }
    TheIni().ProgressPanelMessage(14);
    // Count is optional; count_ keeps its previous value when the interface lacks it.
    if (iface_->cursor->Count != nullptr) iface_->cursor->Count(iface_, &count_);
}

VarBase::~VarBase() {
    if (iface_ != nullptr) iface_->main->Release(iface_);
    if (library_ != nullptr) platform::FreeLibraryHandle(library_);
}

ITolmek* VarBase::OpenInterface(void* library) {
    auto create =
        reinterpret_cast<TOLMEK_CREATE_FN>(platform::GetLibrarySymbol(library, "CreateObject"));
    if (create == nullptr) {
        WriteLog(kLevelError1, "Tolmek - 'CreateObject' function not found inside dll");
        return nullptr;
    }
    ITolmek* t = create("ITolmek");
    if (t == nullptr) {
        WriteLog(kLevelError1, "Tolmek - CreateObject('ITolmek') returned null");
        return nullptr;
    }
    t->main->Version(t, &major_, &minor_, &build_);
    // Only major version 6 is accepted; the interface is released before failing.
    if (major_ != 6) {
        t->main->Release(t);
        WriteLog(kLevelError1, "Tolmek - Version not compatible");
        return nullptr;
    }
    const int32_t r = t->main->SetInitString(t, u"(revj/puhch)");
    // The negative code stays in status_, so later Step and GetField calls return it.
    if (r < 0) {
        status_ = r;
        // ErrorText needs an open interface, so iface_ holds t only for that call and is cleared
        // before t is released.
        iface_ = t;
        const std::string text = ErrorText(r);
        iface_ = nullptr;
        WriteLog(kLevelError1, platform::FormatA("Tolmek - 'setInitString' returned %s", text));
        t->main->Release(t);
        return nullptr;
    }
    return t;
}

int32_t VarBase::Step(bool first) {
    if (iface_ == nullptr) return status_;
    return iface_->cursor->Step(iface_, first ? 1 : 0);
}

int32_t VarBase::GetField(const char16_t* field, TolmekVariant* out) {
    if (iface_ == nullptr) return status_;
    return iface_->cursor->Field(iface_, 0, field, out);
}

std::string VarBase::ErrorText(int32_t result) {
    if (iface_ == nullptr) return {};
    const char* text = nullptr;
    iface_->main->ErrorText(iface_, result, 0x400, &text);
    return text != nullptr ? std::string(text) : std::string();
}

int32_t VarBase::ReadVariables(std::u16string* name, std::u16string* archive,
                               std::u16string* pars, bool first) {
    const int32_t step = Step(first);
    int32_t failed = 0;
    std::u16string out[3];
    if (step == 0) {
        // Example: version 6.1 gives (6 << 8) | 1 = 0x601 and uses NextRow; version 6.0 gives
        // 0x600 and reads each field on its own.
        if (((major_ << 8) | (minor_ & 0xFF)) >= 0x601) {
            const char16_t* const* texts = nullptr;
            const int32_t r = iface_->rows->NextRow(iface_, 0, first ? 3 : 0,
                                                    first ? kFieldNames : nullptr, &texts);
            // A zero result with no texts still counts as a failure, with status_ as its code.
            if (r != 0 || texts == nullptr) {
                failed = r != 0 ? r : status_;
            } else {
                for (int i = 0; i < 3; ++i) out[i] = texts[i] != nullptr ? texts[i] : u"";
            }
        } else {
            // The loop stops at the first field that fails.
            for (int i = 0; i < 3 && failed == 0; ++i) {
                TolmekVariant v{};
                const int32_t r = GetField(kFieldNames[i], &v);
                if (r != 0) {
                    failed = r;
                } else {
                    out[i] = VariantText(v);
                }
            }
        }
        if (failed != 0) {
            LogMessageW(kLevelError, texts::MsgW(18), ErrorText(failed));
        }
    }
    // Past the last row or after any error, all three outputs are empty. Only the step result is
    // returned, so a failed field still returns 0.
    if (step != 0 || failed != 0) {
        out[0].clear();
        out[1].clear();
        out[2].clear();
    }
    *name = out[0];
    *archive = out[1];
    *pars = out[2];
    return step;
}

// False without a host version or an EnumSection function; otherwise true when EnumSection returns
// nonzero. The value and key it fills are not used.
bool VarBase::CallBrcall() {
    if (HostVersion() == 0) return false;
    const BRCALL_SERVICE* host = HostService();
    if (host == nullptr || host->EnumSection == nullptr) return false;
    const std::string section = platform::Utf16ToUtf8(texts::MsgW(10));
    const char* value = nullptr;
    const char* key = nullptr;
    return host->EnumSection(1, &value, &key, section.c_str()) != 0;
}

}  // namespace kelda
