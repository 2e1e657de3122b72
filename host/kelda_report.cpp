// kelda-report: counts what the archive files of a plant folder hold. Every
// folder under the configuration file's folder that holds archive files is
// read as one group: its files with their sizes, and per variable the data
// blocks and samples, decoded through the storage layer.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "variables/FileCensus.h"

namespace fs = std::filesystem;

// Takes one configuration file or folder and finds every folder beneath it that directly holds
// .qkf files. It then prints one report per folder, in sorted order, from kelda::TakeFileCensus:
// each file with its size and variable count, then per variable name the samples and blocks summed
// over the folder's files. The exit code is 2 for bad usage or no folder, 1 when anything failed
// to read, else 0.
int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) == "--help") {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: kelda-report CONFIG_FILE_OR_FOLDER\n"
                     "Shows the archive files under the folder and the samples they hold.\n");
        // --help alone prints usage to stdout and exits 0; any other argument count prints it to
        // stderr and exits 2.
        return argc == 2 ? 0 : 2;
    }
    std::error_code ec;
    fs::path root = fs::absolute(argv[1], ec);
    // A configuration file stands for the folder that holds it.
    if (fs::is_regular_file(root, ec)) root = root.parent_path();
    if (!fs::is_directory(root, ec)) {
        std::fprintf(stderr, "kelda-report: no folder %s\n", argv[1]);
        return 2;
    }
    std::vector<fs::path> dirs;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A failed step ends the walk; folders already found are still reported.
        if (ec) break;
        if (it->is_regular_file() && it->path().extension() == ".qkf") {
            const fs::path dir = it->path().parent_path();
            // Skips repeats from consecutive files of one folder; the sort and unique below remove
            // the rest.
            if (dirs.empty() || dirs.back() != dir) dirs.push_back(dir);
        }
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    if (dirs.empty()) {
        std::printf("no archive files under %s\n", root.c_str());
        return 0;
    }
    int bad = 0;
    for (const fs::path& dir : dirs) {
        std::vector<kelda::CensusFile> files;
        kelda::TakeFileCensus(dir.string(), false, &files);
        std::printf("%s\n", fs::relative(dir, root, ec).c_str());
        struct Total {
            uint32_t blocks = 0, samples = 0;
            int32_t errors = 0;
        };
        std::map<std::string, Total> totals;
        for (const kelda::CensusFile& f : files) {
            std::printf("  %-30s %10llu bytes, %zu variables%s\n", f.name.c_str(),
                        static_cast<unsigned long long>(f.size), f.vars.size(),
                        f.open_status < 0 ? " (does not open)" : "");
            // Counts a file once even when both opening and listing failed.
            bad += f.open_status < 0 || f.list_status < 0 ? 1 : 0;
            for (const kelda::CensusVar& v : f.vars) {
                // Variables of one name in different files add into one total; the map prints them
                // in name order.
                Total& t = totals[v.name];
                t.blocks += v.blocks;
                t.samples += v.samples;
                t.errors += v.errors;
            }
        }
        for (const auto& [name, t] : totals) {
            std::printf("    %-28s %8u samples in %u blocks%s\n", name.c_str(), t.samples,
                        t.blocks, t.errors != 0 ? " (unreadable blocks)" : "");
            bad += t.errors != 0 ? 1 : 0;
        }
    }
    return bad == 0 ? 0 : 1;
}
