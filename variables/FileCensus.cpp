/*
 * Decodes what the archive files of one group hold, for inspection. TakeFileCensus builds a
 * private FILEGRP in mode 'R' over the directory, and its parameter setting scans the day, month
 * and year files into its kind maps. It then opens each file, lists its variables in name order
 * and hands each one to ReadVar. ReadVar opens a TREND at the file's period start, walks the
 * variable's chain of data blocks and decodes the samples through RDSTAT, adding blocks, samples,
 * errors and unentered blocks to the CensusVar. The file lock is held for the whole census.
 */
#include "variables/FileCensus.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "common/Hash.h"
#include "platform/CodePage.h"
#include "storage/ArcFile.h"
#include "storage/Blk.h"
#include "storage/KelEnv.h"
#include "storage/Pack.h"
#include "storage/PackValue.h"
#include "storage/Trend.h"
#include "variables/FileGrp.h"

namespace kelda {

namespace {

namespace fs = std::filesystem;

// "D20240301-BOILER.qkf" -> "BOILER".
std::string GroupOfFile(const std::string& file) {
    // Only the first dash counts, so a group name may itself contain dashes. A name without both a
    // dash and a later ".qkf" gives the empty string, which the caller skips.
    const size_t dash = file.find('-');
    const size_t dot = file.rfind(".qkf");
    if (dash == std::string::npos || dot == std::string::npos || dot <= dash) return {};
    return file.substr(dash + 1, dot - dash - 1);
}

// Every sample of one variable in one file, following its data blocks from
// the first.
void ReadVar(FILEGRP* group, const PARCFILE& file, char kind, CensusVar* cv, bool keep) {
    ArcVar var;
    var.name = platform::Utf8ToUtf16(cv->name);
    var.kind = kind;
    var.type_code = cv->type_code;
    const KeldaTypeClass* type = KeldaTypeClass::TypeOf(cv->type_code);
    // An unknown type code falls back to 8 bytes.
    var.value_size = static_cast<uint8_t>(type != nullptr ? type->Size() : 8);
    // Codes 6 and 13 are kept as doubles; every other code is read through the integer form.
    var.floating = cv->type_code == 6 || cv->type_code == 13;
    var.codec_version = group->PackVersion();
    var.group = group;
    PackVar pv;
    pv.type_code = static_cast<int8_t>(cv->type_code);
    pv.pack_version = group->PackVersion();
    pv.name = cv->name;
    pv.name_hash = common::HashNameA(var.name);
    pv.log_name = group->Name() + "." + cv->name;

    // A trend without a file counts one error and leaves the variable with no blocks.
    PTREND t = PTREND::Adopt(new TREND(&var, file.PeriodBegin(), 0, false));
    if (!t->HasFile()) {
        ++cv->errors;
        return;
    }
    uint32_t pos = 0;
    if (t->Seek(file.PeriodBegin(), &pos) < 0) {
        ++cv->errors;
        return;
    }
    DataBlk b;
    // A position of 0 from Seek means this file has no block for the variable: the loop is skipped
    // and zero blocks are reported, with no error.
    if (pos != 0 && t->ReadDataBlock(b, pos) != 512) {
        ++cv->errors;
        return;
    }
    // The trend's walk of the chain ends a loop and ends where the tree
    // ends: a block linked after the newest one is not stored yet.
    while (pos != 0) {
        if (b.CheckVersionEx(pv.name) != 1) {
            ++cv->errors;
            return;
        }
        ++cv->blocks;
        RDSTAT cur;
        cur.Init(&b, &pv);
        // The block's samples in batches; a block holds far fewer than the
        // guard.
        PackSample run[128];
        // A full batch of 128 means more may follow, and a shorter one ends the block. The 4096
        // guard ends the loop after 32 full batches, even if the decoder keeps filling them.
        for (int taken = 0; taken < 4096;) {
            int st = kPackOk;
            const int n = cur.DecodeSamples(run, 128, UINT32_MAX, &st);
            for (int k = 0; k < n; ++k) {
                const PackSample& s = run[k];
                if (s.result != 0) continue;  // a gap
                ++cv->samples;
                if (keep) {
                    const double value = var.floating
                                             ? packval::AsDouble(s.value)
                                             : static_cast<double>(packval::AsInt(s.value));
                    cv->values.push_back({s.time, value, s.status});
                }
            }
            taken += n;
            if (n == 128) continue;
            // The batch stopped at the end of the data or at damage.
            if (st < 0) ++cv->errors;
            break;
        }
        // The link is read before ReadNextBlock overwrites b. When no next position comes back but
        // the block still named one, that block is counted as unentered, not as an error.
        const uint32_t link = b.Next();
        if (t->ReadNextBlock(b, &pos) < 0) {
            ++cv->errors;
            return;
        }
        if (pos == 0 && link != 0) ++cv->unentered;
    }
}

}  // namespace

int32_t TakeFileCensus(const std::string& directory, bool keep_values,
                       std::vector<CensusFile>* out) {
    std::error_code ec;
    std::string group_name;
    // Directory order is unspecified, so with several groups in one directory the first name the
    // iterator yields decides. A directory that cannot be opened ends the loop with ec set.
    for (const auto& e : fs::directory_iterator(directory, ec)) {
        group_name = GroupOfFile(e.path().filename().string());
        if (!group_name.empty()) break;
    }
    if (ec) return -1;
    if (group_name.empty()) return 0;
    return TakeFileCensus(directory, group_name, keep_values, out);
}

int32_t TakeFileCensus(const std::string& directory, const std::string& group_name,
                       bool keep_values, std::vector<CensusFile>* out) {
    std::error_code ec;
    // A group of its own, not registered: the archive's own groups of the
    // same directory are not disturbed.
    std::string dir = directory;
    if (dir.back() != '/') dir += '/';
    // Made directly rather than through Create, so it has no registry entry. Mode 'R' keeps it
    // from holding the folder or renaming files to the case of its own name.
    auto group = std::make_unique<FILEGRP>(2, 'R', group_name, "", dir, nullptr);
    FileLock lock;
    // Turns on day, month and year files but no hourly ones, and scans the directory to fill the
    // kind maps walked below.
    group->SetPars(2, 0, 1, 1, 1);
    int32_t files = 0;
    for (char kind : {'D', 'M', 'Y'}) {
        std::map<int32_t, PARCFILE>* map = group->KindMap(kind);
        if (map == nullptr) continue;
        // The maps are keyed by period, so within each kind the files come oldest first.
        for (auto& [key, f] : *map) {
            CensusFile cf;
            PARCFILE file = f;
            cf.kind = kind;
            cf.begin = file.PeriodBegin();
            cf.name = fs::path(file.Name()).filename().string();
            cf.size = fs::file_size(fs::path(dir) / cf.name, ec);
            if (ec) cf.size = 0;
            // A file that fails to open is still listed, with its size and negative status but no
            // variables.
            cf.open_status = file.Open();
            if (cf.open_status >= 0) {
                std::vector<std::pair<std::string, VarRecord>> vars;
                cf.list_status = file->ListVars(&vars);
                std::sort(vars.begin(), vars.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
                for (const auto& [name, rec] : vars) {
                    CensusVar cv;
                    cv.name = name;
                    cv.type_code = rec.type_code;
                    ReadVar(group.get(), file, kind, &cv, keep_values);
                    cf.vars.push_back(std::move(cv));
                }
                file.Close();
            }
            // Entries are appended and out is never cleared; the return counts only this call's
            // files.
            out->push_back(std::move(cf));
            ++files;
        }
    }
    return files;
}

}  // namespace kelda
