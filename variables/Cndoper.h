// Operators of the condition language: logical, comparison, bitwise,
// bitwise-comparison, arithmetic and range operators. Each is a stateless
// singleton registered under its name ("OR", "AND", ... "IN"); conditions find
// it by name, case-insensitively.
//
// Thread safety: the singletons are immutable, so any thread may evaluate.
// The registry is filled once, on first use, before any lookup answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "variables/Cndval.h"

namespace kelda {

class CNDOPER {
public:
    virtual ~CNDOPER() = default;
    CNDOPER(const CNDOPER&) = delete;
    CNDOPER& operator=(const CNDOPER&) = delete;

    const std::u16string& Name() const { return name_; }

    // Combines args[0..n-1] (each non-null) into a new value. A wrong argument
    // count gives the undefined value of the operator's result kind. Never
    // null, never throws except for allocation failure.
    virtual CndValPtr Evaluate(const CNDVAL* const* args, int32_t n) const = 0;

    // Adds op to the registry. Returns 0, or 1 when another operator of that
    // name is registered (reported as "Double %s operator definition"; the new
    // one is not added). Registering the same object again adds nothing.
    static int Register(CNDOPER* op);

    // First registered operator whose name matches, or null.
    static CNDOPER* Find(std::u16string_view name);

protected:
    explicit CNDOPER(std::u16string_view name) : name_(name) {}

private:
    std::u16string name_;
};

// Case-insensitive equality of names of conditions, operators and condition
// variables.
bool CndNameEquals(std::u16string_view a, std::u16string_view b);

}  // namespace kelda
