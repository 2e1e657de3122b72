// The records file of kelda-host --read-back: a CSV of every record read,
// name,kind,time,value,status,result.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace host_test {

// Each field is filled from one CSV column; kind stays 0 unless its column is exactly one
// character, and ReadCsv rejects a line whose kind is 0.
struct CsvRecord {
    std::string name;
    char kind = 0;
    uint32_t time = 0;
    double value = 0;
    unsigned status = 0, result = 0;
};

// The records of the file; false when the header or a line is malformed.
inline bool ReadCsv(const std::string& path, std::vector<CsvRecord>* out, std::string* why) {
    // If the file cannot be opened, the first getline fails and the header check below reports
    // "header: " with an empty line.
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line) || line != "name,kind,time,value,status,result") {
        *why = "header: " + line;
        return false;
    }
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f[6];
        // A line with fewer than six commas leaves the later fields empty, which the checks below
        // reject; text after the sixth field is dropped.
        for (std::string& x : f) std::getline(fields, x, ',');
        CsvRecord r;
        char* end = nullptr;
        r.name = f[0];
        r.kind = f[1].size() == 1 ? f[1][0] : 0;
        r.time = static_cast<uint32_t>(std::strtoul(f[2].c_str(), &end, 10));
        // The empty check is needed because strtoul on "" leaves end at the terminator, which
        // would pass. "12x" fails, since end stops at 'x'.
        bool ok = !f[2].empty() && *end == '\0';
        r.value = std::strtod(f[3].c_str(), &end);
        ok = ok && !f[3].empty() && *end == '\0';
        r.status = static_cast<unsigned>(std::strtoul(f[4].c_str(), &end, 10));
        ok = ok && !f[4].empty() && *end == '\0';
        r.result = static_cast<unsigned>(std::strtoul(f[5].c_str(), &end, 10));
        ok = ok && !f[5].empty() && *end == '\0' && r.kind != 0;
        if (!ok) {
            *why = "line: " + line;
            return false;
        }
        // Records are appended to whatever out already holds, and those read before a bad line
        // stay in it.
        out->push_back(r);
    }
    return true;
}

}  // namespace host_test
