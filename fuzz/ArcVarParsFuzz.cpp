// Random text as an archiving parameter string: parsing must give a validity
// flag and sound fields, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "variables/Arcvarpars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelda;
    std::u16string text;
    if (size > 0 && (data[0] & 1)) {
        for (size_t i = 1; i + 1 < size; i += 2)
            text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    } else {
        for (size_t i = 1; i < size; ++i)
            text.push_back(static_cast<char16_t>(data[i] & 0x7F));
    }
    ArcVarPars pars(text);
    ArcVarConfig cfg;
    cfg.ApplyPars(pars);
    if (pars.valid) {
        // A valid string has a name of 1..15 characters and no negative span.
        if (pars.name.empty() || pars.name.size() > ArcVarPars::kMaxName) __builtin_trap();
        if (pars.interval.span < pars.count.span || pars.count.span < 0) __builtin_trap();
    }
    if (cfg.GetInterval() > 86400) __builtin_trap();
    (void)pars.KindLetter();
    return 0;
}
