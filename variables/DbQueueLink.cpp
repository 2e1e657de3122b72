#include "variables/DbQueueLink.h"

namespace kelda {

DbVariant DbVariantOf(int typeCode, const KeldaValue& value) {
    DbVariant v;
    const uint16_t vt = BrdbVtOfTypeCode(typeCode);
    // The in-memory value holds floats as doubles and integers widened to 64 bits.
    if (typeCode == KT_FLOAT || typeCode == KT_DOUBLE)
        v.SetDouble(vt, value.Double());
    else if (vt != BRDB_VT_EMPTY)
        v.SetInt(vt, value.Int());
    return v;
}

KeldaValue KeldaValueOf(int typeCode, const DbVariant& v) {
    KeldaValue out{};
    if (typeCode == KT_FLOAT || typeCode == KT_DOUBLE)
        out.SetDouble(v.AsDouble());
    else
        out.SetInt(v.AsInt());
    return out;
}

}  // namespace kelda
