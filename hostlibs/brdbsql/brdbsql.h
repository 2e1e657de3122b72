// What the two database drivers share: a record as the columns of a
// kelda_record row, and back; the program-log line of a driver; and the
// exports every driver has alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "include/brdb.h"

namespace brdbsql {

// The archive's program-log callback (null until the archive hands it over).
inline std::atomic<BRDB_LOG>& FileLogCallback() {
    static std::atomic<BRDB_LOG> log{nullptr};
    return log;
}

inline void FileLog(uint16_t level, const std::string& text) {
    if (BRDB_LOG log = FileLogCallback().load()) log(level, "%s", text.c_str());
}

struct Row {
    int64_t t = 0;  // the archive second of the record's Stamp: the row's key
    double stamp = 0, valueStamp = 0, writeStamp = 0, period = 0;
    int32_t vt = 0;
    bool isFloat = false;
    int64_t ivalue = 0;  // integer types
    double fvalue = 0;   // float types
    int32_t status = 0, sourceStatus = 0;

    static Row Of(const DBValueRecord& r) {
        Row row;
        row.t = BrdbArchiveSecond(r.Stamp);
        row.stamp = r.Stamp;
        row.valueStamp = r.ValueStamp;
        row.writeStamp = r.WriteStamp;
        row.period = r.Period;
        row.vt = r.Value.vt;
        row.isFloat = r.Value.IsFloat();
        if (row.isFloat)
            row.fvalue = r.Value.AsDouble();
        else
            row.ivalue = r.Value.AsInt();
        row.status = r.Status;
        row.sourceStatus = r.SourceStatus;
        return row;
    }

    DBValueRecord Record() const {
        DBValueRecord r;
        r.Stamp = stamp;
        r.ValueStamp = valueStamp;
        r.WriteStamp = writeStamp;
        r.Period = period;
        const uint16_t type = static_cast<uint16_t>(vt);
        if (type == BRDB_VT_R4 || type == BRDB_VT_R8)
            r.Value.SetDouble(type, fvalue);
        else if (type != BRDB_VT_EMPTY)
            r.Value.SetInt(type, ivalue);
        r.Status = static_cast<uint16_t>(status);
        r.SourceStatus = static_cast<uint16_t>(sourceStatus);
        return r;
    }
};

// A read channel that knows the newest record of its archive, asked of its
// database's Last(archive, record*).
template <class Db>
class LastRecordChan : public BRDB_CHAN {
public:
    LastRecordChan(Db* db, uint32_t arc) : db_(db), arc_(arc) {}
    int32_t SeekLast() override {
        have_ = db_->Last(arc_, &last_);
        return have_ ? 0 : 1;
    }
    int32_t ReadRecord(DBValueRecord* out) override {
        if (!have_) return 1;
        *out = last_;
        return 0;
    }

private:
    Db* db_;
    uint32_t arc_;
    bool have_ = false;
    DBValueRecord last_;
};

}  // namespace brdbsql

// The version and log exports of a driver library (one use per library).
#define BRDBSQL_DRIVER_EXPORTS                                                      \
    extern "C" {                                                                    \
    __attribute__((visibility("default"))) uint32_t GetBRDBVer(void) {              \
        return (kBrdbVersionMajor << 8) | kBrdbVersionMinor;                        \
    }                                                                               \
    __attribute__((visibility("default"))) void SetBRDBBremLog(BRDB_LOG) {}         \
    __attribute__((visibility("default"))) void SetBRDBFileLog(BRDB_LOG log) {      \
        brdbsql::FileLogCallback().store(log);                                      \
    }                                                                               \
    }
