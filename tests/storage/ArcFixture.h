// Shared set-up of the archive-file tests: an in-memory file system, a log
// capture and a file group writing into it, plus builders of data blocks and
// helpers that damage exact bytes of a file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Hash.h"
#include "storage/ArcFile.h"
#include "storage/ArcIo.h"
#include "storage/Deb.h"
#include "storage/LogCapture.h"
#include "storage/Xdos.h"
#include "variables/FileGrp.h"

namespace arctest {

// Program-log lines of the diagnostics front end, counted by prefix.
struct LogCapture {
    int Count(const std::string& prefix) const { return cap.CountPrefix(prefix); }
    void Clear() { cap.Clear(); }
    kelda_test::LogCapture cap;
};

// A version-2 data block of a variable beginning at a time; the data area is
// filled with a pattern derived from seed.
inline std::vector<uint8_t> MakeDataBlk(const std::u16string& name, uint32_t begin,
                                        uint32_t seed = 0) {
    std::vector<uint8_t> b(512, 0);
    uint32_t w0 = 0x80000002u, hash = common::HashNameA(name);
    std::memcpy(&b[0], &w0, 4);
    std::memcpy(&b[8], &begin, 4);
    std::memcpy(&b[12], &begin, 4);
    std::memcpy(&b[16], &hash, 4);
    b[34] = 13;
    for (size_t i = 36; i < 512; ++i)
        b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return b;
}

inline uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t w = 0;
    std::memcpy(&w, &bytes[at], 4);
    return w;
}
inline void SetWord(std::vector<uint8_t>& bytes, size_t at, uint32_t w) {
    std::memcpy(&bytes[at], &w, 4);
}

// Sets the host version word for its lifetime (0 before a host is linked).
class ScopedHostVersion {
public:
    explicit ScopedHostVersion(uint16_t version) : saved_(kelda::HostVersion()) {
        kelda::SetHostVersion(version);
    }
    ~ScopedHostVersion() { kelda::SetHostVersion(saved_); }
    ScopedHostVersion(const ScopedHostVersion&) = delete;
    ScopedHostVersion& operator=(const ScopedHostVersion&) = delete;

private:
    uint16_t saved_;
};

inline ArcVar Var(const std::u16string& name, uint8_t type = 13) {
    ArcVar v;
    v.name = name;
    v.kind = 'H';
    v.type_code = type;
    v.value_size = type == 13 ? 8 : type == 6 ? 4 : 2;
    v.floating = type == 6 || type == 13;
    return v;
}

class ArcTest : public ::testing::Test {
public:
    explicit ArcTest(int32_t pack = 2)
        : grp(std::make_unique<FILEGRP>(pack, 'W', "GRP1", "", "/arc", nullptr)) {}

    std::string Path() const { return "/arc/Hxxxxxxxx-GRP1.qkf"; }
    std::vector<uint8_t>& Bytes() { return fs.Bytes(Path()); }
    // A new file object for the group's H file, with the file group's format.
    std::unique_ptr<ARCFILE> NewFile() { return std::make_unique<ARCFILE>(grp.get(), 'H', 0); }

    arcio::MemFileSystem fs;
    arcio::ScopedFileSystem scope{&fs};
    LogCapture log;
    std::unique_ptr<FILEGRP> grp;
};

}  // namespace arctest
