// What an archive file asks of the file group that owns it: the group's name
// and directory (the file's path), its access mode and write flags, the
// format and directory size of new files, the disk-space guard of its drive,
// and the file of a period for a variable's trend. The storage layer declares
// it and the file groups (variables/FileGrp) implement it, so that the
// archive files include nothing of the layer above them.
//
// REQUIRES: callers hold the file lock around EnsureDiskSpace and the file
// lookups, as for every archive file operation.
#pragma once

#include <cstdint>
#include <string>

class PARCFILE;

class ArcFileOwner {
public:
    // Flags of the file lookups, tried in the order equal, next, previous.
    static constexpr int kEqual = 1;
    static constexpr int kPrevious = 2;
    static constexpr int kNext = 4;

    virtual ~ArcFileOwner();

    // The group's name: part of every file name of the group.
    virtual const std::string& Name() const = 0;
    // The directory of the group's files, ending in '/' (empty: the current one).
    virtual const std::string& Directory() const = 0;
    // 'W' when the files are written here; any other mode only reads them.
    virtual char Mode() const = 0;
    // Mask of the write flags that the group's files honour (0x4000: a
    // metadata write is flushed at once).
    virtual uint32_t WriteFlags() const = 0;
    // True for the files of an aggregate group: they take the aggregate
    // flush period instead of the raw one.
    virtual bool HoldsAggregates() const { return false; }
    // Format of new files: 1 or 2.
    virtual uint8_t FormatVersion() const = 0;
    // Use value of a kind ('H', 'D', 'M', 'Y'): the number of variables that a
    // new file's directory is sized for when the caller names none.
    virtual uint32_t KindCount(char kind) const = 0;
    // The disk-space guard of the group's drive, asked once when a file
    // cannot be given its size: it may remove files of the drive that the
    // retention rules allow to go. True when the drive has room afterwards.
    virtual bool EnsureDiskSpace(uint64_t reserve) = 0;
    // The file of the kind's period that holds a time, when the group knows
    // one (flags above); empty otherwise.
    virtual PARCFILE FindFileAt(char kind, uint32_t time, int flags) = 0;
    // The same, made (not yet on disk) when the group has none.
    virtual PARCFILE GetFileAt(char kind, uint32_t time) = 0;
};
