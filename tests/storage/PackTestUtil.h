// Helpers of the data block and codec tests: blocks built from given bytes,
// a reader that collects every sample of a block, and a log catcher.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "storage/Blk.h"
#include "storage/Pack.h"
#include "storage/PackLog.h"

namespace kelda::testing {

inline uint64_t I(int64_t v) {
    return static_cast<uint64_t>(v);
}
inline uint64_t D(double v) {
    return std::bit_cast<uint64_t>(v);
}
inline int64_t AsI(uint64_t v) {
    return static_cast<int64_t>(v);
}
inline double AsD(uint64_t v) {
    return std::bit_cast<double>(v);
}

// A block of the version with the given data area; the header carries the
// value type, begin and end time, period (versions 0/1) and used length.
inline DataBlk MakeBlock(uint32_t version, int code, uint32_t begin,
                         const std::vector<uint8_t>& data, int32_t period = 1, uint32_t end = 0) {
    DataBlk b;
    b.InitBlock(version, "VAR", code, begin, 0, period, 0);
    if (!data.empty()) std::memcpy(b.Data(), data.data(), data.size());
    b.SetUsedLength(static_cast<uint32_t>(data.size()));
    b.SetEndTime(end ? end : begin);
    return b;
}

// A variable of the group pack version, value type and period.
inline PackVar VarOf(int version, int code, int32_t period = 1) {
    PackVar v;
    v.type_code = static_cast<int8_t>(code);
    v.period = period;
    v.pack_version = version;
    v.log_name = "G.V.S";
    return v;
}

// The used part of a block's data area.
inline std::vector<uint8_t> Used(const DataBlk& b) {
    return std::vector<uint8_t>(b.Data(), b.Data() + b.UsedLength());
}

struct Sample {
    int status;  // read status of DecodeNext
    uint32_t time;
    uint64_t value;
    uint32_t flags;  // the record's status word
};

// Reads every sample until "after end" or an error (which ends the list).
inline std::vector<Sample> ReadAll(DataBlk& b, const PackVar* var, int limit = 1000) {
    std::vector<Sample> out;
    RDSTAT cur;
    cur.Init(&b, var);
    for (int i = 0; i < limit; ++i) {
        const int st = cur.DecodeNext();
        if (st == kPackAfterEnd) break;
        out.push_back({st, cur.rec.time, cur.rec.value, cur.rec.status});
        if (st < 0) break;
    }
    return out;
}

// Collects the diagnostic lines while it lives.
class LogCatcher {
public:
    LogCatcher() {
        Lines().clear();
        SetPackLogHook(&Catch);
    }
    ~LogCatcher() { SetPackLogHook(nullptr); }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    bool Has(const std::string& part) const {
        for (const auto& l : Lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    static void Catch(uint32_t, const char* line) { Lines().push_back(line); }
};

}  // namespace kelda::testing
