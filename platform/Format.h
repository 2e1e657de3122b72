// Typed formatter for the printf dialect that the message texts and log calls
// are written in (the Windows one): %hs, %ls, %S and %s, %ld and %lu as 32-bit,
// %Ld, %I64d and %lld as 64-bit, %c, %p, %f/%e/%g and friends, with flags,
// width and precision. glibc's printf never sees these formats: on Linux %ld
// and %ls mean something else there.
//
// Every argument is packed with its type into a FormatArg, so a format that
// does not fit its arguments gives a visible marker in the text instead of
// undefined behaviour:
//   %!d(string=abc)   conversion and argument do not fit
//   %!d(MISSING)      fewer arguments than conversions
//   %!d(int64=...)    a 64-bit value outside the range of a 32-bit conversion
//   %!y(BADVERB)      unknown conversion (no argument is taken)
//   %!(BADWIDTH)      a * without an integer argument
//   %!(NOVERB)        a lone % at the end of the format
// Extra arguments are ignored, as in C.
//
// Strings: %s, %S, %hs, %ls and %ws accept narrow (UTF-8) and wide (UTF-16)
// strings alike and convert them to the output's width; the width letter only
// documents what the caller passes. A null pointer prints "(null)".
// Characters: %c, %hc, %lc and %C accept char, char16_t, char32_t and integer
// code points. Width and precision of strings count characters (code points),
// never bytes, so "%-15s" lines up Polish and Cyrillic names.
//
// Thread safety: all functions are reentrant. A FormatArg refers to the
// caller's string data and is valid only during the call it was made for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

class FormatArg {
public:
    enum class Kind : uint8_t { Signed, Unsigned, Double, Char, Str8, Str16, Pointer };

    template <class T>
    FormatArg(const T& v) {  // NOLINT(google-explicit-constructor): packs any argument
        using D = std::remove_cv_t<std::decay_t<T>>;
        static_assert(!std::is_same_v<D, wchar_t> && !std::is_same_v<D, const wchar_t*> &&
                          !std::is_same_v<D, wchar_t*>,
                      "wchar_t is not used in this code base: use char16_t");
        if constexpr (std::is_array_v<T> &&
                      std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
            // A fixed char field need not be terminated: never read past it.
            kind_ = Kind::Str8;
            ptr_ = v;
            len_ = strnlen(v, std::extent_v<T>);
        } else if constexpr (std::is_array_v<T> &&
                             std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char16_t>) {
            kind_ = Kind::Str16;
            ptr_ = v;
            len_ = 0;
            while (len_ < std::extent_v<T> && v[len_] != 0)
                ++len_;
        } else if constexpr (std::is_null_pointer_v<D>) {
            kind_ = Kind::Pointer;
            u_ = 0;
        } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, char8_t>) {
            kind_ = Kind::Char;
            bits_ = 8;
            u_ = static_cast<unsigned char>(v);
        } else if constexpr (std::is_same_v<D, char16_t>) {
            kind_ = Kind::Char;
            bits_ = 16;
            u_ = v;
        } else if constexpr (std::is_same_v<D, char32_t>) {
            kind_ = Kind::Char;
            bits_ = 32;
            u_ = v;
        } else if constexpr (std::is_same_v<D, bool>) {
            kind_ = Kind::Signed;
            bits_ = 32;
            i_ = v ? 1 : 0;
        } else if constexpr (std::is_integral_v<D>) {
            bits_ = sizeof(D) * 8;
            if constexpr (std::is_signed_v<D>) {
                kind_ = Kind::Signed;
                i_ = v;
            } else {
                kind_ = Kind::Unsigned;
                u_ = v;
            }
        } else if constexpr (std::is_enum_v<D>) {
            using U = std::underlying_type_t<D>;
            bits_ = sizeof(U) * 8;
            if constexpr (std::is_signed_v<U>) {
                kind_ = Kind::Signed;
                i_ = static_cast<U>(v);
            } else {
                kind_ = Kind::Unsigned;
                u_ = static_cast<U>(v);
            }
        } else if constexpr (std::is_floating_point_v<D>) {
            kind_ = Kind::Double;
            d_ = static_cast<double>(v);
        } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
            kind_ = Kind::Str8;
            ptr_ = v;
            null_ = (v == nullptr);
            len_ = CStringLength(v);
        } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
            kind_ = Kind::Str16;
            ptr_ = v;
            null_ = (v == nullptr);
            len_ = CStringLength(v);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            const std::string_view sv(v);
            kind_ = Kind::Str8;
            ptr_ = sv.data();
            len_ = sv.size();
        } else if constexpr (std::is_convertible_v<const T&, std::u16string_view>) {
            const std::u16string_view sv(v);
            kind_ = Kind::Str16;
            ptr_ = sv.data();
            len_ = sv.size();
        } else if constexpr (std::is_pointer_v<D>) {
            kind_ = Kind::Pointer;
            u_ = reinterpret_cast<uintptr_t>(static_cast<const void*>(v));
        } else {
            static_assert(sizeof(T) == 0, "this type cannot be formatted");
        }
    }

    Kind kind() const { return kind_; }
    // Width in bits of an integer or character argument.
    unsigned bits() const { return bits_; }
    int64_t signed_value() const { return i_; }
    uint64_t unsigned_value() const { return u_; }
    double double_value() const { return d_; }
    bool is_null() const { return null_; }
    std::string_view str8() const { return {static_cast<const char*>(ptr_), len_}; }
    std::u16string_view str16() const { return {static_cast<const char16_t*>(ptr_), len_}; }

private:
    // Lengths of zero-terminated strings; 0 for null.
    static size_t CStringLength(const char* s);
    static size_t CStringLength(const char16_t* s);

    Kind kind_ = Kind::Signed;
    uint8_t bits_ = 0;
    bool null_ = false;
    union {
        int64_t i_;
        uint64_t u_ = 0;
        double d_;
    };
    const void* ptr_ = nullptr;
    size_t len_ = 0;
};

using FormatArgs = std::span<const FormatArg>;

// Formats into UTF-8 text (the narrow form). Never fails.
std::string VFormatA(std::string_view format, FormatArgs args);
// Formats into UTF-16 text (the wide form). Never fails.
std::u16string VFormatW(std::u16string_view format, FormatArgs args);

template <class... A>
std::string FormatA(std::string_view format, const A&... args) {
    const std::array<FormatArg, sizeof...(A)> packed{FormatArg(args)...};
    return VFormatA(format, packed);
}

template <class... A>
std::u16string FormatW(std::u16string_view format, const A&... args) {
    const std::array<FormatArg, sizeof...(A)> packed{FormatArg(args)...};
    return VFormatW(format, packed);
}

// A wide format into narrow text, and the reverse: the formatted text is
// converted once at the end.
std::string VFormatA(std::u16string_view format, FormatArgs args);
std::u16string VFormatW(std::string_view format, FormatArgs args);

template <class... A>
std::string FormatA(std::u16string_view format, const A&... args) {
    const std::array<FormatArg, sizeof...(A)> packed{FormatArg(args)...};
    return VFormatA(format, packed);
}

template <class... A>
std::u16string FormatW(std::string_view format, const A&... args) {
    const std::array<FormatArg, sizeof...(A)> packed{FormatArg(args)...};
    return VFormatW(format, packed);
}

}  // namespace platform
