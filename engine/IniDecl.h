// The declaring keywords of the main section: archive lists and group
// definitions, per-group settings, database archive definitions, backups and
// synchronisations. IniDeclarations is the reader's IniDeclSink; the database
// dictionary here keeps the declared database queues by key until the
// database layer installs its own queue maker.
//
// Thread safety: everything runs on the configuration thread; the dictionary
// has its own lock for readers on other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/Ini.h"
#include "variables/DbQueueLink.h"

namespace kelda {

// The exception of the keyword handlers: a code and a text. Codes: 0 already
// reported, 1 no group name (or a retention item without its 'H'), 2 a
// retention item that does not parse, 3 an unknown archive kind.
struct KeldaEx {
    int32_t code;
    std::string text;
};

// The option record of a database archive: twelve flags and a word kept 0.
struct DbOptions {
    uint8_t flags[12] = {};
    uint16_t zero = 0;
};

struct DbDeclaration {
    std::string driver;  // "DEZUR" or "VURIZ", as written
    std::string key;     // the group name: the dictionary's key (upper-cased there)
    std::string name;    // the queue's name
    std::string path;    // path or data source
    DbOptions options;
    char mode = 0;
    int32_t limit1 = 0;
    int32_t limit2 = 0;
};

// A queue that only records its declaration; the database layer replaces it
// through SetDbQueueMaker.
class DeclaredDbQueue : public DbQueueLink {
public:
    explicit DeclaredDbQueue(DbDeclaration d) : decl(std::move(d)) {}
    int32_t LimitLower() const override { return decl.limit1; }
    int32_t LimitUpper() const override { return decl.limit2; }
    DbDeclaration decl;
};

using DbQueueMaker = std::function<PDBQUEUE(const DbDeclaration&)>;
void SetDbQueueMaker(DbQueueMaker maker);
// Declares a queue under the upper-cased key; a key already present gives
// message 30 and false.
bool DeclareDatabase(Ini& ini, const DbDeclaration& decl);
// The queue of that key (any letter case), empty when none.
PDBQUEUE FindDatabase(const std::string& key);
// The declaration of that key, or null.
const DbDeclaration* FindDatabaseDeclaration(const std::string& key);
// Starts every declared queue (those that no group initialised do nothing),
// holding the dictionary lock.
void StartAllDatabases();
// Runs op on every queue, the dictionary locked only to step from one entry
// to the next: a queue declared meanwhile is visited when its key sorts after
// the current one, and the walk ends when the current entry was removed
// meanwhile. With hold given, the walk ends before a step while it answers
// true.
void WalkDatabases(const std::function<void(DbQueueLink&)>& op, bool (*hold)() = nullptr);
// Runs op on every queue with the dictionary locked throughout.
void ForAllDatabasesLocked(const std::function<void(DbQueueLink&)>& op);
// Empties the dictionary: each queue is finalised (outside the lock) and the
// dictionary's reference dropped, so that a late holder keeps a finalised
// queue. The shut-down's release, and the reset of tests.
void ReleaseAllDatabases();
void ForgetAllDatabases();
// Number of declared queues.
size_t DatabaseCount();
// The texts of "DeZUR" lines, for the database driver.
const std::vector<std::string>& DezurParameters();

// Declares a database archive (see the .cpp); mode: the list's letter, 'W' for
// "BArchives", 'R' for a database backup.
void DefineDatabaseArchives(Ini& ini, char mode, const std::string& group,
                            const std::string& driver, const std::string& parameters);

// What the aggregate definitions ask of the aggregator plug-in: a type's code
// by name (and a second lookup when the first gives 0), the member codes of a
// code that stands for a group of types, and a code's name. The library start
// installs the plug-in's answers; without them no type is known.
class AggregateTypes {
public:
    virtual ~AggregateTypes() = default;
    virtual uint32_t Code(const std::string& name) = 0;
    virtual uint32_t CodeAgain(const std::string& name) = 0;
    virtual std::vector<uint32_t> Members(uint32_t code) = 0;
    virtual std::string Name(uint32_t code) = 0;
};
// Installs the answers (may be null); returns the previous ones.
AggregateTypes* SetAggregateTypes(AggregateTypes* types);

// Longest type and period lists of one "Aggregates" line.
constexpr size_t kAggregateListMax = 100;

// Some "ReplicatedArchives" line was read.
bool ReplicationPresent();
// The highest pack version the host allows: 2 from host version 0x700, else 1.
int16_t HighestPackVersion();
// Sections bound to groups of these modes.
bool WritePresent();
bool ReadPresent();
bool NetworkPresent();
// Forgets the flags above (tests).
void ResetDeclarationFlags();

class IniDeclarations : public IniDeclSink {
public:
    void Declare(Ini& ini, IniDecl decl, int32_t arg) override;
    void AddReadAccess(const std::string& first, const std::string& second) override;
    // The trace flags follow the name sets the pass built.
    void ApplyDiagnostics(bool, bool) override;
    void LogConfigured() override {}

    const std::vector<std::pair<std::string, std::string>>& ReadAccess() const {
        return read_access_;
    }

    // One archive list line (the reader's current value), mode letter as in
    // the keyword table.
    static void ArchiveList(Ini& ini, char mode);

private:
    std::vector<std::pair<std::string, std::string>> read_access_;
};

// The process-wide sink the library start installs.
IniDeclarations& TheIniDeclarations();

}  // namespace kelda
