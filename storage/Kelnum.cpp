/*
 * Gives each numeric type code one constant descriptor that converts, adds, compares and rounds
 * values held in a KeldaValue: integer codes keep an integer, floating codes keep a double. The
 * descriptors are built together in KeldaTypeTable and reached through TypeOf, and each caches
 * codes and sizes derived at construction. Integer classes narrow every result through Narrow and
 * round through RoundForStore. Floating classes narrow to float only when producing a 4-byte or
 * wide form. TypedValue pairs a value with its descriptor and converts between integer and
 * floating storage.
 */
#include "storage/Kelnum.h"

#include <cmath>

#include "platform/NumConv.h"

namespace kelda {

using platform::BitsToFloat;
using platform::DisableFloatExceptions;
using platform::FloatBits;

namespace {

// Code of the 4-byte form: codes 1 to 6 keep their own code, the two 8-byte codes fall to
// KT_FLOAT, and anything else gives 0.
uint8_t ShortCodeOf(int code) {
    if (code >= 1 && code <= 6) return static_cast<uint8_t>(code);
    return code == KT_DOUBLE || code == KT_INT64 ? KT_FLOAT : 0;
}

// Same as ShortCodeOf, except that both 8-byte codes map to KT_DOUBLE.
uint8_t LegacyCodeOf(int code) {
    if (code >= 1 && code <= 6) return static_cast<uint8_t>(code);
    return code == KT_DOUBLE || code == KT_INT64 ? KT_DOUBLE : 0;
}

// Code of the 8-byte form: codes 1 to 5 and KT_INT64 widen to KT_INT64, KT_FLOAT and KT_DOUBLE to
// KT_DOUBLE, and others to 0. This result alone decides whether a type is floating.
uint8_t WideCodeOf(int code) {
    if ((code >= 1 && code <= 5) || code == KT_INT64) return KT_INT64;
    return code == KT_FLOAT || code == KT_DOUBLE ? KT_DOUBLE : 0;
}

// Byte width of each code; unassigned codes get 0, which also makes their short size 0.
uint32_t SizeOf(int code) {
    switch (code) {
        case KT_BYTE:
            return 1;
        case KT_INT16:
        case KT_WORD:
            return 2;
        case KT_INT32:
        case KT_DWORD:
        case KT_FLOAT:
            return 4;
        case KT_DOUBLE:
        case KT_INT64:
            return 8;
        default:
            return 0;
    }
}

// Two's-complement wrap-around addition without signed overflow.
int64_t WrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Masks the unsigned form, so negative inputs wrap: -1 with 0xFF gives 255.
int64_t LowBits(int64_t i, uint64_t mask) {
    return static_cast<int64_t>(static_cast<uint64_t>(i) & mask);
}

// Narrows with a DisableFloatExceptions guard alive for the conversion; used wherever a stored
// double becomes float bits or is compared as a float.
float NarrowMasked(double d) {
    DisableFloatExceptions masked;
    return platform::DoubleToFloat(d);
}

// The base (code 0) also serves as "not a value type".
class KeldaTypeClassNone : public KeldaTypeClass {
public:
    // Descriptor of code 0, taking every base-class default.
    KeldaTypeClassNone() : KeldaTypeClass(KT_NONE) {}
};

}  // namespace

// One constant object per code, built on first use (so that other units'
// static initialisers may already look types up) and never changed.
struct KeldaTypeTable {
    KeldaTypeClassNone none;
    KeldaTypeClassB b;
    KeldaTypeClassI i;
    KeldaTypeClassW w;
    KeldaTypeClassL l;
    KeldaTypeClassDW dw;
    KeldaTypeClassFP fp;
    KeldaTypeClassDBL dbl;
    KeldaTypeClassI64 i64;
    // Indexed by code. Indices without a descriptor of their own, such as 7 to 12 and 14, point at
    // the code-0 object, so a lookup never yields null.
    const KeldaTypeClass* entries[16];

    KeldaTypeTable()
        : entries{&none, &b,    &i,    &w,    &l,    &dw,  &fp,   &none,
                  &none, &none, &none, &none, &none, &dbl, &none, &i64} {}

    // The function-local static is initialised once, even under concurrent first calls, and shared
    // afterwards.
    static const KeldaTypeTable& Get() {
        static const KeldaTypeTable table;
        return table;
    }
};

// Every field comes from the code alone: a code of size 8 gets short size 4, and floating_ is set
// exactly when WideCodeOf gives KT_DOUBLE.
KeldaTypeClass::KeldaTypeClass(int code)
    : code_(static_cast<int8_t>(code)),
      short_code_(ShortCodeOf(code)),
      legacy_code_(LegacyCodeOf(code)),
      wide_code_(WideCodeOf(code)),
      size_(SizeOf(code)),
      short_size_(SizeOf(code) < 4 ? SizeOf(code) : 4),
      floating_(WideCodeOf(code) == KT_DOUBLE),
      none_(code == KT_NONE) {}

// Codes below 0 or above 15 are treated as 0, so any int yields a descriptor.
const KeldaTypeClass* KeldaTypeClass::TypeOf(int code) {
    if (code < 0 || code >= 16) code = 0;
    return KeldaTypeTable::Get().entries[code];
}

// --- code 0 -----------------------------------------------------------------

bool KeldaTypeClass::IsFinite(const KeldaValue&) const {
    return true;
}
bool KeldaTypeClass::IsNaN(const KeldaValue&) const {
    return true;
}
void KeldaTypeClass::Normalize(KeldaValue*) const {}
// The base stores inputs in the form they arrive, a double as a double and an integer or short as
// an integer, without narrowing.
void KeldaTypeClass::FromDouble(KeldaValue* out, double x) const {
    out->SetDouble(x);
}
void KeldaTypeClass::FromInt64(KeldaValue* out, int64_t i) const {
    out->SetInt(i);
}
void KeldaTypeClass::FromShort(KeldaValue* out, KeldaShort s) const {
    out->SetInt(static_cast<int32_t>(s));
}
void KeldaTypeClass::FromWide(KeldaValue* out, const KeldaValue& wide) const {
    *out = wide;
}
void KeldaTypeClass::AddDouble(KeldaValue*, double) const {}
void KeldaTypeClass::AddInt(KeldaValue*, int32_t) const {}
// Reading through the base gives 0 and zeroed short and wide forms, whatever bits are stored.
double KeldaTypeClass::ToDouble(const KeldaValue&) const {
    return 0;
}
double KeldaTypeClass::ToNumber(const KeldaValue&) const {
    return 0;
}
void KeldaTypeClass::ToShort(const KeldaValue&, KeldaShort* out) const {
    *out = 0;
}
void KeldaTypeClass::ToWide(const KeldaValue&, KeldaValue* out) const {
    *out = KeldaValue{};
}

// For KT_DOUBLE the short is read as float bits and stored as a double. For KT_INT64 that float
// becomes a 64-bit integer under a DisableFloatExceptions guard. For any other code the 32 bits
// are copied into the low half unchanged.
void KeldaTypeClass::FloatToDouble(KeldaShort in, int wide_code, KeldaValue* out) {
    if (wide_code == KT_DOUBLE) {
        out->SetDouble(BitsToFloat(in));
    } else if (wide_code == KT_INT64) {
        DisableFloatExceptions masked;
        out->SetInt(platform::DoubleToInt64(BitsToFloat(in)));
    } else {
        out->SetLow32(in);
    }
}

// Reverses FloatToDouble: a double narrows through NarrowMasked, and a 64-bit integer is converted
// to float, so integers above 2 to the 24th may lose low bits. Any other code passes the low 32
// bits through.
void KeldaTypeClass::DoubleToFloat(const KeldaValue& in, int wide_code, KeldaShort* out) {
    if (wide_code == KT_DOUBLE) {
        *out = FloatBits(NarrowMasked(in.Double()));
    } else if (wide_code == KT_INT64) {
        *out = FloatBits(static_cast<float>(in.Int()));
    } else {
        *out = in.Low32();
    }
}

// For KT_FLOAT both doubles are narrowed first, so values differing only beyond float precision
// compare equal. Equality is tested as neither less nor greater, which also reports true when
// either side is NaN. Other codes use KeldaValue's equality.
bool KeldaTypeClass::Equal(const KeldaValue& a, const KeldaValue& b, int code) {
    if (code == KT_FLOAT) {
        const float fa = NarrowMasked(a.Double());
        const float fb = NarrowMasked(b.Double());
        return !(fa < fb) && !(fa > fb);
    }
    if (code == KT_DOUBLE) {
        const double da = a.Double();
        const double db = b.Double();
        return !(da < db) && !(da > db);
    }
    return a == b;
}

// --- integer codes ----------------------------------------------------------

bool KeldaTypeClassInt::IsFinite(const KeldaValue&) const {
    return true;
}
bool KeldaTypeClassInt::IsNaN(const KeldaValue&) const {
    return false;
}

// Re-applies the width, so a value whose upper bits were set directly returns to the code's range.
void KeldaTypeClassInt::Normalize(KeldaValue* v) const {
    v->SetInt(Narrow(v->Int()));
}

// Signed codes round half away from zero: 2.5 stores 3 and -2.5 stores -3.
int64_t KeldaTypeClassInt::RoundForStore(double x) const {
    return platform::RoundHalfAwayToInt64(x);
}

// Rounding comes before narrowing, so on the 16-bit signed code 40000.4 rounds to 40000 and then
// wraps to -25536.
void KeldaTypeClassInt::FromDouble(KeldaValue* out, double x) const {
    out->SetInt(Narrow(RoundForStore(x)));
}

void KeldaTypeClassInt::FromInt64(KeldaValue* out, int64_t i) const {
    out->SetInt(Narrow(i));
}

void KeldaTypeClassInt::FromShort(KeldaValue* out, KeldaShort s) const {
    out->SetInt(Narrow(static_cast<int32_t>(s)));
}

void KeldaTypeClassInt::FromWide(KeldaValue* out, const KeldaValue& wide) const {
    out->SetInt(Narrow(wide.Int()));
}

// Always rounds x half away from zero rather than through the code's own RoundForStore, then adds
// with wrap-around and narrows. On the 16-bit signed code, 32767 plus 1 gives -32768.
void KeldaTypeClassInt::AddDouble(KeldaValue* v, double x) const {
    v->SetInt(Narrow(WrapAdd(v->Int(), platform::RoundHalfAwayToInt64(x))));
}

void KeldaTypeClassInt::AddInt(KeldaValue* v, int32_t i) const {
    v->SetInt(Narrow(WrapAdd(v->Int(), i)));
}

double KeldaTypeClassInt::ToDouble(const KeldaValue& v) const {
    return static_cast<double>(v.Int());
}

double KeldaTypeClassInt::ToNumber(const KeldaValue& v) const {
    return ToDouble(v);
}

void KeldaTypeClassInt::ToShort(const KeldaValue& v, KeldaShort* out) const {
    // Extended from the stored width first, so a value whose high bits were
    // never normalised still gives its code's 4-byte form.
    *out = static_cast<uint32_t>(static_cast<uint64_t>(Narrow(v.Int())));
}

void KeldaTypeClassInt::ToWide(const KeldaValue& v, KeldaValue* out) const {
    // The in-memory value already is the integer extended to 64 bits.
    out->SetInt(Narrow(v.Int()));
}

// Unsigned codes take the integer part of x + 0.5 without treating negative
// values apart, then wrap to the width.
int64_t KeldaTypeClassB::RoundForStore(double x) const {
    // For the byte code, 255.6 becomes 256.1, whose integer part 256 wraps to 0 when FromDouble
    // narrows it.
    return platform::DoubleToInt64(x + 0.5);
}
int64_t KeldaTypeClassW::RoundForStore(double x) const {
    return platform::DoubleToInt64(x + 0.5);
}
int64_t KeldaTypeClassDW::RoundForStore(double x) const {
    return platform::DoubleToInt64(x + 0.5);
}

// Each Narrow keeps the code's low bits. Unsigned codes only mask: -1 gives 255 for the byte code
// and 4294967295 for the 32-bit one. Signed codes also sign-extend: 40000 gives -25536 for the
// 16-bit code.
int64_t KeldaTypeClassB::Narrow(int64_t i) const {
    return LowBits(i, 0xFF);
}
int64_t KeldaTypeClassI::Narrow(int64_t i) const {
    return static_cast<int16_t>(static_cast<uint16_t>(LowBits(i, 0xFFFF)));
}
int64_t KeldaTypeClassW::Narrow(int64_t i) const {
    return LowBits(i, 0xFFFF);
}
int64_t KeldaTypeClassL::Narrow(int64_t i) const {
    return static_cast<int32_t>(static_cast<uint32_t>(LowBits(i, 0xFFFFFFFF)));
}
int64_t KeldaTypeClassDW::Narrow(int64_t i) const {
    return LowBits(i, 0xFFFFFFFF);
}

// This code's 4-byte form holds float bits, so reading it rounds that float half away from zero;
// float 2.5 gives 3.
void KeldaTypeClassI64::FromShort(KeldaValue* out, KeldaShort s) const {
    out->SetInt(platform::RoundHalfAwayToInt64(BitsToFloat(s)));
}

// The wide form already is a 64-bit integer, so it is copied without narrowing.
void KeldaTypeClassI64::FromWide(KeldaValue* out, const KeldaValue& wide) const {
    *out = wide;
}

// The 4-byte form stores the value as a float, so integers beyond 2 to the 24th may lose their low
// bits.
void KeldaTypeClassI64::ToShort(const KeldaValue& v, KeldaShort* out) const {
    *out = FloatBits(static_cast<float>(v.Int()));
}

// --- floating codes ---------------------------------------------------------

bool KeldaTypeClassFloat::IsFinite(const KeldaValue& v) const {
    // Tests the exponent field of the stored double: all eleven bits set means infinity or NaN,
    // and both give false.
    return ((platform::DoubleBits(v.Double()) >> 52) & 0x7FF) != 0x7FF;
}
bool KeldaTypeClassFloat::IsNaN(const KeldaValue& v) const {
    return std::isnan(v.Double());
}
void KeldaTypeClassFloat::Normalize(KeldaValue*) const {}
void KeldaTypeClassFloat::FromDouble(KeldaValue* out, double x) const {
    out->SetDouble(x);
}
void KeldaTypeClassFloat::FromInt64(KeldaValue* out, int64_t i) const {
    out->SetDouble(static_cast<double>(i));
}
void KeldaTypeClassFloat::FromShort(KeldaValue* out, KeldaShort s) const {
    // The short holds float bits, and the float widens exactly into the stored double.
    out->SetDouble(BitsToFloat(s));
}
// Sums stay in double precision even for the 4-byte floating code; narrowing to float happens only
// when a short or wide form is produced.
void KeldaTypeClassFloat::AddDouble(KeldaValue* v, double x) const {
    v->SetDouble(v->Double() + x);
}
void KeldaTypeClassFloat::AddInt(KeldaValue* v, int32_t i) const {
    v->SetDouble(v->Double() + static_cast<double>(i));
}
double KeldaTypeClassFloat::ToDouble(const KeldaValue& v) const {
    return v.Double();
}
double KeldaTypeClassFloat::ToNumber(const KeldaValue& v) const {
    return v.Double();
}
void KeldaTypeClassFloat::ToShort(const KeldaValue& v, KeldaShort* out) const {
    *out = FloatBits(NarrowMasked(v.Double()));
}

// The FP wide form keeps float bits in its low 32 bits rather than a double.
void KeldaTypeClassFP::FromWide(KeldaValue* out, const KeldaValue& wide) const {
    out->SetDouble(BitsToFloat(wide.Low32()));
}
// The double is narrowed through NarrowMasked, and its float bits are placed in the low half.
void KeldaTypeClassFP::ToWide(const KeldaValue& v, KeldaValue* out) const {
    out->SetLow32(FloatBits(NarrowMasked(v.Double())));
}

// The DBL wide form is a plain double, so both directions copy it.
void KeldaTypeClassDBL::FromWide(KeldaValue* out, const KeldaValue& wide) const {
    out->SetDouble(wide.Double());
}
void KeldaTypeClassDBL::ToWide(const KeldaValue& v, KeldaValue* out) const {
    out->SetDouble(v.Double());
}

// --- TypedValue -------------------------------------------------------------

namespace {
// One conversion between two codes' in-memory values.
KeldaValue Convert(const KeldaValue& bytes, int from_code, int to_code) {
    // Values change only across the integer/floating divide and are not narrowed to the target
    // width here, so 300 read as the byte code stays 300. Integer to floating converts Int to
    // double. Floating to integer goes through DoubleToInt64 under a DisableFloatExceptions guard.
    const bool from_float = KeldaTypeClass::TypeOf(from_code)->IsFloating();
    const bool to_float = KeldaTypeClass::TypeOf(to_code)->IsFloating();
    if (from_float == to_float) return bytes;
    if (to_float) return KeldaValue::OfDouble(static_cast<double>(bytes.Int()));
    DisableFloatExceptions masked;
    return KeldaValue::OfInt(platform::DoubleToInt64(bytes.Double()));
}
}  // namespace

// A zero on either side takes the other code, so a source with target 0 keeps its own code. With
// both codes 0, the descriptor is the code-0 one and the value is copied unchanged.
TypedValue::TypedValue(const KeldaValue& bytes, int source_code, int target_code) {
    if (source_code == 0) source_code = target_code;
    if (target_code == 0) target_code = source_code;
    type = KeldaTypeClass::TypeOf(target_code);
    value = Convert(bytes, source_code, target_code);
}

// Code 0 means the value's own code, so the stored value is returned unchanged; any other code
// goes through Convert.
KeldaValue TypedValue::ReadAs(int code) const {
    if (code == 0) code = type->Code();
    return Convert(value, type->Code(), code);
}

}  // namespace kelda
