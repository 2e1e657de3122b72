/*
 * Forwards log records to the host's control panel. The constructor loads BRCALL by name and takes
 * the version word from BREM_LINK and the panel function from the service table. Write converts
 * each line to UTF-8 and passes it with the source and level.
 */
#include "common/Logbrem.h"

#include <string>

#include "hostlibs/brcall/brcall.h"
#include "platform/CodePage.h"
#include "platform/Library.h"

namespace kelda {

BrLogOutputPanel::BrLogOutputPanel(uint32_t mask) : BrLogOutput(mask) {
    library_ = platform::LoadLibraryByName("BRCALL");
    auto link = reinterpret_cast<uint16_t (*)()>(platform::GetLibrarySymbol(library_, "BREM_LINK"));
    auto service = reinterpret_cast<const BRCALL_SERVICE* (*)()>(
        platform::GetLibrarySymbol(library_, "BRCALL_GetService"));
    // A missing symbol leaves the version at 0 or the panel null, and Write then refuses every
    // record.
    if (link) host_version_ = link();
    if (service && service()) panel_ = service()->PanelMessage;
}

BrLogOutputPanel::~BrLogOutputPanel() {
    platform::FreeLibraryHandle(library_);
}

bool BrLogOutputPanel::Write(uint32_t, const Time64&, uint32_t category, uint16_t level,
                             const char* source, std::u16string_view text) {
    if (host_version_ == 0 || !panel_) return false;
    if ((mask_ & category) == 0) return false;
    // The ANSI code page of this port is UTF-8.
    const std::string ansi = platform::Utf16ToUtf8(text);
    return panel_(ansi.c_str(), source ? source : "", level) != 0;
}

}  // namespace kelda
