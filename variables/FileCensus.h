// What the archive files of one group directory hold: for every day, month
// and year file, every variable of its directory with the samples of its data
// blocks, decoded through the storage layer (block tree, data blocks, record
// codec) exactly as a reader would. Used by kelda-report and by the tests that
// check what a running archive wrote.
//
// Thread safety: takes the file lock for its reads; the files may be written
// by a running archive meanwhile (a block written later is simply not seen).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelda {

struct CensusSample {
    uint32_t time;    // archive time as stored
    double value;
    uint32_t status;
};

struct CensusVar {
    std::string name;  // UTF-8
    uint8_t type_code = 0;
    uint32_t blocks = 0;
    uint32_t samples = 0;
    int32_t errors = 0;  // blocks that did not read or decode
    // Blocks linked after the newest one the tree names: an append cut off
    // between its link and its record (or under way). Not stored: their
    // samples are not counted, and the next writer of the file takes them
    // back.
    uint32_t unentered = 0;
    std::vector<CensusSample> values;  // when asked for
};

struct CensusFile {
    std::string name;  // file name without the directory
    uint64_t size = 0;
    char kind = 0;
    uint32_t begin = 0;  // first second of the file's period
    int32_t open_status = 0;  // negative: the file did not open
    int32_t list_status = 0;  // negative: its directory is broken
    std::vector<CensusVar> vars;
};

// Reads every archive file of the group in the directory. Values are kept
// when keep_values is set. Returns the number of files.
int32_t TakeFileCensus(const std::string& directory, const std::string& group_name,
                       bool keep_values, std::vector<CensusFile>* out);
// The same with the group's name taken from the first archive file found in
// the directory; -1 when the directory cannot be read.
int32_t TakeFileCensus(const std::string& directory, bool keep_values,
                       std::vector<CensusFile>* out);

}  // namespace kelda
