#include "variables/FileGrp.h"

#include "storage/Deb.h"

#include <memory>

#include "platform/CodePage.h"
#include "platform/Format.h"
#include "storage/Xdos.h"
#include "texts/Txt.h"

namespace {

std::string UpperName(const std::string& s) {
    return platform::UpperCaseUtf8(s);
}

// The registry never deletes its groups: they live until the process ends.
std::map<std::string, FILEGRP*>& Registry() {
    static auto* registry = new std::map<std::string, FILEGRP*>();
    return *registry;
}

}  // namespace

FILEGRP* FILEGRP::Create(int32_t pack_version, char mode, const std::string& name,
                         const std::string& second, const std::string& directory,
                         const void* definition) {
    if (FILEGRP* g = Find(name)) {
        kelda::PostMessage(1, platform::FormatA(texts::MsgA(60), name));
        return g;
    }
    auto* g = new FILEGRP(pack_version, mode, name, second, directory, definition);
    Registry()[UpperName(name)] = g;
    return g;
}

FILEGRP* FILEGRP::Find(const std::string& name) {
    auto it = Registry().find(UpperName(name));
    return it == Registry().end() ? nullptr : it->second;
}

FILEGRP::FILEGRP(int32_t pack_version, char mode, const std::string& name,
                 const std::string& second, const std::string& directory, const void* definition)
    : definition_(definition),
      name_(name),
      second_(second),
      directory_(directory),
      mode_(mode),
      pack_version_(pack_version) {
    int32_t flush = kelda::FlushMode();
    write_flags_ =
        (flush == kelda::kFlushFat || flush == kelda::kFlushFatParallel) ? kWriteMeta : 0;
    if (!directory_.empty() && directory_.back() != '/') directory_ += '/';
}

FILEGRP::~FILEGRP() = default;

bool FILEGRP::SetPars(int32_t pack_version, int32_t h, int32_t d, int32_t m, int32_t y) {
    pack_version_ = pack_version;
    use_h_ = h;
    use_d_ = d;
    use_m_ = m;
    use_y_ = y;
    ScanFiles('*');
    return true;
}

uint32_t FILEGRP::KindCount(char kind) const {
    switch (kind) {
        case 'H':
            return static_cast<uint32_t>(use_h_);
        case 'D':
            return static_cast<uint32_t>(use_d_);
        case 'M':
            return static_cast<uint32_t>(use_m_);
        case 'Y':
            return static_cast<uint32_t>(use_y_);
        case '*':
            return static_cast<uint32_t>(use_h_) + static_cast<uint32_t>(use_d_) +
                   static_cast<uint32_t>(use_m_) + static_cast<uint32_t>(use_y_);
        default:
            return 0;
    }
}

std::map<int32_t, PARCFILE>* FILEGRP::KindMap(char kind) {
    switch (kind) {
        case 'D':
        case 'd':
            return &d_files_;
        case 'M':
        case 'm':
            return &m_files_;
        case 'Y':
        case 'y':
            return &y_files_;
        default:
            return nullptr;
    }
}

void FILEGRP::ScanFiles(char kind) {
    if (kind == '*') {
        earliest_key_ = 0;
        if (use_h_) ScanFiles('H');
        if (use_d_) ScanFiles('D');
        if (use_m_) ScanFiles('M');
        if (use_y_) ScanFiles('Y');
        return;
    }
    const std::string wanted_h = platform::UpperCaseUtf8(BuildArcFileName(name_, 'H', 0, ".qkf"));
    std::vector<std::string> names = arcio::Fs().List(directory_);
    if (kind == 'H') {
        for (const std::string& n : names) {
            if (platform::UpperCaseUtf8(n) == wanted_h && !h_file_) {
                h_file_ = PARCFILE(new ARCFILE(this, 'H', 0));
                break;
            }
        }
        return;
    }
    auto* map = KindMap(kind);
    if (!map) return;
    const std::string suffix = platform::UpperCaseUtf8("-" + name_ + ".qkf");
    int32_t least = 0;
    for (const std::string& n : names) {
        std::string u = platform::UpperCaseUtf8(n);
        if (u.empty() || u[0] != kind || u.size() != 9 + suffix.size() ||
            u.compare(9, std::string::npos, suffix) != 0) {
            continue;
        }
        // Names with an impossible date parse to 0 and are skipped.
        int32_t key = ParseArcFileName(n);
        if (key <= 0) continue;
        if (least == 0 || key < least) least = key;
        if (!map->count(key)) {
            map->emplace(key, PARCFILE(new ARCFILE(this, kind, arcio::ArcTimeOfDayKey(key))));
        }
    }
    (kind == 'D' ? earliest_d_ : kind == 'M' ? earliest_m_ : earliest_y_) = least;
    if (least != 0 && (earliest_key_ == 0 || earliest_key_ > least)) earliest_key_ = least;
}

PARCFILE FILEGRP::FindFile(char kind, int32_t key, int flags) {
    if (kind == 'H' || kind == 'h') return h_file_;
    auto* map = KindMap(kind);
    if (!map) return PARCFILE();
    auto found = map->end();
    if (flags & kEqual) found = map->find(key);
    if (found == map->end() && (flags & kNext)) found = map->upper_bound(key);
    if (found == map->end() && (flags & kPrevious)) {
        auto it = map->lower_bound(key);
        if (it != map->begin()) found = std::prev(it);
    }
    if (found == map->end()) return PARCFILE();
    PARCFILE copy = found->second;
    copy.Close();
    return copy;
}

PARCFILE FILEGRP::FindFileAt(char kind, uint32_t time, int flags) {
    uint32_t b = 0, e = 0;
    return FindFile(kind, GetFilePeriod(kind, time, &b, &e), flags);
}

PARCFILE FILEGRP::GetFile(char kind, int32_t key) {
    PARCFILE f = FindFile(kind, key, kEqual);
    if (f) return f;
    if (kind == 'H' || kind == 'h') {
        h_file_ = PARCFILE(new ARCFILE(this, 'H', 0));
        return h_file_;
    }
    auto* map = KindMap(kind);
    if (!map) return PARCFILE();
    char k = static_cast<char>(kind & ~0x20);
    auto it = map->emplace(key, PARCFILE(new ARCFILE(this, k, arcio::ArcTimeOfDayKey(key)))).first;
    return it->second;
}

PARCFILE FILEGRP::GetFileAt(char kind, uint32_t time) {
    uint32_t b = 0, e = 0;
    return GetFile(kind, GetFilePeriod(kind, time, &b, &e));
}

void FILEGRP::EraseFile(const PARCFILE& file) {
    if (!file || !file->Owner()) return;
    auto* map = file->Owner()->KindMap(file->Kind());
    if (!map) return;
    for (auto it = map->begin(); it != map->end(); ++it) {
        if (it->second.get() == file.get()) {
            map->erase(it);
            return;
        }
    }
}
