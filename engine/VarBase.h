// The link to the variables database (the companion library "Tolmek"): loads
// the library for one reading, checks the interface version, counts the
// variables and fetches them row by row as three texts (name, archive,
// archiving parameters). Whether the database is configured at all is asked
// of the host's configuration (CallBrcall).
//
// Thread safety: one owner, one thread, for the length of one reading.
#pragma once

#include <cstdint>
#include <string>

#include "hostlibs/tolmek/tolmek.h"

namespace kelda {

class VarBase {
public:
    // The standard failure result, kept until a call stores its own.
    static constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);

    VarBase();
    ~VarBase();
    VarBase(const VarBase&) = delete;
    VarBase& operator=(const VarBase&) = delete;

    bool HasInterface() const { return iface_ != nullptr; }
    int32_t Count() const { return count_; }
    // 0 when a row was read (its texts possibly empty after a failing field).
    int32_t ReadVariables(std::u16string* name, std::u16string* archive, std::u16string* pars,
                          bool first);
    // The host's configuration has the variables database section.
    static bool CallBrcall();

    ITolmek* OpenInterface(void* library);
    int32_t Step(bool first);
    int32_t GetField(const char16_t* field, TolmekVariant* out);
    std::string ErrorText(int32_t result);

private:
    void* library_ = nullptr;
    ITolmek* iface_ = nullptr;
    int32_t count_ = 0;
    int32_t status_ = kFail;
    uint32_t major_ = 0, minor_ = 0, build_ = 0;
};

}  // namespace kelda
