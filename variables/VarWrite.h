// The write state of a variable: what the codecs and the archive files know
// of it, the block writer over its current block buffer, the chain of full
// buffers waiting for the file-write thread, the last sample offered and the
// parameters last recorded in the current block. The operations are VAR's
// write methods (variables/VarWrite.cpp).
//
// Thread safety: everything here changes under the data lock.
#pragma once

#include <cstdint>

#include "storage/ArcFile.h"
#include "storage/DatBuf.h"
#include "storage/Datarec.h"
#include "storage/PackWriter.h"

namespace kelda {

class VAR;

// Marker kinds of a data block.
enum MarkerKind : uint8_t {
    kMarkNewDT = 1,
    kMarkNewDX = 2,
    kMarkRestart = 3,
    kMarkBreak = 4,
    kMarkStart = 5,
    kMarkQuality = 6,
    kMarkBasicQuality = 7,
    kMarkNewPeriod = 8,
};
const char* MarkerName(int kind);

// Results of the write path.
enum : int32_t {
    kWriteNewBlock = 1,
    // The last block in the file belongs to another variable.
    kForeignBlock = 2,
    kErrNoFileAssigned = -115,
    kErrNoTrend = -116,
    kErrNoBuffer = -118,
    kErrWriteRefused = -148,
    kErrNoDbQueue = -201,
    kErrDbMarker = -202,
};

// Makes a write again while it answers kWriteNewBlock: that answer says a new
// block buffer or file was begun and nothing was written. A write begins at
// most a new file and then a new block, so a few tries always end it.
template <class Write>
int32_t WriteRedone(Write write) {
    int32_t r = write();
    for (int tries = 0; r == kWriteNewBlock && tries < 4; ++tries) r = write();
    return r;
}

struct VarWriteState {
    explicit VarWriteState(VAR* var);
    VarWriteState(const VarWriteState&) = delete;
    VarWriteState& operator=(const VarWriteState&) = delete;

    // Brings the codec's and the file's view of the variable up to date.
    void Sync(const VAR& var);

    PackVar pack;
    ArcVar arc;
    PackWriter writer;
    PDATBUF current;
    PDATBUF waitHead, waitTail;
    DataRec lastSample;
    // Parameters as last recorded in the current block.
    int32_t recStep = 0;
    int32_t recPeriod = 0;
    uint64_t recDx = 0;
    uint8_t breakInCall = 0;
    uint8_t inputByte = 0;
    uint8_t forceSignificance = 0;
    uint8_t writeRefused = 0;
    uint8_t recordWritten = 0;
    uint8_t newData = 0;
    uint8_t traceWrite = 0;  // trace switch 2: the "Trace" lines
    uint8_t traceDb = 0;     // trace switch 1: the "DB->Write" line
};

// Write failures of the file-write thread: the first of a kind (status) in
// a file is logged, later ones of that kind and file are counted and told in
// one line once a minute, so that a failing disk cannot flood the log.
// ReportWriteFailures (the file-write thread, every pass) tells the counts
// whose minute is up; with all set, every count at once (the end of a run).
void ReportWriteFailures(bool all = false);

// The pack version of the variable's group: the network part's for a raw
// group, the program-wide one (2 from host version 0x700, else 1) otherwise.
int32_t GroupPackVersion(const VAR& var);

// The block-reading side of a restore: opens a read channel on the
// variable's own archive, reads the last value and closes the channel. The
// read-channel layer installs it; without one a restore finds no value.
class RestoreReader {
public:
    virtual ~RestoreReader() = default;
    // 0 and the value when read; -104 when the archive does not open; any
    // other non-zero when no value could be read.
    virtual int32_t ReadLast(const VAR& var, uint32_t* time, KeldaValue* value,
                             uint32_t* status) = 0;
};
RestoreReader* SetRestoreReader(RestoreReader* reader);

}  // namespace kelda
