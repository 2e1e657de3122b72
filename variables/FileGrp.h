// File groups: the archive files of one archive group in one directory, by
// period kind ('H' one file for all time, 'D' per day, 'M' per month, 'Y' per
// year), with the group's registry by name.
//
// This holds what the archive files need today: the group's identity, mode,
// pack version and write flags, the registry, the file tables with their
// lookups and the directory scan. Retention passes extend it.
//
// REQUIRES: callers hold the file lock around lookups and table changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "storage/ArcFile.h"

class FILEGRP {
public:
    // Flags of FindFile.
    static constexpr int kEqual = 1;
    static constexpr int kPrevious = 2;
    static constexpr int kNext = 4;

    // Creates and registers a group, or returns the one already registered
    // under that name (any letter case).
    static FILEGRP* Create(int32_t pack_version, char mode, const std::string& name,
                           const std::string& second, const std::string& directory,
                           const void* definition);
    // The registered group of that name (any letter case), or null.
    static FILEGRP* Find(const std::string& name);

    // An unregistered group (tests and tools build these directly).
    FILEGRP(int32_t pack_version, char mode, const std::string& name, const std::string& second,
            const std::string& directory, const void* definition);
    virtual ~FILEGRP();
    FILEGRP(const FILEGRP&) = delete;
    FILEGRP& operator=(const FILEGRP&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& Directory() const { return directory_; }
    const std::string& SecondText() const { return second_; }
    // The archive definition that declared the group (may be null).
    const void* Definition() const { return definition_; }
    char Mode() const { return mode_; }
    void SetMode(char mode) { mode_ = mode; }
    int32_t PackVersion() const { return pack_version_; }
    uint32_t WriteFlags() const { return write_flags_; }
    void SetWriteFlags(uint32_t flags) { write_flags_ = flags; }
    // Format of new files: 2 for pack version 2 and above, else 1.
    uint8_t FormatVersion() const { return pack_version_ >= 2 ? 2 : 1; }

    // Applies the group configuration and scans the directory.
    bool SetPars(int32_t pack_version, int32_t h, int32_t d, int32_t m, int32_t y);
    uint32_t KindCount(char kind) const;

    // File table of 'D', 'M' or 'Y' (either case); null for any other kind.
    std::map<int32_t, PARCFILE>* KindMap(char kind);
    // Enters the archive files found in the directory ('*': every used kind).
    void ScanFiles(char kind);
    PARCFILE FindFile(char kind, int32_t key, int flags);
    PARCFILE FindFileAt(char kind, uint32_t time, int flags);
    // The file of exactly that period, made (not on disk) when absent.
    PARCFILE GetFile(char kind, int32_t key);
    PARCFILE GetFileAt(char kind, uint32_t time);
    // Removes the table entry that refers to the same file object.
    static void EraseFile(const PARCFILE& file);

    int32_t EarliestKey() const { return earliest_key_; }

private:
    const void* definition_;
    std::string name_;
    std::string second_;
    std::string directory_;
    uint32_t write_flags_ = 0;
    char mode_;
    int32_t pack_version_;
    PARCFILE h_file_;
    std::map<int32_t, PARCFILE> d_files_;
    std::map<int32_t, PARCFILE> m_files_;
    std::map<int32_t, PARCFILE> y_files_;
    int32_t use_h_ = 0, use_d_ = 0, use_m_ = 0, use_y_ = 0;
    int32_t earliest_key_ = 0;
    int32_t earliest_d_ = 0, earliest_m_ = 0, earliest_y_ = 0;
};
