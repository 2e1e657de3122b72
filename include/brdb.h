/* The database driver interface, shared by the archive and the driver
 * libraries it loads by name (libdezur.so for SQLite, libvuriz.so for
 * PostgreSQL).
 *
 * A driver library exports, with C linkage:
 *   uint32_t GetBRDBVer(void)            interface version: major << 8 | minor (8.1)
 *   void SetBRDBBremLog(BRDB_LOG)        the control-panel log callback
 *   void SetBRDBFileLog(BRDB_LOG)        the program-log callback
 *   BRDB* GetBRDB(const char* dbName, const char* dbPath, const uint8_t* options14)
 *
 * GetBRDB always answers an object; its openFailed byte tells whether the
 * database could be opened. The objects are used through their virtual
 * operations in slot order; every slot a driver does not override keeps the
 * result of the base class, which is also what the archive's static default
 * objects answer while no driver is loaded. Handles (variable, archive,
 * break) are row ids of the database, never pointers.
 *
 * Thread safety: a driver serialises the calls on one BRDB object; different
 * objects may be used from different threads at once. A BRDB_CHAN belongs to
 * the thread that opened it. The header is C++: the objects are classes
 * whose virtual operations are the slots. */
#ifndef KELDA_INCLUDE_BRDB_H
#define KELDA_INCLUDE_BRDB_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

/* Interface version that the archive requires: major exactly 8, minor >= 1. */
constexpr uint32_t kBrdbVersionMajor = 8;
constexpr uint32_t kBrdbVersionMinor = 1;

/* Driver statuses. */
constexpr int32_t kBrdbOk = 0;
constexpr int32_t kBrdbNotNow = 9;        /* busy: try again */
constexpr int32_t kBrdbNoDriver = -100;   /* the default object's answer */
constexpr int32_t kBrdbError = -300;      /* a database-archive error */
/* Argument of every BulkStore call. */
constexpr uint32_t kBrdbBulkTag = 0x42;

/* Variant type numbers of the numeric values the archive stores. */
enum BrdbVt : uint16_t {
    BRDB_VT_EMPTY = 0,
    BRDB_VT_I2 = 2,
    BRDB_VT_I4 = 3,
    BRDB_VT_R4 = 4,
    BRDB_VT_R8 = 5,
    BRDB_VT_I1 = 16,
    BRDB_VT_UI1 = 17,
    BRDB_VT_UI2 = 18,
    BRDB_VT_UI4 = 19,
    BRDB_VT_I8 = 20,
    BRDB_VT_UI8 = 21,
};

#pragma pack(push, 4)

/* A 16-byte numeric variant in the automation layout: the type number, six
 * reserved bytes and eight value bytes. Only numeric types are used, so a
 * copy is a plain copy. */
struct DbVariant {
    uint16_t vt = BRDB_VT_EMPTY;
    uint16_t reserved[3] = {0, 0, 0};
    uint8_t data[8] = {};

    bool IsFloat() const { return vt == BRDB_VT_R4 || vt == BRDB_VT_R8; }
    bool IsEmpty() const { return vt == BRDB_VT_EMPTY; }
    /* The value as a 64-bit integer (floats truncated towards zero). */
    int64_t AsInt() const {
        switch (vt) {
            case BRDB_VT_I1: return Get<int8_t>();
            case BRDB_VT_UI1: return Get<uint8_t>();
            case BRDB_VT_I2: return Get<int16_t>();
            case BRDB_VT_UI2: return Get<uint16_t>();
            case BRDB_VT_I4: return Get<int32_t>();
            case BRDB_VT_UI4: return Get<uint32_t>();
            case BRDB_VT_I8:
            case BRDB_VT_UI8: return Get<int64_t>();
            case BRDB_VT_R4: return Trunc(Get<float>());
            case BRDB_VT_R8: return Trunc(Get<double>());
            default: return 0;
        }
    }
    double AsDouble() const {
        if (vt == BRDB_VT_R4) return Get<float>();
        if (vt == BRDB_VT_R8) return Get<double>();
        if (vt == BRDB_VT_UI8) return static_cast<double>(Get<uint64_t>());
        return static_cast<double>(AsInt());
    }
    /* Stores an integer in type vt (cut to its width). */
    void SetInt(uint16_t type, int64_t v) {
        Clear(type);
        switch (type) {
            case BRDB_VT_I1: Put(static_cast<int8_t>(v)); break;
            case BRDB_VT_UI1: Put(static_cast<uint8_t>(v)); break;
            case BRDB_VT_I2: Put(static_cast<int16_t>(v)); break;
            case BRDB_VT_UI2: Put(static_cast<uint16_t>(v)); break;
            case BRDB_VT_I4: Put(static_cast<int32_t>(v)); break;
            case BRDB_VT_UI4: Put(static_cast<uint32_t>(v)); break;
            case BRDB_VT_R4: Put(static_cast<float>(v)); break;
            case BRDB_VT_R8: Put(static_cast<double>(v)); break;
            default: Put(v); break;
        }
    }
    void SetDouble(uint16_t type, double v) {
        if (type == BRDB_VT_R4) {
            Clear(type);
            Put(static_cast<float>(v));
        } else if (type == BRDB_VT_R8) {
            Clear(type);
            Put(v);
        } else {
            SetInt(type, Trunc(v));
        }
    }

    template <typename T>
    T Get() const {
        T v;
        std::memcpy(&v, data, sizeof v);
        return v;
    }
    template <typename T>
    void Put(T v) {
        std::memcpy(data, &v, sizeof v);
    }

private:
    void Clear(uint16_t type) {
        vt = type;
        std::memset(data, 0, sizeof data);
    }
    /* NaN and out-of-range values give 0 and the nearest limit. */
    static int64_t Trunc(double d) {
        if (std::isnan(d)) return 0;
        if (d >= 9.2233720368547758e18) return INT64_MAX;
        if (d <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<int64_t>(d);
    }
};

/* One value bound for a database: date-times in days since 1899-12-30. */
struct DBValueRecord {
    double Stamp = 0.0;       /* the sample's time on the variable's grid */
    double ValueStamp = 0.0;  /* the sample's own time, on the time step */
    double WriteStamp = 0.0;  /* the archive clock when the record was made */
    double Period = 0.0;      /* the interval in days */
    DbVariant Value;
    uint16_t Status = 0;        /* with the archive's marks (0x4000 UTC, 0x1000 group mark, ...) */
    uint16_t SourceStatus = 0;  /* as the producer received it */
};

#pragma pack(pop)

static_assert(sizeof(DbVariant) == 16, "the variant is 16 bytes");
static_assert(sizeof(DBValueRecord) == 52, "the value record is 52 bytes");
static_assert(offsetof(DBValueRecord, Value) == 32, "value at 32");
static_assert(offsetof(DBValueRecord, Status) == 48, "status at 48");
static_assert(offsetof(DBValueRecord, SourceStatus) == 50, "source status at 50");

/* Value type codes of the archive and their variant types. */
inline uint16_t BrdbVtOfTypeCode(int code) {
    switch (code) {
        case 1: return BRDB_VT_UI1;
        case 2: return BRDB_VT_I2;
        case 3: return BRDB_VT_UI2;
        case 4: return BRDB_VT_I4;
        case 5: return BRDB_VT_UI4;
        case 6: return BRDB_VT_R4;
        case 13: return BRDB_VT_R8;
        case 15: return BRDB_VT_I8;
        default: return BRDB_VT_EMPTY;
    }
}
inline int BrdbTypeCodeOfVt(uint32_t vt) {
    switch (vt) {
        case BRDB_VT_UI1: return 1;
        case BRDB_VT_I2: return 2;
        case BRDB_VT_UI2: return 3;
        case BRDB_VT_I4: return 4;
        case BRDB_VT_UI4: return 5;
        case BRDB_VT_R4: return 6;
        case BRDB_VT_R8: return 13;
        case BRDB_VT_I8: return 15;
        default: return 0;
    }
}

/* Date-time of an archive second (seconds since 1980-01-01); 0 stays 0.0. */
inline double BrdbDateTime(int64_t t) {
    return t == 0 ? 0.0 : static_cast<double>(t) / 86400.0 + 29221.0;
}
/* Archive second of a date-time, to the nearest second. */
inline int64_t BrdbArchiveSecond(double dt) {
    if (dt == 0.0 || std::isnan(dt)) return 0;
    return std::llround((dt - 29221.0) * 86400.0);
}

/* The archive parameters handed to SetArc. */
struct BRDB_ARC_PARS {
    uint32_t kind = 0;        /* 'B' or 'P' */
    uint32_t interval = 0;    /* seconds */
    uint32_t step = 0;        /* time-stamp step in seconds (the count) */
    uint32_t typeCode = 0;    /* the archive's value type code */
    uint32_t convention = 0;  /* 0 none, 4 local, 8 UTC, 12 original */
    int32_t keepLoDays = 0;
    int32_t keepHiDays = 0;
    const char* parameters = ""; /* the archiving parameter text */
};

/* One archive a database offers to copy from (slot 39). */
struct BRDB_SYNC_ARC {
    uint32_t handle = 0;   /* the archive's handle in the offering database */
    char name[256] = {};   /* the variable's name */
    uint32_t vt = 0;       /* the variable's variant type */
    BRDB_ARC_PARS pars;    /* its archive parameters; parameters is null */
    char parameters[256] = {};
};

/* Log callback: level, then a format that is always "%s" and the text. */
typedef void (*BRDB_LOG)(uint16_t level, const char* format, const char* text);

class BRDB_CHAN;

/* Common base: the two bytes every receiver tests before use. */
class BRDB_UTIL {
public:
    virtual ~BRDB_UTIL() = default;                         /* 0 */
    virtual void Release() {                                /* 1 */
        if (!isStatic) delete this;
    }
    uint8_t isStatic = 0;
    uint8_t openFailed = 0;
};

#define BRDB_RESERVED(n, r) \
    virtual int32_t Reserved##n() { return r; }

/* A database. The base class gives the default results. */
class BRDB : public BRDB_UTIL {
public:
    virtual BRDB_CHAN* OpenChan(uint32_t arcHandle, uint32_t mode);  /* 2 */
    BRDB_RESERVED(3, 0)
    BRDB_RESERVED(4, 0)
    /* 5: the variant type of a variable (definition handle, type code). */
    virtual int32_t VarType(uint32_t, uint8_t) { return 0; }
    BRDB_RESERVED(6, 0)
    BRDB_RESERVED(7, 0)
    BRDB_RESERVED(8, 0)
    BRDB_RESERVED(9, 0)
    BRDB_RESERVED(10, 0)
    /* 11: the archive of a variable; its handle, 0 on failure. */
    virtual uint32_t SetArc(uint32_t, const BRDB_ARC_PARS*) { return 0; }
    BRDB_RESERVED(12, 0)
    BRDB_RESERVED(13, 0)
    BRDB_RESERVED(14, 0)
    BRDB_RESERVED(15, 0)
    BRDB_RESERVED(16, -100)
    BRDB_RESERVED(17, -100)
    BRDB_RESERVED(18, -100)
    BRDB_RESERVED(19, -100)
    /* 20: stores one record: 0 stored, 9 not now, else an error. */
    virtual int32_t StoreRecord(uint32_t, const DBValueRecord*) { return -100; }
    BRDB_RESERVED(21, -100)
    /* 22: stores count records in one go; (null, null, 0, 0x42) probes. */
    virtual int32_t BulkStore(const uint32_t*, const DBValueRecord*, int32_t, uint32_t) {
        return -100;
    }
    BRDB_RESERVED(23, -100)
    /* 24: removes the archive's records older than a date-time. */
    virtual int32_t RemoveOlder(uint32_t, double) { return -100; }
    BRDB_RESERVED(25, -100)
    BRDB_RESERVED(26, -100)
    /* 27: removes the archive's breaks older than a date-time. */
    virtual int32_t RemoveOlderBreaks(uint32_t, double) { return -100; }
    BRDB_RESERVED(28, -100)
    BRDB_RESERVED(29, -100)
    BRDB_RESERVED(30, -100)
    virtual int32_t SynchronizeFrom(BRDB*, uint32_t) { return -100; }  /* 31 */
    BRDB_RESERVED(32, -100)
    BRDB_RESERVED(33, -100)
    virtual int32_t PeriodicStep2() { return -100; }  /* 34 */
    virtual int32_t PeriodicStep1() { return -100; }  /* 35 */
    virtual void CancelSynchronize() {}               /* 36 */
    virtual int32_t SynchroRemaining() { return 0; }  /* 37 */
    virtual int32_t SynchroCopied() { return 0; }     /* 38 */
    /* 39: at most max archives with handles above `after`, by handle; their
     * count, or an error. -100: the database offers nothing to copy. */
    virtual int32_t ListArchives(uint32_t, BRDB_SYNC_ARC*, int32_t) { return -100; }
    /* 40: the row count of an archive into *count; 0 or an error. */
    virtual int32_t CountRows(uint32_t, int64_t*) { return -100; }
    /* 41: at most max records of an archive with archive seconds from `from`
     * on, ascending; their count, or an error. */
    virtual int32_t ReadRows(uint32_t, int64_t, DBValueRecord*, int32_t) { return -100; }
    BRDB_RESERVED(42, -100)
    BRDB_RESERVED(43, -100)
    BRDB_RESERVED(44, -100)
    /* 45: defines a variable (name, template value, 1); its handle, 0 on failure. */
    virtual uint32_t SetVar(const char*, const DbVariant*, uint32_t) { return 0; }
    BRDB_RESERVED(46, 0)
    BRDB_RESERVED(47, 0)
    BRDB_RESERVED(48, 0)
    BRDB_RESERVED(49, -100)
    BRDB_RESERVED(50, -100)
};

/* A read channel on one archive. */
class BRDB_CHAN : public BRDB_UTIL {
public:
    BRDB_RESERVED(2, 0)
    virtual int32_t SetFirstBreakTime(double) { return -100; }     /* 3 */
    virtual int32_t FirstBreakTimeUp(double) { return -100; }      /* 4 */
    virtual int32_t SetRefillHorizon(double) { return -100; }      /* 5 */
    virtual int32_t GetFirstBreakTime(double*) { return -100; }    /* 6 */
    BRDB_RESERVED(7, -100)
    BRDB_RESERVED(8, -100)
    BRDB_RESERVED(9, -100)
    BRDB_RESERVED(10, -100)
    BRDB_RESERVED(11, -100)
    virtual int32_t SeekLast() { return -100; }                    /* 12 */
    virtual int32_t SeekTime(double) { return -100; }              /* 13 */
    virtual int32_t ReadRecord(DBValueRecord*) { return -100; }    /* 14 */
    virtual int32_t ReadNext(DBValueRecord*) { return -100; }      /* 15 */
    virtual int32_t ReadPrevious(DBValueRecord*) { return -100; }  /* 16 */
    BRDB_RESERVED(17, -100)
    BRDB_RESERVED(18, -100)
    BRDB_RESERVED(19, -100)
    BRDB_RESERVED(20, 0)
    virtual void Reserved21() {}
    virtual void Reserved22() {}
    BRDB_RESERVED(23, -100)
    BRDB_RESERVED(24, -100)
    BRDB_RESERVED(25, -100)
    virtual int32_t BreakFilled(int32_t) { return -100; }          /* 26 */
    virtual int32_t GetBreakId() { return -1; }                    /* 27 */
    BRDB_RESERVED(28, -1)
    virtual int32_t OpenBreaks(double) { return -100; }            /* 29 */
    virtual int32_t FirstBreak(double*, double*) { return -100; }  /* 30 */
    BRDB_RESERVED(31, -100)
    virtual int32_t NextBreak(double*, double*) { return -100; }   /* 32 */
    BRDB_RESERVED(33, -100)
    BRDB_RESERVED(34, -100)
    virtual int32_t ReadInterpolated(double, uint16_t) { return -100; }  /* 35 */
};

#undef BRDB_RESERVED

/* The default channel of the base BRDB: one static object per module. */
inline BRDB_CHAN* BRDB::OpenChan(uint32_t, uint32_t) {
    static BRDB_CHAN* chan = [] {
        BRDB_CHAN* c = new BRDB_CHAN;
        c->isStatic = 1;
        c->openFailed = 1;
        return c;
    }();
    return chan;
}

/* The exports as the archive calls them. */
typedef uint32_t (*BRDB_GETVER)(void);
typedef void (*BRDB_SETLOG)(BRDB_LOG);
typedef BRDB* (*BRDB_GET)(const char* dbName, const char* dbPath, const uint8_t* options);

#endif /* KELDA_INCLUDE_BRDB_H */
