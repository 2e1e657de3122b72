// The network part of an archive group, as far as the group and its variables
// use it: time convention, access mode, pack version, the remote server's
// name, the merge and list flags, the use count that asks the link to open
// and close, and the name registry through which a group is found by name.
// The network layer derives its link object from this class and overrides
// the hooks; on its own the part is a local one that never links.
//
// Thread safety: fields are set on the configuration thread; the registry
// has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/Util.h"

namespace kelda {

class GRP;

// Default pack version of groups whose settings give none ("DefaultPackVersion").
// Setting it sets the pack version of every group that follows the default,
// those made before as well.
int16_t DefaultPackVersion();
void SetDefaultPackVersion(int16_t version);

class GrpNet;

// Makes the network part of a raw group. The network layer installs its own
// maker so that every group gets its link object; without one a group gets a
// plain part that never links.
using GrpNetMaker = std::unique_ptr<GrpNet> (*)(GRP* owner, std::string_view name);
// Installs the maker (null: the plain part) and returns the one before.
GrpNetMaker SetGrpNetMaker(GrpNetMaker maker);
// The part the installed maker makes.
std::unique_ptr<GrpNet> MakeGrpNet(GRP* owner, std::string_view name);

class GrpNet : public NotObjectCounter<GrpNet> {
public:
    // Link state in which the remote link is ready.
    static constexpr int32_t kLinkReady = 6;
    // Link state of a link that must be made again.
    static constexpr int32_t kLinkRelink = 10;

    // Registers the part under the owner's name (upper-cased).
    GrpNet(GRP* owner, std::string_view name);
    // Leaves the name registry.
    virtual ~GrpNet();
    GrpNet(const GrpNet&) = delete;
    GrpNet& operator=(const GrpNet&) = delete;

    // The owner of the part registered under the name (any letter case), or
    // null.
    static GRP* FindOwner(std::string_view name);

    GRP* Owner() const { return owner_; }

    // Use count + 1; the first user asks for the link.
    virtual void AddUser();
    // Use count - 1; the last user asks for the link's close.
    virtual void ReleaseUser();
    // The remote link is ready.
    virtual bool IsReady() const { return linkState == kLinkReady; }
    int32_t Users() const { return users_.load(); }

    // Pack version := version when >= 0, else the default pack version.
    void SetPackVersion(int32_t version);
    // The 8-bit text of the remote server's name field (up to 16 characters,
    // ends at the first NUL).
    std::string ServerName() const;
    void SetServerName(std::string_view name);

    uint8_t useTime = 4;       // time convention of the group: 4 local, 8 UTC
    char access = 0;           // 'W', 'R', 'N' or 0
    int16_t packVersion = 1;   // pack version of the group's archive files
    // The pack version is the default one (none given for the group).
    uint8_t packFromDefault = 1;
    char serverName[16] = {};  // remote server's name, NUL-padded
    uint8_t remote = 0;        // the group's values come from a remote server
    // Keeps the database kinds of a replicated group out of the merge.
    uint8_t merge3 = 0;
    uint8_t writeListed = 0, readListed = 0, netListed = 0;
    // Written by the client task under the data lock; the merge workers and
    // the start read it without taking that lock.
    std::atomic<int32_t> linkState{0};
    // The answer side of the link (the caller holds the group's lists lock):
    // the server may take the next question buffer; the questions sent still
    // wait for their answers; the group's channels or variables want data.
    uint8_t serverReady = 0;
    uint8_t questionSent = 0;
    uint8_t dataRequested = 0;
    // Asks the client task to send what the group wants (the link part).
    virtual void RequestData() {}
    // The link must be made again: an answer named a dead channel or the
    // answer stream could not be read.
    virtual void MarkRelink() { linkState = kLinkRelink; }
    // Archive list flags of the configuration.
    uint8_t slave = 0;       // "SlaveArchives"
    uint8_t noMerge = 0;     // "NoMerging" (not for a replicated group)
    uint8_t replicated = 0;  // "ReplicatedArchives"
    uint8_t syncTarget = 0;  // named as the target of a "Synchro" definition
    // Names of the group's network name list, upper-cased, in order.
    void AddNameList(std::string item) { nameList.push_back(std::move(item)); }
    std::vector<std::string> nameList;

private:
    GRP* owner_;
    std::string key_;
    std::atomic<int32_t> users_{0};
};

}  // namespace kelda
