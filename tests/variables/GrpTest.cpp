/*
 * Exercises the group layer: parsing of period specifications and its host-version gate, default
 * aggregate kinds, inherited quality limits and names, the start walk over all groups, wildcard
 * settings, identifier allocation, the choice of merge group and merge variable, and the binding
 * of aggregate definitions with their file horizons. VarTest supplies Group, Make and the recorded
 * configuration errors in errs. Tests that need real files work in a TempDir and create file
 * groups over it. Several tests change process-wide settings, which the fixture's destructor puts
 * back, and groups are compared in identifier order because the walks follow it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "VarFixture.h"
#include "platform/TempDir.h"
#include "storage/ArcFile.h"
#include "storage/File.h"
#include "storage/KelEnv.h"
#include "common/Bremtime.h"

namespace {

using kelda::GRP;
using kelda::GrpDeza;
using kelda::GrpPars;
using kelda::GrpRaw;
using var_test::VarTest;

class GrpTest : public VarTest {
protected:
    // Puts back the process-wide settings the tests change, so each test starts with the same
    // aggregate type, quality limits, default time and merge phase.
    ~GrpTest() override {
        kelda::SetDezaArcType(0);
        kelda::GrpSetQualityLimits(-1.0, -1.0);
        kelda::GrpSetDefaultTime(0);
        kelda::SetMergePhase(0);
    }

    // Groups are walked in identifier order, which reuse can make differ
    // from the order of creation.
    static void ByIdOrder(std::vector<GrpRaw*>& groups) {
        // Sorting in place lets a test name its groups a, b and c by their position in the walk.
        std::sort(groups.begin(), groups.end(),
                  [](const GrpRaw* x, const GrpRaw* y) { return x->Id() < y->Id(); });
    }
};

// One row of the specification table: the token, the kind it should return (0 for none), and the
// two out values expected after the call.
struct SpecCase {
    const char* token;
    char kind;
    int32_t first, second;  // after the call; both start at -7
};

TEST_F(GrpTest, PeriodSpecTable) {
    // An absent number leaves its out value untouched: "Y12" sets only the first, "D-5" only the
    // second. A lowercase letter gives the uppercase kind. The empty token returns 0 without an
    // error, while "X5" returns 0 and records error 37 with the token, counted once as a line
    // error.
    const SpecCase cases[] = {
        {"D", 'D', -7, -7},      {"Y12", 'Y', 12, -7}, {"M1:3", 'M', 1, 3},
        {"d30-90", 'D', 30, 90}, {"D-5", 'D', -7, 5},  {"m:4", 'M', -7, 4},
        {"", 0, -7, -7},         {"X5", 0, -7, -7},
    };
    for (const SpecCase& c : cases) {
        int32_t a = -7, b = -7;
        EXPECT_EQ(kelda::ParsePeriodSpec(c.token, &a, &b), c.kind) << c.token;
        EXPECT_EQ(a, c.first) << c.token;
        EXPECT_EQ(b, c.second) << c.token;
    }
    ASSERT_EQ(errs.errors.size(), 1u);
    EXPECT_EQ(errs.errors[0].first, 37);
    EXPECT_EQ(errs.errors[0].second, u"X5");
    EXPECT_EQ(errs.lineErrors, 1);
}

TEST_F(GrpTest, PeriodSpecBadNumberEndsOnlyTheLine) {
    // A malformed or overflowing number throws PeriodSpecError before either out value is written,
    // so the caller's 3 and 4 survive.
    for (const char* token : {"D-", "Dx", "M1:y", "Y99999999999"}) {
        int32_t a = 3, b = 4;
        EXPECT_THROW(kelda::ParsePeriodSpec(token, &a, &b), kelda::PeriodSpecError) << token;
        EXPECT_EQ(a, 3) << token;
        EXPECT_EQ(b, 4) << token;
    }
}

TEST_F(GrpTest, PeriodSpecNewKindsNeedHost700) {
    int32_t a = 0, b = 0;
    // Below host version 0x700 the kinds H and B are refused with one error each and leave the out
    // values alone. From 0x700 on, "H24" gives 'H' with 24 and a lowercase "b" gives 'B'.
    kelda::SetHostVersion(0x6FF);
    EXPECT_EQ(kelda::ParsePeriodSpec("H24", &a, &b), 0);
    EXPECT_EQ(kelda::ParsePeriodSpec("b", &a, &b), 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(errs.errors.size(), 2u);
    kelda::SetHostVersion(0x700);
    EXPECT_EQ(kelda::ParsePeriodSpec("H24", &a, &b), 'H');
    EXPECT_EQ(a, 24);
    EXPECT_EQ(kelda::ParsePeriodSpec("b", &a, &b), 'B');
    // Compared as a signed 16-bit word.
    kelda::SetHostVersion(0x8000);
    // 0x8000 read as a signed 16-bit word is negative, so it falls below 0x700 and H is refused
    // again.
    EXPECT_EQ(kelda::ParsePeriodSpec("H", &a, &b), 0);
}

TEST_F(GrpTest, DefaultAggregateKind) {
    // Intervals under 60 s default to 'D', from 60 s up to 86399 s to 'M', and a full day to 'Y'.
    // Once an aggregate type is set, 86400 s gives that type instead.
    EXPECT_EQ(kelda::DefaultDezaKind(59), 'D');
    EXPECT_EQ(kelda::DefaultDezaKind(60), 'M');
    EXPECT_EQ(kelda::DefaultDezaKind(86399), 'M');
    EXPECT_EQ(kelda::DefaultDezaKind(86400), 'Y');
    kelda::SetDezaArcType('D');
    EXPECT_EQ(kelda::DefaultDezaKind(86400), 'D');
}

TEST_F(GrpTest, QualityLimitsAndNames) {
    // A group takes the global limits when it is made.
    kelda::GrpSetQualityLimits(0.5, 0.25);
    GrpRaw* g = Group("G1");
    EXPECT_EQ(g->QualityLimit1(), 0.5);
    EXPECT_EQ(g->QualityLimit2(), 0.25);
    // A negative value leaves a limit as it is, while 0.0 is applied, so the pair becomes 0.0 and
    // 0.25. The aggregate built afterwards copies its source's pair.
    g->SetQualityLimits(0.0, -1.0);
    EXPECT_EQ(g->QualityLimit1(), 0.0);
    EXPECT_EQ(g->QualityLimit2(), 0.25);
    auto* d = new GrpDeza(g, "m1", "AVG", 60, 0, 0, 0, 0);
    EXPECT_EQ(d->QualityLimit1(), 0.0);
    EXPECT_EQ(d->QualityLimit2(), 0.25);
    EXPECT_EQ(g->FullName(), "G1");
    EXPECT_EQ(d->FullName(), "G1-m1-AVG");
    // The aggregate reports twice its source's use time, 4 giving 8, and a lower store quality
    // than its group.
    g->Net()->useTime = 4;
    EXPECT_EQ(d->GetUseTime(), 8);
    EXPECT_EQ(g->GetUseTime(), 4);
    EXPECT_EQ(d->StoreQuality(), kelda::kStoreUncertain);
    EXPECT_EQ(g->StoreQuality(), kelda::kStoreGood);
    // Lookup by name ignores letter case.
    EXPECT_EQ(GRP::Find("g1"), g);
}

TEST_F(GrpTest, StartStopsAtGroupWithoutFiles) {
    kelda_test::TempDir dir;
    // C comes after B in the walk, so a walk that stops at B leaves C unstarted.
    std::vector<GrpRaw*> groups{Group("A"), Group("B"), Group("C")};
    ByIdOrder(groups);
    GrpRaw* a = groups[0];
    GrpRaw* b = groups[1];
    GrpRaw* c = groups[2];
    FILEGRP::Create(2, 'W', a->NameA(), "", dir.path() + "/A", nullptr);
    a->CountArchive('D', true);
    // B has local archives but no file group of its name. The second pass returns false with error
    // 53 naming B; B still counts as started, and C is never reached.
    b->CountArchive('M', true);  // local archives but no file group
    EXPECT_TRUE(GRP::ForAllGroups1());
    EXPECT_FALSE(GRP::ForAllGroups2());
    EXPECT_TRUE(a->Started());
    EXPECT_TRUE(b->Started());
    EXPECT_FALSE(c->Started());
    ASSERT_EQ(errs.errors.size(), 1u);
    EXPECT_EQ(errs.errors[0].first, 53);
    EXPECT_EQ(errs.errors[0].second, b->NameW());
    // A's file group, made under its name, is in writing mode and reports one D kind after
    // CountArchive('D').
    ASSERT_NE(a->FileGroup(), nullptr);
    EXPECT_EQ(a->FileGroup()->KindCount('D'), 1u);
    EXPECT_EQ(a->FileGroup()->Mode(), 'W');
    // A failed start is not retried.
    EXPECT_TRUE(b->Start());
}

TEST_F(GrpTest, OldConfigurationUsesOneFileGroup) {
    kelda_test::TempDir dir;
    FILEGRP::Create(2, 'W', "KELDA", "", dir.path() + "/K", nullptr);
    // Under configuration version 0x500 a group is tied to the single file group named KELDA
    // rather than one of its own name, in the mode the group was given, 'R' here. The version goes
    // back to 0x600 right after OpenFiles.
    kelda::SetConfigVersion(0x500);
    GrpRaw* g = Group("G", "W", 'R');
    g->OpenFiles();
    kelda::SetConfigVersion(0x600);
    ASSERT_NE(g->FileGroup(), nullptr);
    EXPECT_EQ(g->FileGroup()->Name(), "KELDA");
    EXPECT_EQ(g->FileGroup()->Mode(), 'R');
}

TEST_F(GrpTest, WildcardSettingsApplyAndOwnSettingsGoOnTop) {
    // A group's own record before and after the "*" lines: either way it
    // starts from "*" and only its own lines change it.
    GrpPars* early = GrpPars::Get("G4");
    ASSERT_NE(early, nullptr);
    early->SetUseTime(4);
    GrpPars* all = GrpPars::Get("*");
    all->SetUseTime(8);
    all->SetMaster();
    all->SetStoreQuality(kelda::kStoreBad);
    GrpPars* own = GrpPars::Get("G1");
    ASSERT_NE(own, nullptr);
    ASSERT_NE(own, all);
    own->SetStoreQuality(kelda::kStoreAll);
    // An excluded group takes none of the "*" settings.
    GrpPars::Exclude("G3");
    // Records are looked up without regard to letter case.
    EXPECT_EQ(GrpPars::Get("g1"), own);

    GrpRaw* g1 = Group("G1");
    GrpRaw* g2 = Group("G2");
    GrpRaw* g3 = Group("G3");
    GrpRaw* g4 = Group("G4");
    // The values are checked after the first pass, which lays each group's own record over "*".
    // That is why G4's record, made before "*", still wins.
    EXPECT_TRUE(GRP::ForAllGroups1());
    EXPECT_EQ(g1->StoreQuality(), kelda::kStoreAll);  // its own line
    EXPECT_EQ(g1->GetUseTime(), 8);                   // the rest from "*"
    EXPECT_TRUE(g1->Master());
    EXPECT_EQ(g2->GetUseTime(), 8);  // from "*"
    EXPECT_TRUE(g2->Master());
    EXPECT_EQ(g2->StoreQuality(), kelda::kStoreBad);
    EXPECT_EQ(g3->GetUseTime(), 4);  // excluded: no settings
    EXPECT_FALSE(g3->Master());
    EXPECT_EQ(g4->GetUseTime(), 4);  // its own line, though given before "*"
    EXPECT_TRUE(g4->Master());
    EXPECT_EQ(g4->StoreQuality(), kelda::kStoreBad);
}

TEST_F(GrpTest, MergePeriodDaysStayWithin32Bits) {
    GrpRaw* g = Group("G");
    // The default of 2 days gives 172800 s. 30000 days would be 2592000000 s, past INT32_MAX of
    // 2147483647, so the value is clamped there. A negative day count falls back to the default.
    kelda::GrpSetDefaultTime(2);
    EXPECT_EQ(g->MinMergePeriod(), 2u * 86400u);
    g->SetMinMerge(30000);
    EXPECT_EQ(g->MinMergePeriod(), static_cast<uint32_t>(std::numeric_limits<int32_t>::max()));
    g->SetMinMerge(-3);
    EXPECT_EQ(g->MinMergePeriod(), 2u * 86400u);
}

// A group with nothing of its own, to fill the identifier pool cheaply.
class BareGroup : public GRP {
public:
    // Each construction takes an identifier from the shared pool, which is all this group is
    // needed for.
    BareGroup() : GRP("bare", kRaw) {}
    bool OpenFiles() override { return true; }
    bool Start() override { return true; }
    std::string GetName() const override { return {}; }
    double QualityLimit1() const override { return 0; }
    double QualityLimit2() const override { return 0; }
    uint8_t GetUseTime() const override { return 4; }
};

TEST_F(GrpTest, GroupWithoutFreeIdentifierKeepsZero) {
    std::vector<std::unique_ptr<BareGroup>> fill;
    // Groups are made until one comes back with identifier 0. 65535 succeed, and the next one logs
    // the failed assignment and leaves ById(0) empty.
    while (true) {
        auto g = std::make_unique<BareGroup>();
        if (g->Id() == 0) {
            EXPECT_EQ(log.Count("GRP::AssignId() = NULL"), 1);
            EXPECT_EQ(GRP::ById(0), nullptr);
            break;
        }
        fill.push_back(std::move(g));
        // Stops the loop if identifiers never run out.
        ASSERT_LE(fill.size(), 65535u);
    }
    EXPECT_EQ(fill.size(), 65535u);
    // Dropping a group returns its identifier to the pool, and the next group made takes that same
    // one.
    const uint16_t freed = fill[10]->Id();
    fill[10].reset();
    BareGroup next;
    EXPECT_EQ(next.Id(), freed);
}

TEST_F(GrpTest, MergePicksLeastUsedCandidate) {
    std::vector<GrpRaw*> groups{Group("A"), Group("B"), Group("C")};
    ByIdOrder(groups);
    GrpRaw* a = groups[0];
    GrpRaw* b = groups[1];
    GrpRaw* c = groups[2];
    // D is left out of the candidates because its flags lack W, and B drops out through noMerge,
    // so only A and C remain.
    Group("D", "RN");  // not write-listed
    for (GrpRaw* g : {a, b, c}) g->SetOption1();
    b->Net()->noMerge = 1;  // taken out of the merge
    GrpRaw* held = nullptr;
    // Both candidates have zero users, so the first in identifier order, A, is picked and its
    // count rises to 1.
    GrpRaw::PickMergeGroup(&held, 0, 7);
    EXPECT_EQ(held, a);
    EXPECT_EQ(a->MergeUsers(), 1);
    // The token already owns A: the next pick for it takes C.
    GrpRaw* second = nullptr;
    GrpRaw::PickMergeGroup(&second, 0, 7);
    EXPECT_EQ(second, c);
    // Another token takes the least used: C, released first, is at 0 again
    // against A's 1.
    GrpRaw::PickMergeGroup(&second, 0, 8);
    EXPECT_EQ(second, c);
    EXPECT_EQ(c->MergeUsers(), 1);
    EXPECT_EQ(a->MergeUsers(), 1);
    // With a limit time only replicated groups stay.
    GrpRaw* limited = nullptr;
    // A non-zero limit time keeps only replicated groups: none at first, then A once it is marked.
    GrpRaw::PickMergeGroup(&limited, 1000, 9);
    EXPECT_EQ(limited, nullptr);
    a->Net()->replicated = 1;
    GrpRaw::PickMergeGroup(&limited, 1000, 9);
    EXPECT_EQ(limited, a);
}

TEST_F(GrpTest, NextMergeVarSkipsRemovedAndEndsThePass) {
    GrpRaw* g = Group("G");
    g->SetOption1();
    auto* v1 = Make(g, u"V1", 'D');
    auto* v2 = Make(g, u"V2", 'B');
    auto* v3 = Make(g, u"V3", 'D');
    for (auto* v : {v1, v2, v3}) v->SetChanged(false);
    // V1 is marked removed and V2 is of kind 'B', which merge3 excludes, so V3 is the only
    // variable handed out.
    v1->SetRemoved(true);
    g->Net()->replicated = 1;
    g->Net()->merge3 = 1;  // 'B' is skipped
    kelda::SetMergePhase(1);
    EXPECT_EQ(g->NextMergeVar(500), v3);
    // The call after the last variable returns null, ends the pass, moves the group to phase 2 and
    // records 500 as its last pass.
    EXPECT_EQ(g->NextMergeVar(500), nullptr);
    EXPECT_EQ(g->MergePhaseOf(), kelda::kIniPhase2);
    EXPECT_EQ(g->LastMergePass(), 500);
}

TEST_F(GrpTest, AggregateGroupMovesItsOldFiles) {
    kelda_test::TempDir dir;
    const std::string src = dir.path() + "/SRC";
    std::filesystem::create_directories(src);
    uint32_t begin = 0, end = 0;
    // The aggregate's day and month files and the source group's own day file, all for the period
    // containing time 1e9, are written into the source directory.
    const std::string day = BuildArcFileName("G1-m1-AVG", 'D', GetFilePeriod('D', 1e9, &begin, &end), ".qkf");
    const std::string month = BuildArcFileName("G1-m1-AVG", 'M', GetFilePeriod('M', 1e9, &begin, &end), ".qkf");
    const std::string own = BuildArcFileName("G1", 'D', GetFilePeriod('D', 1e9, &begin, &end), ".qkf");
    for (const std::string& f : {day, month, own}) std::ofstream(src + "/" + f) << "x";
    GrpRaw* g = Group("G1");
    FILEGRP::Create(2, 'W', "G1", "", src, nullptr);
    auto* d = new GrpDeza(g, "m1", "AVG", 60, 0, 0, 0, 0);
    // Opening the aggregate moves its files into the m1-AVG subdirectory of the source directory
    // and leaves the group's own file in place. The aggregate's file group is named after its full
    // name.
    EXPECT_TRUE(d->OpenFiles());
    EXPECT_TRUE(std::filesystem::exists(src + "/m1-AVG/" + day));
    EXPECT_TRUE(std::filesystem::exists(src + "/m1-AVG/" + month));
    EXPECT_TRUE(std::filesystem::exists(src + "/" + own));
    ASSERT_NE(d->FileGroup(), nullptr);
    EXPECT_EQ(d->FileGroup()->Name(), "G1-m1-AVG");
    // The default for 60 s is 'M', and month files exist.
    EXPECT_EQ(d->FileKind(), 'M');
    EXPECT_TRUE(d->Start());
}

TEST_F(GrpTest, NetUsers) {
    GrpRaw* g = Group("G");
    g->NetConnect();
    // A second connect adds no user, and two disconnects end at 0 rather than -1.
    g->NetConnect();
    EXPECT_EQ(g->Net()->Users(), 1);
    g->NetDisconnect();
    g->NetDisconnect();
    EXPECT_EQ(g->Net()->Users(), 0);
    g->Net()->SetServerName("REMOTE_SERVER_NAME_LONG");
    // The server name stays hidden until the link is ready. It is then shown cut to its first 16
    // characters.
    EXPECT_EQ(g->NetName(), "");
    g->Net()->linkState = kelda::GrpNet::kLinkReady;
    EXPECT_EQ(g->NetName(), "REMOTE_SERVER_NA");
}

}  // namespace

namespace {

class GrpBindTest : public GrpTest {};

TEST_F(GrpBindTest, AggregateDefinitionsMakeTheirGroups) {
    kelda_test::TempDir dir;
    GrpRaw* g = Group("G1");
    GrpRaw* net = Group("NETG", "N", 'N');
    FILEGRP::Create(2, 'W', "G1", "", dir.path() + "/G1", nullptr);
    // Builds a one-period definition table of kind 'Y' with a single AVG type of code 21 and
    // creates its aggregates. The period length in seconds is the argument.
    auto table = [](int32_t seconds) {
        const int32_t periods[] = {seconds};
        const uint8_t kinds[] = {'Y'};
        const uint32_t params[] = {0};
        const uint32_t days[] = {0};
        auto t = std::make_unique<kelda::DezaDefTable>(1, periods, kinds, params, days, 86400);
        const std::string names[] = {"AVG"};
        const uint32_t codes[] = {21};
        t->AddTypes(1, names, codes);
        t->CreateAggregates();
        return t;
    };
    // Definitions are fetched by name without regard to letter case, so "g1" binds to G1.
    kelda::DezaRes& ok = kelda::DezaResCollection::Instance().Get("g1");
    ok.SetTable(table(60));
    ok.qualityLimit1 = 0.3;
    kelda::DezaRes& refused = kelda::DezaResCollection::Instance().Get("NETG");
    refused.SetTable(table(60));
    kelda::GrpDezaHost host;
    // BindAll gives G1 the definition and its quality limit and makes the aggregate group
    // G1-m1-AVG with the table's kind. NETG, made as a network group, is refused with error 57 and
    // gets no aggregate.
    kelda::DezaResCollection::Instance().BindAll(host);

    EXPECT_EQ(g->DezaDefinition(), &ok);
    EXPECT_EQ(g->QualityLimit1(), 0.3);
    const std::shared_ptr<GRP>& made = ok.Table()->Period(0).Aggregate(0).group;
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->FullName(), "G1-m1-AVG");
    EXPECT_EQ(static_cast<GrpDeza*>(made.get())->Source(), g);
    EXPECT_EQ(static_cast<GrpDeza*>(made.get())->FileKind(), 'Y');
    EXPECT_EQ(net->DezaDefinition(), nullptr);
    EXPECT_EQ(refused.Table()->Period(0).Aggregate(0).group, nullptr);
    ASSERT_EQ(errs.errors.size(), 1u);
    EXPECT_EQ(errs.errors[0].first, 57);
    // The aggregate group goes with the definitions at the end.
    const int32_t live = GRP::LiveCount();
    // DeleteAll removes every live group, the aggregate included along with G1 and NETG, which is
    // why at least 3 were live before.
    GRP::DeleteAll();
    EXPECT_EQ(GRP::LiveCount(), 0);
    EXPECT_GE(live, 3);
}

}  // namespace

namespace {

class GrpHorizonTest : public GrpTest {};

TEST_F(GrpHorizonTest, HorizonFollowsEarliestFileAndOwnLimit) {
    kelda_test::TempDir dir;
    const std::string src = dir.path() + "/G1";
    GrpRaw* g = Group("G1");
    FILEGRP* fg = FILEGRP::Create(2, 'W', "G1", "", src, nullptr);
    const uint32_t today = kelda::ArcTimeToday();
    uint32_t begin = 0, end = 0;
    const int32_t key = GetFilePeriod('D', today - 60 * 86400, &begin, &end);
    std::filesystem::create_directories(src);
    // A single day file 60 days old is the source group's earliest file, and OldestTime reports
    // the start of its period.
    std::ofstream(src + "/" + BuildArcFileName("G1", 'D', key, ".qkf")) << "x";
    {
        kelda::FileLock lock;
        fg->SetPars(2, 0, 1, 0, 0);
    }
    // Keep limits for D are a minimum of 5 days and a maximum of 40.
    fg->SetLimits('D', 5, 40);
    ASSERT_EQ(fg->OldestTime(), begin);
    // With the 20 passed as its own limit, the aggregate gets a horizon of 20 days and a file
    // group whose D maximum is cut to 20. Other kinds copy the source's limits.
    auto* d = new GrpDeza(g, "m1", "AVG", 60, 'D', 0, 20, 100 * 86400);
    ASSERT_TRUE(d->OpenFiles());
    EXPECT_TRUE(GRP::CheckAllFileHorizons());
    EXPECT_EQ(d->Horizon(), 20 * 86400);
    ASSERT_NE(d->FileGroup(), nullptr);
    EXPECT_EQ(d->FileGroup()->GetLimits('D'), std::make_pair(5, 20));
    EXPECT_EQ(d->FileGroup()->GetLimits('M'), fg->GetLimits('M'));

    // Without an own limit the source's maximum keep applies...
    auto* e = new GrpDeza(g, "h1", "MAX", 3600, 'D', 0, 0, 100 * 86400);
    ASSERT_TRUE(e->OpenFiles());
    EXPECT_TRUE(e->CheckFileHorizon());
    EXPECT_EQ(e->Horizon(), 40 * 86400);
    // ... and without any the horizon reaches one day before the earliest file.
    fg->SetLimits('D', 5, 0);
    auto* f = new GrpDeza(g, "h2", "MIN", 7200, 'D', 0, 0, 100 * 86400);
    ASSERT_TRUE(f->OpenFiles());
    EXPECT_TRUE(f->CheckFileHorizon());
    // With no maximum anywhere, the horizon is the time from the earliest file's period start to
    // today plus one day, roughly 61 days here.
    EXPECT_EQ(f->Horizon(), static_cast<int32_t>(today - begin) + 86400);
}

}  // namespace
