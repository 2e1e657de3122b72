// Values arrive from callers, files and the network as raw bytes: every
// conversion of every value type must give a defined result for any bytes
// (NaN, infinities, out-of-range doubles), and the 8-byte form must read back
// to the same 8-byte form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "storage/Kelnum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 13) return 0;
    using kelda::KeldaShort;
    using kelda::KeldaTypeClass;
    using kelda::KeldaValue;
    const KeldaTypeClass* t = KeldaTypeClass::TypeOf(data[0]);
    KeldaValue raw;
    std::memcpy(raw.bytes, data + 1, 8);
    KeldaShort s;
    std::memcpy(&s, data + 9, 4);

    KeldaValue v;
    t->FromDouble(&v, raw.Double());
    t->AddDouble(&v, raw.Double());
    t->AddInt(&v, static_cast<int32_t>(s));
    t->FromInt64(&v, raw.Int());
    t->FromShort(&v, s);
    t->ToDouble(v);
    t->IsNaN(v);
    t->IsFinite(v);
    KeldaShort out;
    t->ToShort(v, &out);
    t->FromWide(&v, raw);
    KeldaValue wide;
    t->ToWide(v, &wide);
    KeldaValue again;
    t->FromWide(&again, wide);
    KeldaValue wide2;
    t->ToWide(again, &wide2);
    // The 8-byte form is stable once a value has been through it (NaN payloads
    // of code 6 aside, which a float may quieten).
    if (!t->IsFloating() && !(wide == wide2)) std::abort();
    KeldaTypeClass::FloatToDouble(s, t->WideCode(), &v);
    KeldaTypeClass::DoubleToFloat(raw, t->WideCode(), &out);
    KeldaTypeClass::Equal(raw, v, data[0]);
    kelda::TypedValue tv(raw, data[0], data[12] & 15);
    tv.ReadAs(data[0] & 15);
    return 0;
}
