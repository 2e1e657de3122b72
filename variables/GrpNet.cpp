/*
 * Holds the default pack version, the installed maker and a registry from upper-cased group name
 * to network part. A part enters the registry when built and leaves it when destroyed, so
 * FindOwner finds only live parts. SetDefaultPackVersion walks the same registry to update the
 * parts still on the default.
 */
#include "variables/GrpNet.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/CodePage.h"

namespace kelda {

namespace {

std::atomic<int16_t> g_default_pack{1};
std::atomic<GrpNetMaker> g_maker{nullptr};

struct NameRegistry {
    std::mutex lock;
    std::map<std::string, GrpNet*> map;
};

// Function-local static: it is built on first use, so a part made during another unit's static
// initialisation still finds it.
NameRegistry& Names() {
    static NameRegistry r;
    return r;
}

}  // namespace

GrpNetMaker SetGrpNetMaker(GrpNetMaker maker) {
    return g_maker.exchange(maker);
}

std::unique_ptr<GrpNet> MakeGrpNet(GRP* owner, std::string_view name) {
    const GrpNetMaker maker = g_maker.load();
    if (maker != nullptr) return maker(owner, name);
    return std::make_unique<GrpNet>(owner, name);
}

int16_t DefaultPackVersion() {
    return g_default_pack.load();
}

void SetDefaultPackVersion(int16_t version) {
    g_default_pack.store(version);
    // A group named before the DefaultPackVersion line (by a Merging or
    // NoMerging line, say) keeps no version of the moment it was made: the
    // default holds for every group that was given none.
    NameRegistry& r = Names();
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto& [key, net] : r.map) {
        if (net->packFromDefault != 0) net->packVersion = version;
    }
}

GrpNet::GrpNet(GRP* owner, std::string_view name)
    : packVersion(DefaultPackVersion()), owner_(owner), key_(platform::UpperCaseUtf8(name)) {
    NameRegistry& r = Names();
    std::lock_guard<std::mutex> guard(r.lock);
    r.map.emplace(key_, this);  // the first part of a name keeps it
}

GrpNet::~GrpNet() {
    NameRegistry& r = Names();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.map.find(key_);
    // Erases only its own entry, so a later part of the same name, which emplace never registered,
    // cannot remove the first part's entry.
    if (it != r.map.end() && it->second == this) r.map.erase(it);
}

GRP* GrpNet::FindOwner(std::string_view name) {
    NameRegistry& r = Names();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.map.find(platform::UpperCaseUtf8(name));
    return it == r.map.end() ? nullptr : it->second->owner_;
}

void GrpNet::AddUser() {
    users_.fetch_add(1);
}

void GrpNet::ReleaseUser() {
    users_.fetch_sub(1);
}

void GrpNet::SetPackVersion(int32_t version) {
    // With default 3, SetPackVersion(-1) gives 3 with packFromDefault 1, so a later
    // SetDefaultPackVersion(5) moves it to 5. SetPackVersion(2) keeps 2 whatever the default
    // becomes.
    packFromDefault = version >= 0 ? 0 : 1;
    packVersion = version >= 0 ? static_cast<int16_t>(version) : DefaultPackVersion();
}

std::string GrpNet::ServerName() const {
    // strnlen bounds the scan, because a 16-character name fills the field with no NUL after it.
    const size_t n = strnlen(serverName, sizeof(serverName));
    return std::string(serverName, n);
}

void GrpNet::SetServerName(std::string_view name) {
    std::memset(serverName, 0, sizeof(serverName));
    // Longer names are cut to 16 bytes; the memset leaves shorter ones NUL-padded.
    std::memcpy(serverName, name.data(), std::min(name.size(), sizeof(serverName)));
}

}  // namespace kelda
