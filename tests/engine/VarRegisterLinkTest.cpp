// Registration of archived variables through the engine's manager link, over a
// fake manager table with a small plant: the three ways of taking values, the
// refusals, and the precision from the manager's statistics.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "PlantVars.h"
#include "storage/KelEnv.h"
#include "engine/Xbrmen.h"
#include "platform/CodePage.h"
#include "storage/LogCapture.h"
#include "variables/FileGrp.h"

using namespace kelda;
using namespace kelda_test;

namespace {

// Stands in for the manager library: free functions fill the slots of a manager table and work on
// one Plant reached through g_plant, which holds the named records, the statistics, the
// notification words and push callbacks the engine registered, and the addresses marked stale.
// SetUp sets g_plant, fills the slots, adds the records, then opens the link over the table, so
// every call the link makes lands on this plant. Tests create variables in a write group and check
// what the plant saw. TearDown deletes groups and variables while the link is still open, then
// closes it.
struct Plant {
    std::map<std::u16string, BrmenManagerRecord> records;
    std::map<std::u16string, double> stat1;
    std::set<BrmenNotify*> notified;
    std::map<BrmenAddr, BrmenPushCallback> pushed;
    std::set<BrmenAddr> stale;
    BrmenTable table{};
};
// The entry functions take no context argument, so this pointer is their only way to the plant;
// set in SetUp and cleared in TearDown.
Plant* g_plant = nullptr;

int32_t Version() {
    return 0x508;
}
int32_t OpenEx(uint32_t, uint16_t* client) {
    *client = 5;
    return 0;
}
int32_t Close(uint16_t) {
    return 0;
}
// For each requested name: a known name gets the address of its map entry and status 0, an unknown
// one a null address and status 3.
int32_t Names(BrmenNameRequest* r, uint16_t) {
    for (uint16_t i = 0; i < r->count; ++i) {
        // Version 0x500 and later: names come as UTF-16.
        const std::u16string name(static_cast<const char16_t*>(r->names[i]));
        auto it = g_plant->records.find(name);
        *r->addrs[i] = it == g_plant->records.end() ? nullptr : &it->second;
        *r->statuses[i] = it == g_plant->records.end() ? 3 : 0;
    }
    return 0;
}
int32_t Register(BrmenNotify* n, BrmenAddr, uint16_t) {
    g_plant->notified.insert(n);
    return 0;
}
int32_t Unregister(BrmenNotify* n, BrmenAddr, uint16_t) {
    g_plant->notified.erase(n);
    return 0;
}
// Records only the first address of a request, and a second push for the same address replaces the
// callback.
int32_t Push(BrmenPushRequest* r, uint16_t) {
    g_plant->pushed[r->addrs[0]] = r->callbacks[0];
    *r->statuses[0] = 0;
    return 0;
}
int32_t Unpush(BrmenPushRequest* r, uint16_t) {
    g_plant->pushed.erase(r->addrs[0]);
    *r->statuses[0] = 0;
    return 0;
}
// Finds the record by address with a linear scan; a name without a stat1 entry reads 0.0, since
// operator[] adds it.
int32_t Statistics(BrmenStatRequest* r, uint16_t) {
    for (const auto& [name, rec] : g_plant->records) {
        if (&rec == r->addrs[0]) r->results[0]->first = g_plant->stat1[name];
    }
    *r->statuses[0] = 0;
    return 0;
}
// Returns 2 for an address marked stale, 0 otherwise.
int32_t AddrCheck(BrmenAddr a) {
    return g_plant->stale.count(a) != 0 ? 2 : 0;
}

// The table has one entry type, so each function of its own signature is cast to it for its slot.
template <class F>
BrmenEntry Entry(F f) {
    return reinterpret_cast<BrmenEntry>(f);
}

class VarRegisterLink : public ::testing::Test {
protected:
    void SetUp() override {
        g_plant = &plant_;
        BrmenEntry* s = plant_.table.slot;
        s[BRMEN_SLOT_VERSION] = Entry(&Version);
        s[BRMEN_SLOT_OPEN_EX] = Entry(&OpenEx);
        s[BRMEN_SLOT_CLOSE] = Entry(&Close);
        s[BRMEN_SLOT_NAMES] = Entry(&Names);
        s[BRMEN_SLOT_REGISTER] = Entry(&Register);
        s[BRMEN_SLOT_UNREGISTER] = Entry(&Unregister);
        s[BRMEN_SLOT_PUSH_REGISTER] = Entry(&Push);
        s[BRMEN_SLOT_PUSH_CANCEL] = Entry(&Unpush);
        s[BRMEN_SLOT_STATISTICS] = Entry(&Statistics);
        s[BRMEN_SLOT_ADDR_CHECK] = Entry(&AddrCheck);
        Add(u"FLOW", 6, 6, 1, 0);
        Add(u"TEMP_INT_SRC", 6, 3, 1, 0);
        plant_.stat1[u"TEMP_INT_SRC"] = -0.75;
        Add(u"COUNTER", 4, 4, 1, 0);
        Add(u"ARRAY", 6, 6, 8, 0);
        Add(u"DB_PUSH", 13, 13, 1, BRMEN_VARSTAT_PUSH);
        Add(u"DB_NOPUSH", 13, 13, 1, 0);
        BrmenLinkOpen(&link_, &plant_.table);
        ASSERT_TRUE(BrmenLinkIsOpen(link_));
        group_ = NewWriteGroup("PLANT");
    }
    // Variables go first, while the link is still open, so their unregistrations and push cancels
    // reach the plant before it is closed.
    void TearDown() override {
        DeleteGroupsAndVars();
        BrmenLinkClose(&link_);
        g_plant = nullptr;
    }
    void Add(const std::u16string& name, uint16_t type, uint16_t source, uint16_t count,
             uint32_t status) {
        BrmenManagerRecord r{};
        r.valueType = type;
        r.sourceType = source;
        r.elementCount = count;
        r.refresh = 1;
        r.status = status;
        plant_.records[name] = r;
    }
    int32_t Create(const std::u16string& name, char kind, uint32_t attributes, VAR** out) {
        return CreatePlantVar(group_, name, kind, attributes, out);
    }

    LogCapture log_;
    Plant plant_;
    BrmenLinkRec link_;
    GrpRaw* group_ = nullptr;
};

TEST_F(VarRegisterLink, NotifiedPushedSimulated) {
    ThreeWays ways;
    ASSERT_NO_FATAL_FAILURE(CreateThreeWays(group_, u"FLOW", &ways));
    const auto [n, p, s] = ways;

    // Notified: the manager holds the notification word, which leads back to
    // the variable.
    ASSERT_EQ(plant_.notified.size(), 1u);
    BrmenNotify* word = *plant_.notified.begin();
    EXPECT_EQ(word->context, n);
    // A notification with zero arguments makes the variable answer REFR_OFF.
    EXPECT_EQ(word->callback(word, 0, 0), REFR_OFF);
    EXPECT_FALSE(n->Refused());

    // Pushed: the push entry is registered for the database variable.
    ASSERT_EQ(plant_.pushed.size(), 1u);
    EXPECT_EQ(plant_.pushed.begin()->first, &plant_.records[u"DB_PUSH"]);
    EXPECT_TRUE(p->Refused());
    EXPECT_EQ(p->TypeCode(), 13);
    EXPECT_EQ(group_->DbFlags(), BRMEN_VARSTAT_PUSH);

    // Simulated: nothing registered, refused.
    EXPECT_TRUE(s->Refused());
    EXPECT_FALSE(s->BrmenLinkOf().Notified());
    EXPECT_FALSE(s->BrmenLinkOf().Pushed());

    // Deleting the group must end both the notification and the push registration.
    delete group_;
    group_ = nullptr;
    EXPECT_TRUE(plant_.notified.empty());
    EXPECT_TRUE(plant_.pushed.empty());
}

TEST_F(VarRegisterLink, Refusals) {
    VAR* v = nullptr;
    // Every refusal must leave v null, with nothing in the group or registered with the plant.
    for (const Refusal& r : kRefusals)
        EXPECT_EQ(Create(r.name, r.kind, r.attributes, &v), r.result) << int(r.result);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(group_->VarCount(), 0u);
    EXPECT_TRUE(plant_.notified.empty());
    EXPECT_TRUE(plant_.pushed.empty());
}

// The statistic -0.75 gives a DX of 0.75; COUNTER has no statistic and still gets 1.0.
TEST_F(VarRegisterLink, PrecisionFromStatistics) {
    VAR* v = nullptr;
    ASSERT_EQ(Create(u"TEMP_INT_SRC", 'D', 0, &v), 0);
    EXPECT_EQ(v->DX(), 0.75);
    ASSERT_EQ(Create(u"COUNTER", 'D', 0, &v), 0);
    EXPECT_EQ(v->DX(), 1.0);
}

TEST_F(VarRegisterLink, RestoreNeedsAValidAddress) {
    VAR* v = nullptr;
    ASSERT_EQ(Create(u"FLOW", 'D', kAttrRestore, &v), 0);
    EXPECT_TRUE(v->BrmenLinkOf().IsAddrValid());
    // From here AddrCheck answers 2 for this address, so the link reports it invalid.
    plant_.stale.insert(&plant_.records[u"FLOW"]);
    EXPECT_FALSE(v->BrmenLinkOf().IsAddrValid());
    {
        kelda::FileLock lock;
        v->Prepare();
    }
    // Even with the stale address after Prepare, the variable must still allow writing.
    v->SetWritable();
    EXPECT_TRUE(v->WriteAllowed());
}

}  // namespace
