// Fills a group's directory with arbitrary file names (one per input line)
// and runs the scan, the migration of old names and the retention passes over
// it. Every entry the scan makes must be a file name that parses back to its
// own key; nothing may crash or hang.
#include <cstdint>
#include <cstring>
#include <string>

#include "storage/ArcFile.h"
#include "storage/ArcIo.h"
#include "tests/variables/OneDriveOs.h"
#include "variables/FileGrp.h"

namespace {

// 1 MiB free of 1 GiB; the longer a name, the later its file was written.
class QuietOs : public kelda_test::OneDriveOs {
public:
    QuietOs() : OneDriveOs(1 << 20, 1 << 30) {}
    int64_t LastWrite(const std::string& path) override {
        return static_cast<int64_t>(path.size()) * 1000000000000LL;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t now = 0;
    std::memcpy(&now, data, 4);
    std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);

    arcio::MemFileSystem fs;
    arcio::ScopedFileSystem scope(&fs);
    QuietOs os;
    ScopedFileGrpOs os_scope(&os);
    FILEGRP g(2, 'W', "Fz", "", "/fz", nullptr);
    size_t start = 0;
    for (int n = 0; n < 64 && start < text.size(); ++n) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(start, std::min<size_t>(end - start, 80));
        start = end + 1;
        if (name.empty() || name.find('/') != std::string::npos) continue;
        fs.Put("/fz/" + name, {});
    }
    SetArchiveMergeState(2);
    g.SetLimits('D', static_cast<int32_t>(now % 50), static_cast<int32_t>(now % 70));
    g.SetLimits('M', static_cast<int32_t>(now % 400), static_cast<int32_t>(now % 900));
    g.SetPars(2, 1, 1, 1, 1);
    for (char kind : {'D', 'M', 'Y'}) {
        for (auto& [key, f] : *g.KindMap(kind)) {
            if (key <= 0 || ParseArcFileName(f.Name()) != key || f->Kind() != kind) {
                __builtin_trap();
            }
        }
    }
    g.RecoverWorkFiles('*', now);
    g.RetireExpired('*', now);
    g.ScanFiles('*');
    g.AnyFile('D');
    g.FindFileAt('D', now, FILEGRP::kEqual | FILEGRP::kNext | FILEGRP::kPrevious);
    SetArchiveMergeState(0);
    return 0;
}
