/*
 * Parses the declaration lines of an ini configuration and records their effects on groups, file
 * groups, aggregate tables and a process-wide dictionary of database queues. Declare sends each
 * keyword to a line parser, which reads the line with GetLine and reports problems through
 * IniErrLN or IniErrF. Archive-list and DatabaseArchives lines that name a database driver pass
 * through DefineDatabaseArchives into DeclareDatabase; SectionForGroup later looks that queue up
 * by the section's database name and attaches it to the group. StartSection and ArchiveList set
 * module-wide presence flags that the *Present functions read and ResetDeclarationFlags clears.
 * ReleaseAllDatabases empties the dictionary and finalizes each queue outside its lock.
 */
#include "engine/IniDecl.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "engine/Bkup.h"
#include "engine/Settings.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "variables/Aggrlists.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarMap.h"

namespace kelda {

namespace {

// Longest group or driver name accepted: GetGroup reports longer group names as error 41, and
// DatabaseArchivesLine refuses longer driver names with error 33.
constexpr size_t kGroupNameMax = 15;
// Path limit: for local paths the trailing '/' is not counted (see PathLength), but a DEZUR path
// is compared with its '/' included.
constexpr size_t kPathMax = 260;

std::string Trim(std::string_view s) {
    return std::string(Ini::TrimBlanks(s));
}

// Keys are built as Upper(Trim(x)), so dictionary and section lookups ignore case and surrounding
// blanks.
std::string Upper(std::string_view s) {
    return platform::UpperCaseUtf8(s);
}

// The directory's length without the '/' the resolution appends.
size_t PathLength(const std::string& dir) {
    // Example: "/data/" counts as 5 and "/data" as 5, while "/" stays 1 so a root path is never
    // counted as empty.
    return dir.size() > 1 && dir.back() == '/' ? dir.size() - 1 : dir.size();
}

// Each flag becomes 1 once a declaration needs it and stays 1 until ResetDeclarationFlags;
// g_replication comes from 'C' archive lists, the others from StartSection.
uint8_t g_replication = 0;
uint8_t g_write_present = 0, g_read_present = 0, g_net_present = 0;

// Each map entry pairs a copy of the declaration with its counted queue reference; maker is an
// optional queue factory, and dezur keeps raw DeZUR lines in the order they were declared.
struct DbDictionary {
    KeldaCriticalSection lock{"Database dictionary", 100};
    std::map<std::string, std::pair<DbDeclaration, PDBQUEUE>> queues;
    DbQueueMaker maker;
    std::vector<std::string> dezur;
};

DbDictionary& Dict() {
    // Allocated once and never deleted, so no destructor runs at exit and later calls still find
    // the dictionary.
    static DbDictionary* d = new DbDictionary;
    return *d;
}

}  // namespace

bool ReplicationPresent() { return g_replication != 0; }
bool WritePresent() { return g_write_present != 0; }
bool ReadPresent() { return g_read_present != 0; }
bool NetworkPresent() { return g_net_present != 0; }
void ResetDeclarationFlags() {
    g_replication = g_write_present = g_read_present = g_net_present = 0;
}

int16_t HighestPackVersion() {
    // Highest pack version accepted: 2 when the host version is 0x700 or above, otherwise 1;
    // GroupList and DefaultPackVersionLine refuse anything larger.
    return HostVersion() >= 0x700 ? 2 : 1;
}

// ---- database dictionary ---------------------------------------------------------

void SetDbQueueMaker(DbQueueMaker maker) {
    // Only databases declared after this call are built by the new factory; existing queues are
    // kept.
    MyLock g(Dict().lock);
    Dict().maker = std::move(maker);
}

// Normalises the key and refuses a duplicate with error 30, leaving the first declaration in
// place; for example " db1 " and "DB1" collide.
bool DeclareDatabase(Ini& ini, const DbDeclaration& decl) {
    DbDictionary& d = Dict();
    const std::string key = Upper(Trim(decl.key));
    MyLock g(d.lock);
    if (d.queues.count(key) != 0) {
        ini.IniErrF(30, key);
        return false;
    }
    // Without an installed factory a DeclaredDbQueue is built from the declaration and adopted
    // into the counted reference.
    PDBQUEUE queue = d.maker ? d.maker(decl) : PDBQUEUE::Adopt(new DeclaredDbQueue(decl));
    d.queues.emplace(key, std::make_pair(decl, queue));
    return true;
}

PDBQUEUE FindDatabase(const std::string& key) {
    DbDictionary& d = Dict();
    MyLock g(d.lock);
    auto it = d.queues.find(Upper(Trim(key)));
    // An unknown key gives an empty handle; a found one is returned as a counted reference, so the
    // caller can use it after the lock is released.
    return it == d.queues.end() ? PDBQUEUE() : it->second.second;
}

const DbDeclaration* FindDatabaseDeclaration(const std::string& key) {
    DbDictionary& d = Dict();
    MyLock g(d.lock);
    auto it = d.queues.find(Upper(Trim(key)));
    // The pointer refers to the map node, which std::map keeps in place until that entry is
    // erased, for example by ReleaseAllDatabases.
    return it == d.queues.end() ? nullptr : &it->second.first;
}

void StartAllDatabases() {
    // Each Start call runs while the dictionary lock is held.
    ForAllDatabasesLocked([](DbQueueLink& q) { q.Start(); });
}

// The lock is held for the whole walk, so op sees a fixed set of entries; entries with an empty
// queue handle are skipped.
void ForAllDatabasesLocked(const std::function<void(DbQueueLink&)>& op) {
    MyLock g(Dict().lock);
    for (auto& [key, entry] : Dict().queues) {
        if (entry.second) op(*entry.second);
    }
}

// Takes the lock only to pick the next entry, so op runs unlocked and entries may be added or
// erased meanwhile; hold is polled before each step and ends the walk when it returns true.
void WalkDatabases(const std::function<void(DbQueueLink&)>& op, bool (*hold)()) {
    DbDictionary& d = Dict();
    std::string key;
    bool first = true;
    for (;;) {
        if (hold != nullptr && hold()) return;
        PDBQUEUE queue;
        {
            MyLock g(d.lock);
            auto it = d.queues.begin();
            if (!first) {
                // An iterator cannot be kept across the unlocked call, so the last key is found
                // again and stepped past; if that key was erased meanwhile, the walk ends there.
                it = d.queues.find(key);
                if (it == d.queues.end()) return;
                ++it;
            }
            if (it == d.queues.end()) return;
            first = false;
            key = it->first;
            queue = it->second.second;
        }
        // The counted reference keeps the queue while the dictionary is free.
        if (queue) op(*queue);
    }
}

// Removes one entry per lock hold and finalizes its queue unlocked; once the map is empty the
// stored DeZUR lines are cleared as well.
void ReleaseAllDatabases() {
    DbDictionary& d = Dict();
    for (;;) {
        PDBQUEUE queue;
        {
            MyLock g(d.lock);
            if (d.queues.empty()) {
                d.dezur.clear();
                return;
            }
            auto it = d.queues.begin();
            queue = std::move(it->second.second);
            d.queues.erase(it);
        }
        // An entry with an empty handle is logged and skipped; the loop goes on with the next
        // entry.
        if (!queue) {
            LogMessage(kLevelError1, "DBQUEUE.ReferenceCount = %d", -1);
            continue;
        }
        // Finalised outside the lock: the writer drains first.
        queue->Finalize();
    }
}

void ForgetAllDatabases() {
    ReleaseAllDatabases();
}

size_t DatabaseCount() {
    MyLock g(Dict().lock);
    return Dict().queues.size();
}

// Lines are appended by the kDeZUR keyword and cleared when ReleaseAllDatabases finds the
// dictionary empty.
const std::vector<std::string>& DezurParameters() {
    return Dict().dezur;
}

// Builds one DbDeclaration from the driver's leading fields, then applies "+name" or "-name"
// options to its flags, where kNames[i] names flag i; the unnamed slot can only keep its default.
// Any error ends the call without declaring anything.
void DefineDatabaseArchives(Ini& ini, char mode, const std::string& group,
                            const std::string& driver, const std::string& parameters) {
    // Defaults per driver kind, flags 1..12.
    static const uint8_t kDezur[12] = {1, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0};
    static const uint8_t kVuriz[12] = {1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0};
    static const char* const kNames[12] = {"T",  "XT", "WT", "VT", "X",  "S",
                                           "XS", "",   "SV", "SD", "ST", "WO"};
    DbDeclaration decl;
    decl.driver = driver;
    decl.key = group;
    decl.mode = mode;
    std::string rest = parameters;
    const std::string kind = Upper(Trim(driver));
    // DEZUR: the name is the group, and the first field is a required path that is expanded, given
    // a trailing '/' and checked against kPathMax with that '/' included.
    if (kind == "DEZUR") {
        std::memcpy(decl.options.flags, kDezur, sizeof kDezur);
        decl.name = group;
        std::string path = Ini::NextCommaField(&rest);
        if (path.empty()) {
            ini.IniErrLN(34);
            return;
        }
        path = XExpandUNCFileName(path);
        if (path.back() != '/') path.push_back('/');
        if (path.size() > kPathMax) {
            ini.IniErrLN(35, path, static_cast<int32_t>(kPathMax));
            return;
        }
        decl.path = path;
    } else if (kind == "VURIZ") {
        std::memcpy(decl.options.flags, kVuriz, sizeof kVuriz);
        decl.name = "VURIZ_" + group;
        decl.path = Ini::NextCommaField(&rest);
        const std::string name = Ini::NextCommaField(&rest);
        if (!name.empty()) decl.name = name;
    } else {
        // Any other driver is reported with error 32 and nothing is declared.
        ini.IniErrLN(32, driver);
        return;
    }
    rest = Trim(rest);
    while (!rest.empty()) {
        // One character cannot hold both a sign and a name, so it is error 40.
        if (rest.size() < 2) {
            ini.IniErrLN(40, rest);
            return;
        }
        // The search starts at 1 so the option's own sign is not taken as a split; for example,
        // "+T -XS" yields "+T" and then "-XS".
        const size_t next = rest.find_first_of("+-", 1);
        std::string option = rest.substr(0, next);
        rest = next == std::string::npos ? std::string() : Trim(rest.substr(next));
        option = Trim(option);
        if (option.empty() || (option[0] != '+' && option[0] != '-')) {
            ini.IniErrLN(40, option);
            return;
        }
        // '+' sets the flag to 1 and '-' sets it to 0; several matches in the same line apply in
        // order, so the last one wins.
        const uint8_t flag = option[0] == '+' ? 1 : 0;
        const std::string name = Upper(option.substr(1));
        bool known = false;
        for (int i = 0; i < 12; ++i) {
            // The non-empty test keeps an empty name from matching the unnamed slot.
            if (kNames[i][0] != 0 && name == kNames[i]) {
                decl.options.flags[i] = flag;
                known = true;
            }
        }
        if (known) continue;
        // From host version 0x700, an "H..." option is read as a period spec with "B" put in place
        // of the 'H', filling limit1 and limit2; a spec error reports 37 but the declaration still
        // goes ahead. Below 0x700 it falls through to error 40.
        if (HostVersion() >= 0x700 && !name.empty() && name[0] == 'H') {
            try {
                ParsePeriodSpec("B" + name.substr(1), &decl.limit1, &decl.limit2);
            } catch (const PeriodSpecError& e) {
                ini.IniErrLN(37, e.what());
            }
            continue;
        }
        ini.IniErrLN(40, option);
        return;
    }
    // Reached only when every option was accepted; a duplicate key is reported by DeclareDatabase.
    DeclareDatabase(ini, decl);
}

void IniDeclarations::ApplyDiagnostics(bool, bool) {
    // Both arguments are ignored; every variable's trace flags are recomputed.
    VAR::UpdateAllTraceFlags();
}

// ---- groups and sections ------------------------------------------------------------

GRP* Ini::GetGroup(const std::string& name) {
    // Over-long names are reported with error 41. An existing group is returned, with error 42
    // when the configuration version is below 0x600; otherwise a new GrpRaw is made, and a failed
    // allocation is reported as error 44 and returned as null.
    if (name.size() > kGroupNameMax) IniErrF(41, name, static_cast<uint32_t>(kGroupNameMax));
    if (GRP* g = GRP::Find(name)) {
        if (ConfigVersion() < 0x600) IniErrF(42, name);
        return g;
    }
    GRP* g = new (std::nothrow) GrpRaw(name);
    if (g == nullptr) IniErrF(44, name);
    return g;
}

// Linear search by normalised key; sections_ owns the sections, so the returned pointer stays
// valid while the section remains in the list.
VarSection* Ini::FindSection(const std::string& name) {
    const std::string key = Upper(Trim(name));
    for (auto& s : sections_) {
        if (s->group_key == key) return s.get();
    }
    return nullptr;
}

// A section found again is reset: mode goes back to 0, so StartSection will take the group's
// access, and database goes back to the group key.
VarSection* Ini::AddSection(const std::string& name) {
    VarSection* s = FindSection(name);
    if (s == nullptr) {
        auto made = std::unique_ptr<VarSection>(new (std::nothrow) VarSection);
        if (!made) {
            IniErrF(43, CurrentValue());
            return nullptr;
        }
        sections_.push_back(std::move(made));
        s = sections_.back().get();
    }
    s->mode = 0;
    s->group_name = Trim(name);
    s->group_key = Upper(Trim(name));
    s->database = s->group_key;
    return s;
}

bool Ini::StartSection(VarSection* s) {
    // Below configuration version 0x600 groups are created on demand through GetGroup; from 0x600
    // the group must already exist.
    GRP* g = ConfigVersion() < 0x600 ? GetGroup(s->group_name) : GRP::Find(s->group_key);
    if (g == nullptr || !g->IsRaw()) {
        // The control panel shows it too: the start stops here.
        PostMessage(kLevelError1,
                    platform::Utf16ToUtf8(platform::FormatW(texts::MsgW(52), s->group_name)));
        return false;
    }
    s->group = g;
    GrpNet* net = g->Net();
    const char access = net != nullptr ? net->access : 0;
    // An explicit mode is kept. Otherwise the group's network access is used, and if that is also
    // 0 the mode becomes 'N' with message 59; for example, mode 0 with access 'R' gives 'R'.
    if (s->mode == 0) {
        s->mode = access;
        if (s->mode == 0) {
            s->mode = 'N';
            WriteLog(kLevelError1,
                     platform::Utf16ToUtf8(platform::FormatW(texts::MsgW(59), g->NameA())));
        }
    }
    switch (s->mode) {
        case 'N':
            g_net_present = 1;
            g->SetOption3();
            return true;
        // Read is refused only when the group's access is 'N' (error 62); write below needs the
        // access to be exactly 'W' (error 61). Each accepted case sets its presence flag and group
        // option.
        case 'R':
            if (access == 'N') {
                IniErrF(62, g->NameA());
                return false;
            }
            g_read_present = 1;
            g->SetOption2();
            return true;
        case 'W':
            if (access != 'W') {
                IniErrF(61, g->NameA());
                return false;
            }
            g_write_present = 1;
            g->SetOption1();
            return true;
        // Any other mode letter is accepted without setting a flag or option.
        default: return true;
    }
}

// Runs under a FileLock. A known section is returned only if its group was bound, so a section
// whose start failed gives null on later calls without being retried. current_section_ changes
// only when a new section starts.
VarSection* Ini::SectionForGroup(const std::string& name) {
    FileLock lock;
    if (VarSection* s = FindSection(name)) return s->group != nullptr ? s : nullptr;
    VarSection* s = AddSection(name);
    if (s == nullptr || !StartSection(s) || s->group == nullptr) return nullptr;
    // If a database was declared under the section's database name, the group gets its queue and
    // the queue gets the group's master.
    if (PDBQUEUE q = FindDatabase(s->database)) {
        s->group->SetDbQueue(q);
        q->SetMaster(s->group->Master());
    }
    current_section_ = s;
    return s;
}

// ---- archive lists -------------------------------------------------------------------

namespace {

// The local file group of an archive list line; its own errors end only it.
void LocalFileGroup(Ini& ini, char mode, const std::string& group, const std::string& kind,
                    std::string parameters) {
    try {
        const std::string path = Ini::NextCommaField(&parameters);
        if (path.empty()) {
            ini.IniErrLN(34);
            throw KeldaEx{0, {}};
        }
        const std::string full = ini.ResolvePath(path);
        // Length is checked without the trailing '/', unlike the DEZUR path check.
        if (PathLength(full) > kPathMax) {
            ini.IniErrLN(35, full, static_cast<int32_t>(kPathMax));
            throw KeldaEx{0, {}};
        }
        FILEGRP* fg = FILEGRP::Create(DefaultPackVersion(), mode, group, kind, full, nullptr);
        if (fg == nullptr) throw KeldaEx{0, {}};
        fg->MigrateOldFiles();
        while (!parameters.empty()) {
            const std::string item = Upper(Ini::NextCommaField(&parameters));
            if (item.empty()) continue;
            // Every field after the path must be an "H" period spec; any other field is error 37
            // and ends the list.
            if (item[0] != 'H') {
                ini.IniErrLN(37, item);
                throw KeldaEx{1, item};
            }
            int32_t a = 0, b = 0;
            const char k = ParsePeriodSpec(item.substr(1), &a, &b);
            // A spec that parses to kind 0 ends the list without a message.
            if (k == 0) throw KeldaEx{2, item};
            fg->SetLimits(k, a, b);
        }
    } catch (const KeldaEx&) {
    } catch (const PeriodSpecError& e) {
        ini.IniErrLN(37, e.what());
    }
}

}  // namespace

// The first comma field is the group. The mode letter adjusts the group's network flags: 'C' and
// 'S' write with 'W' access, 'M' and 'L' leave access unchanged, and 'N' sets it. 'M' and 'N'
// force the NET kind; otherwise the kind is the next field.
void IniDeclarations::ArchiveList(Ini& ini, char mode) {
    std::string value = ini.GetLine();
    std::string kind;
    try {
        const size_t comma = value.find(',');
        const std::string name = Trim(value.substr(0, comma));
        value = comma == std::string::npos ? std::string() : value.substr(comma + 1);
        if (name.empty()) throw KeldaEx{1, {}};
        GRP* g = ini.GetGroup(name);
        if (g == nullptr) throw KeldaEx{0, {}};
        DezaResCollection::Instance().Get(g->NameA());
        GrpNet* net = g->Net();
        switch (mode) {
            case 'C':
                // 'C' marks the group as replicated, clears noMerge and records that replication
                // is present.
                net->noMerge = 0;
                net->replicated = 1;
                g_replication = 1;
                mode = 'W';
                break;
            case 'S':
                net->slave = 1;
                mode = 'W';
                break;
            case 'M': kind = "NET"; mode = 0; break;
            case 'L':
                kind.clear();
                mode = 0;
                // A local list sets noMerge unless the group was already marked replicated.
                if (net->replicated == 0) net->noMerge = 1;
                break;
            case 'N': kind = "NET"; break;
            default: break;
        }
        if (kind != "NET") kind = Ini::NextCommaField(&value);
        const std::string parameters = Trim(value);
        const std::string k = Upper(kind);
        // An empty kind, NONE or STANDARD all mean local files.
        const bool local = k.empty() || k == "NONE" || k == "STANDARD";
        // The refusal applies only when the line would create a local file group and one already
        // exists; a line with nothing after the group name still only sets access.
        if (local && !(kind.empty() && parameters.empty()) && FILEGRP::Find(g->NameA())) {
            // A refused line changes nothing: not the group's access, not
            // the limits of the files declared first.
            ini.IniErrLN(60, g->NameA());
            return;
        }
        if (mode != 0) net->access = mode;
        // A line holding only the group name ends here, after any access change.
        if (kind.empty() && parameters.empty()) return;
        if (local) {
            LocalFileGroup(ini, mode, g->NameA(), kind, parameters);
        } else if (k == "NETWORK" || (k == "NET" && !parameters.empty())) {
            std::string rest = parameters;
            bool any = false;
            while (!rest.empty()) {
                const std::string item = Upper(Ini::NextCommaField(&rest));
                if (item.empty()) continue;
                net->AddNameList(item);
                any = true;
            }
            if (!any) net->AddNameList("<NONE>");
        } else if (k == "NET") {
        } else if (k == "DEZUR" || k == "BDE") {
            DefineDatabaseArchives(ini, mode, g->NameA(), "DEZUR", parameters);
        } else if (k == "VURIZ" || k == "SQL" || k == "MSSQL") {
            DefineDatabaseArchives(ini, mode, g->NameA(), "VURIZ", parameters);
        } else {
            // The user needs to know what the right name would have been.
            throw KeldaEx{3, kind + " (the database drivers of this build: DEZUR, VURIZ)"};
        }
    } catch (const KeldaEx& e) {
        // Code 0 was already reported where it was thrown; 1 means a missing group name and 3 an
        // unknown driver.
        if (e.code == 1) ini.IniErrLN(31);
        if (e.code == 3) ini.IniErrLN(32, e.text);
    } catch (const std::exception& e) {
        ini.IniErrLN(38, e.what(), ini.CurrentValue());
    }
}

// ---- lists of groups and the other declaring keywords ----------------------------------

namespace {

// For pack-version lines the first field is a strict decimal version from 1 up to
// HighestPackVersion; arg carries the value for the time convention and store-quality keywords.
// For example, "2, A, B" gives version 2 to groups A and B.
void GroupList(Ini& ini, IniDecl decl, int32_t arg) {
    std::string value = ini.GetLine();
    int16_t version = 0;
    if (decl == IniDecl::kPackVersion) {
        const std::string item = Ini::NextCommaField(&value);
        char* end = nullptr;
        const long v = std::strtol(item.c_str(), &end, 10);
        // Examples: "3" on a host below 0x700 is error 26, and so is "2x", because the character
        // after the digits is not the end of the text.
        if (item.empty() || *end != 0 || v < 1 || v > HighestPackVersion()) {
            ini.IniErrLN(26, item);
            return;
        }
        version = static_cast<int16_t>(v);
    }
    bool any = false;
    while (!value.empty()) {
        const std::string name = Ini::NextCommaField(&value);
        if (name.empty()) continue;
        GrpPars* p = GrpPars::Get(name);
        // Names for which GrpPars::Get returns null are skipped without a message; error 31 is
        // reported only when no group at all was set.
        if (p == nullptr) continue;
        any = true;
        switch (decl) {
            case IniDecl::kPackVersion: p->SetPackVersion(version); break;
            case IniDecl::kTimeConvention: p->SetUseTime(static_cast<uint8_t>(arg)); break;
            case IniDecl::kStoreQuality: p->SetStoreQuality(static_cast<uint32_t>(arg)); break;
            case IniDecl::kMaster: p->SetMaster(); break;
            default: break;
        }
    }
    if (!any) ini.IniErrLN(31);
}

// The whole trimmed line is one version, checked as in GroupList.
void DefaultPackVersionLine(Ini& ini) {
    const std::string item = Trim(ini.GetLine());
    char* end = nullptr;
    const long v = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != 0 || v < 1 || v > HighestPackVersion()) {
        ini.IniErrLN(26, item);
        return;
    }
    SetDefaultPackVersion(static_cast<int16_t>(v));
}

// strtol accepts leading blanks and a sign, but no trailing text; empty text is refused before
// parsing.
bool DecimalDays(const std::string& text, int32_t* days) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != 0) return false;
    *days = static_cast<int32_t>(v);
    return true;
}

// Splits the line into its first n comma fields. Text after them (98) or,
// where the first field names a group, an empty name (31) is reported and
// gives false.
bool LineFields(Ini& ini, size_t n, bool group_first, std::vector<std::string>* fields) {
    std::string value = ini.GetLine();
    fields->clear();
    for (size_t i = 0; i < n; ++i) fields->push_back(Ini::NextCommaField(&value));
    if (!Trim(value).empty()) {
        ini.IniErrLN(98, value);
        return false;
    }
    if (group_first && fields->front().empty()) {
        ini.IniErrLN(31);
        return false;
    }
    return true;
}

// Per-group lines are "group, days" and default lines are "days"; the value goes to the group's
// pars or to GrpSetDefaultTime.
void MinMergeDaysLine(Ini& ini, bool per_group) {
    std::vector<std::string> fields;
    if (!LineFields(ini, per_group ? 2 : 1, per_group, &fields)) return;
    const std::string group = per_group ? fields[0] : std::string();
    const std::string& days_text = fields.back();
    if (days_text.empty()) {
        if (!per_group) {
            ini.IniErrLN(36, "");
        } else if (std::isdigit(static_cast<unsigned char>(group[0])) != 0) {
            ini.IniErrLN(31);
        } else {
            ini.IniErrLN(36, "");
        }
        return;
    }
    int32_t days = 0;
    if (!DecimalDays(days_text, &days)) {
        ini.IniErrLN(36, days_text);
        return;
    }
    if (per_group) {
        // Unknown groups are ignored without a message.
        if (GrpPars* p = GrpPars::Get(group)) p->SetMinMergeDays(static_cast<uint32_t>(days));
    } else {
        GrpSetDefaultTime(days);
    }
}

// The whole line is the path. It is resolved and length-checked, then a 'W' file group is created
// under the fixed group name; a failed creation gives no message here.
void PathLine(Ini& ini, const char* group) {
    std::string path = Trim(ini.GetLine());
    if (path.empty()) {
        ini.IniErrLN(34);
        return;
    }
    const std::string full = ini.ResolvePath(path);
    if (PathLength(full) > kPathMax) {
        ini.IniErrLN(35, full, static_cast<int32_t>(kPathMax));
        return;
    }
    if (FILEGRP* fg = FILEGRP::Create(DefaultPackVersion(), 'W', group, "", full, nullptr))
        fg->MigrateOldFiles();
}

void TypeAliasLine(Ini& ini) {
    std::string value = ini.GetLine();
    while (!value.empty()) {
        const std::string item = Ini::NextCommaField(&value);
        if (item.empty()) continue;
        // Only the four-character form "a->b" is accepted; for example, "I->F" passes 'I' and 'F'
        // to SetTypeAlias. A bad item is error 145, and the rest of the list is still read.
        const bool form = item.size() == 4 && item[1] == '-' && item[2] == '>';
        if (!form || !SetTypeAlias(static_cast<uint8_t>(item[0]), static_cast<uint8_t>(item[3])))
            ini.IniErrLN(145, item);
    }
}

// The line is "driver, group, options": the driver comes first here, unlike archive lists, and the
// mode is always 'W'.
void DatabaseArchivesLine(Ini& ini) {
    std::string value = ini.GetLine();
    const std::string driver = Ini::NextCommaField(&value);
    if (driver.empty()) {
        ini.IniErrLN(31);
        return;
    }
    if (driver.size() > kGroupNameMax) {
        ini.IniErrLN(33, driver, static_cast<int32_t>(kGroupNameMax));
        return;
    }
    const std::string group = Ini::NextCommaField(&value);
    if (group.empty()) {
        ini.IniErrLN(31);
        return;
    }
    DefineDatabaseArchives(ini, 'W', group, driver, value);
}

void DezaArcTypeLine(Ini& ini) {
    const std::string value = Trim(ini.GetLine());
    // Only the first character counts, upper-cased, so "daily" gives 'D'; anything else, including
    // an empty line, is error 144.
    const char c = value.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    if (c == 'D' || c == 'M' || c == 'Y') {
        SetDezaArcType(c);
        return;
    }
    ini.IniErrF(144, "DezaArcType = " + value);
}

// Installed with SetAggregateTypes; while it is null no type name resolves, so every name is error
// 321.
AggregateTypes* g_aggregate_types = nullptr;

// Minimum archive time: the default start depth reaches back to it.
constexpr uint32_t kArchiveEpoch = 315619200;

// The line is "group, periods, types, start", with '|' between items inside a field. Types resolve
// through Code and then CodeAgain, and a type that has members is replaced by its members.
void AggregatesLine(Ini& ini) {
    std::vector<std::string> fields;
    if (!LineFields(ini, 4, true, &fields)) return;
    const std::string& group = fields[0];
    const std::string& periods_text = fields[1];
    const std::string& types_text = fields[2];
    const std::string& start_text = fields[3];
    // Types: the two quality aggregates first, then the listed ones.
    std::vector<std::string> names;
    std::vector<uint32_t> codes;
    // A code already present counts as added; false means a new code found the list full, which
    // refuses the whole line.
    auto add = [&](uint32_t code, const std::string& name) {
        for (uint32_t c : codes) {
            if (c == code) return true;
        }
        if (codes.size() >= kAggregateListMax) return false;
        codes.push_back(code);
        names.push_back(name);
        return true;
    };
    // QGood and QBad are always the first two entries, so they count toward kAggregateListMax.
    std::string list = "QGood|QBad|" + types_text;
    bool too_many = false;
    while (!list.empty() && !too_many) {
        const std::string name = Ini::NextField(&list, "|");
        if (name.empty()) continue;
        uint32_t code = g_aggregate_types != nullptr ? g_aggregate_types->Code(name) : 0;
        if (code == 0 && g_aggregate_types != nullptr) code = g_aggregate_types->CodeAgain(name);
        if (code == 0) {
            ini.IniErrLN(321, name);
            continue;
        }
        const std::vector<uint32_t> members = g_aggregate_types->Members(code);
        if (members.empty()) {
            too_many = !add(code, g_aggregate_types->Name(code));
        } else {
            for (uint32_t m : members) {
                if (!add(m, g_aggregate_types->Name(m))) too_many = true;
            }
        }
    }
    // Periods: duration ":" period specification.
    std::vector<int32_t> seconds;
    std::vector<uint8_t> kinds;
    std::vector<uint32_t> first, second;
    std::string plist = periods_text;
    while (!plist.empty() && !too_many) {
        const std::string item = Ini::NextField(&plist, "|");
        if (item.empty()) continue;
        const size_t colon = item.find(':');
        int32_t s = 0;
        // The part before ':' must be a duration of at least one second; a bad duration is error
        // 233 and only that item is skipped.
        if (!ini.DurationOf(item.substr(0, colon), &s) || s < 1) {
            ini.IniErrLN(233, item);
            continue;
        }
        // Without a ':' the kind stays 0 and both limits stay -1, stored as 0xFFFFFFFF in the
        // unsigned arrays.
        int32_t a = -1, b = -1;
        char kind = 0;
        if (colon != std::string::npos) {
            try {
                kind = ParsePeriodSpec(Trim(item.substr(colon + 1)), &a, &b);
            } catch (const PeriodSpecError& e) {
                ini.IniErrLN(37, e.what());
                continue;
            }
        }
        if (seconds.size() >= kAggregateListMax) {
            too_many = true;
            break;
        }
        seconds.push_back(s);
        kinds.push_back(static_cast<uint8_t>(kind));
        first.push_back(static_cast<uint32_t>(a));
        second.push_back(static_cast<uint32_t>(b));
    }
    if (too_many) {
        // More than a line may hold: refused whole rather than cut.
        ini.IniErrLN(98, "> 100");
        return;
    }
    // The default depth is the time elapsed from kArchiveEpoch to the local archive time now.
    int32_t depth = static_cast<int32_t>(ArchiveNow(kConvLocal) - kArchiveEpoch);
    if (!start_text.empty()) {
        int32_t d = 0;
        // A start field that is not a duration is error 36 and keeps the default depth.
        if (ini.DurationOf(start_text, &d)) {
            depth = d;
        } else {
            ini.IniErrLN(36, start_text);
        }
    }
    DezaRes& entry = DezaResCollection::Instance().Get(group);
    // The four period arrays run in parallel, one slot per period; the finished table then
    // replaces the group entry's table through SetTable.
    auto table = std::make_unique<DezaDefTable>(static_cast<int32_t>(seconds.size()),
                                                seconds.data(), kinds.data(), first.data(),
                                                second.data(), depth);
    table->AddTypes(static_cast<int32_t>(codes.size()), names.data(), codes.data());
    table->CreateAggregates();
    entry.SetTable(std::move(table));
}

// The line is "group, limit1, limit2". Both values are checked before either is stored, so one bad
// value leaves the old limits unchanged; "*" sets the global limits as floats.
void QualityLimitsLine(Ini& ini) {
    std::vector<std::string> fields;
    if (!LineFields(ini, 3, true, &fields)) return;
    const std::string& group = fields[0];
    const std::string& t1 = fields[1];
    const std::string& t2 = fields[2];
    double limits[2] = {0.0, 0.0};
    bool ok = true;
    const std::string* texts[2] = {&t1, &t2};
    for (int i = 0; i < 2; ++i) {
        // Read with '.' whatever the locale.
        double v = 0.0;
        const char* b = texts[i]->c_str();
        const auto [end, ec] = std::from_chars(b, b + texts[i]->size(), v);
        // The whole field must be consumed, so "0.5x" and an empty field are error 37.
        if (ec != std::errc() || end != b + texts[i]->size() || texts[i]->empty()) {
            ini.IniErrLN(37, *texts[i]);
            ok = false;
        } else if (!(v >= 0.0 && v <= 1.0)) {
            ini.IniErrLN(24, v, 0.0, 1.0);
            ok = false;
        }
        limits[i] = v;
    }
    if (!ok) return;
    if (group == "*") {
        GrpSetQualityLimits(static_cast<float>(limits[0]), static_cast<float>(limits[1]));
    } else {
        DezaRes& entry = DezaResCollection::Instance().Get(group);
        entry.qualityLimit1 = limits[0];
        entry.qualityLimit2 = limits[1];
    }
}

}  // namespace

// Returns the previous table so the caller can restore it; the table is not deleted here.
AggregateTypes* SetAggregateTypes(AggregateTypes* types) {
    AggregateTypes* previous = g_aggregate_types;
    g_aggregate_types = types;
    return previous;
}

// Keywords that name data, backup or type-alias paths first need ExpectEqual; a kDeZUR line is
// stored raw. A std::exception escaping a parser is error 38, and anything else is error 37.
void IniDeclarations::Declare(Ini& ini, IniDecl decl, int32_t arg) {
    try {
        switch (decl) {
            case IniDecl::kArchiveList: ArchiveList(ini, static_cast<char>(arg)); break;
            case IniDecl::kPackVersion:
            case IniDecl::kTimeConvention:
            case IniDecl::kStoreQuality:
            case IniDecl::kMaster: GroupList(ini, decl, arg); break;
            case IniDecl::kDefaultPackVersion: DefaultPackVersionLine(ini); break;
            case IniDecl::kMinMergeDays: MinMergeDaysLine(ini, true); break;
            case IniDecl::kDefaultMinMergeDays: MinMergeDaysLine(ini, false); break;
            case IniDecl::kDataPath:
                if (ini.ExpectEqual()) PathLine(ini, "KELDA");
                break;
            case IniDecl::kBackupPath:
                if (ini.ExpectEqual()) PathLine(ini, "BACKUP");
                break;
            case IniDecl::kTypeAlias:
                if (ini.ExpectEqual()) TypeAliasLine(ini);
                break;
            case IniDecl::kDatabaseArchives: DatabaseArchivesLine(ini); break;
            case IniDecl::kDeZUR: Dict().dezur.push_back(ini.GetLine()); break;
            case IniDecl::kBackup: ParseBackup(ini, arg, ini.GetLine()); break;
            case IniDecl::kBackupPeriod: BackupPeriodLine(ini); break;
            // The line is read and its value discarded.
            case IniDecl::kBackupTimeSlice: ini.GetLine(); break;
            case IniDecl::kDezaArcType: DezaArcTypeLine(ini); break;
            case IniDecl::kAggregates: AggregatesLine(ini); break;
            case IniDecl::kQualityLimits: QualityLimitsLine(ini); break;
        }
    } catch (const std::exception& e) {
        ini.IniErrLN(38, e.what(), ini.CurrentValue());
    } catch (...) {
        ini.IniErrLN(37, ini.CurrentValue());
    }
}

void IniDeclarations::AddReadAccess(const std::string& first, const std::string& second) {
    // Pairs are appended in order, and duplicates are kept.
    read_access_.emplace_back(first, second);
}

IniDeclarations& TheIniDeclarations() {
    // Created once and never deleted, like the database dictionary.
    static IniDeclarations* d = new IniDeclarations;
    return *d;
}

}  // namespace kelda
