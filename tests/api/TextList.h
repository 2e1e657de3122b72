// A host list of texts (what the host object's list calls fill) that keeps
// every text it was given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/kelda.h"

namespace kelda_test {

struct TextList {
    KELDA_STRLIST list;
    std::vector<std::u16string> texts;

    static int32_t Append(KELDA_STRLIST* l, const KELDA_WCHAR* text) {
        reinterpret_cast<TextList*>(l)->texts.emplace_back(text);
        return 0;
    }
    TextList() {
        static const KELDA_STRLISTVtbl table = {{}, &TextList::Append};
        list.vtbl = &table;
    }
};

}  // namespace kelda_test
