// Random text as a conditions file, as a condition expression and as samples:
// the parser must report errors, never crash, and evaluation must stay sound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "variables/Cnd.h"

namespace {

// Bytes to UTF-16 text: pairs of bytes as code units, so that every unit
// (surrogates and NUL included) can appear.
std::u16string Text(const uint8_t* data, size_t size) {
    std::u16string s;
    for (size_t i = 0; i + 1 < size; i += 2) {
        s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return s;
}

// Mostly ASCII text so that keywords and operators are found often.
std::u16string Ascii(const uint8_t* data, size_t size) {
    std::u16string s;
    for (size_t i = 0; i < size; ++i)
        s.push_back(static_cast<char16_t>(data[i] & 0x7F));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelda;
    if (size < 1) return 0;
    const std::u16string text =
        (data[0] & 1) ? Text(data + 1, size - 1) : Ascii(data + 1, size - 1);
    CND::DeclareAll(text);
    const size_t lastLine = text.find_last_of(u'\n');
    const std::u16string expr = lastLine == std::u16string::npos ? text : text.substr(lastLine + 1);
    const std::u16string name = CND::FromExpression(expr);
    CNDEVAL eval(name);
    if (eval.Condition() != nullptr && eval.Condition()->TreeSize() < 100000) {
        const double samples[] = {0.0, 1.0, -1.0, 0.5, 1e300, -3.5e38, 4294967296.0};
        int32_t status = 0;
        for (double x : samples)
            eval.Evaluate(x, status++ % 4);
        (void)eval.GetConditionNameA();
    }
    CND::DeleteAll();
    CNDVAR::DeleteAll();
    return 0;
}
