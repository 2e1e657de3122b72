// The block writer under arbitrary samples and settings: its fast paths write
// what its general path writes, byte for byte, after every call, through
// Append and AppendChanged or through the record level (Prepare, Record,
// special records), and every finished block is the same.
//
// Input: byte 0 selects the pack version (bit 0: 1, else 2) and the level
// (bit 1: record level), byte 1 the value type, bytes 2-9 the resolution's
// raw bits, bytes 10-11 the period, byte 12 the dead band; then 12 bytes per
// call: the operation, a signed 16-bit time step, the status byte and the
// value's raw bits.
#include <cstdint>
#include <cstring>
#include <vector>

#include "storage/PackLog.h"
#include "storage/PackWriter.h"
#include "tests/storage/PackWriterLevel.h"

namespace {

using namespace kelda;

void Quiet(uint32_t, const char*) {}

// One call of the input: its operation, time, status and value.
struct Call {
    uint8_t op;
    uint16_t status;
    uint64_t value;
};
Call Next(const uint8_t* p, uint32_t* t) {
    *t += static_cast<uint32_t>(static_cast<int16_t>(p[1] | p[2] << 8));
    Call c = {p[0], static_cast<uint16_t>(0x4000 | p[3]), 0};
    std::memcpy(&c.value, p + 4, 8);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (SetPackLogHook(&Quiet), true);
    (void)quiet;
    if (size < 13) return 0;
    static const int8_t kTypes[] = {1, 2, 3, 4, 5, 6, 13, 15};
    PackVar var;
    var.pack_version = (data[0] & 1) ? 1 : 2;
    var.type_code = kTypes[data[1] & 7];
    std::memcpy(&var.resolution, data + 2, 8);
    var.period = static_cast<int16_t>(data[10] | data[11] << 8);
    var.deadband = data[12] * 0.01;
    var.no_rounding = (data[1] & 8) != 0;
    var.name = "FUZZ";
    var.log_name = "FUZZ";
    const bool record_level = (data[0] & 2) != 0;
    uint32_t t = 1000000;
    const uint8_t* p = data + 13;
    const uint8_t* end = data + size;
    if (record_level) {
        PackWriterLevel fast(var), general(var);
        general.UseFastPath(false);
        fast.Start(t);
        general.Start(t);
        for (; end - p >= 12; p += 12) {
            const auto [op, status, v] = Next(p, &t);
            switch (op & 7) {
                case 0:
                    if (fast.Special(4, t, 0) != general.Special(4, t, 0)) __builtin_trap();
                    break;
                case 1:
                    if (fast.Special(2, t, v) != general.Special(2, t, v)) __builtin_trap();
                    break;
                case 2:
                    if (fast.Special(6, t, status) != general.Special(6, t, status))
                        __builtin_trap();
                    break;
                default:
                    if (fast.Sample(t, v, status, (op & 8) != 0) !=
                        general.Sample(t, v, status, (op & 8) != 0))
                        __builtin_trap();
                    break;
            }
            if (fast.Done().size() != general.Done().size() ||
                std::memcmp(fast.Block().block, general.Block().block, kBlkSize) != 0 ||
                !SameWriterCursor(fast.Writer().Cursor(), general.Writer().Cursor()))
                __builtin_trap();
        }
        for (size_t i = 0; i < fast.Done().size(); ++i)
            if (std::memcmp(fast.Done()[i].block, general.Done()[i].block, kBlkSize) != 0)
                __builtin_trap();
        return 0;
    }
    std::vector<DataBlk> fast_blocks, general_blocks;
    PackWriter fast(var, [&](const DataBlk& b) { fast_blocks.push_back(b); });
    PackWriter general(var, [&](const DataBlk& b) { general_blocks.push_back(b); });
    general.UseFastPath(false);
    for (; end - p >= 12; p += 12) {
        const auto [op, status, v] = Next(p, &t);
        int rf = 0, rg = 0;
        switch (op & 7) {
            case 0:
                rf = fast.AppendBreak(t);
                rg = general.AppendBreak(t);
                break;
            case 1:
                // The resolution changes, with its scale record or without.
                var.resolution = v;
                if (op & 8) {
                    rf = fast.ScaleChanged(t);
                    rg = general.ScaleChanged(t);
                }
                break;
            case 2:
                fast.Flush();
                general.Flush();
                break;
            case 3:
            case 4:
                rf = fast.AppendChanged(t, v, status);
                rg = general.AppendChanged(t, v, status);
                break;
            default:
                rf = fast.Append(t, v, status);
                rg = general.Append(t, v, status);
                break;
        }
        if (rf != rg || fast_blocks.size() != general_blocks.size() ||
            std::memcmp(fast.Block().block, general.Block().block, kBlkSize) != 0 ||
            !SameWriterCursor(fast.Cursor(), general.Cursor()))
            __builtin_trap();
    }
    fast.Flush();
    general.Flush();
    if (fast_blocks.size() != general_blocks.size()) __builtin_trap();
    for (size_t i = 0; i < fast_blocks.size(); ++i)
        if (std::memcmp(fast_blocks[i].block, general_blocks[i].block, kBlkSize) != 0)
            __builtin_trap();
    return 0;
}
