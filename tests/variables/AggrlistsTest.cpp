/*
 * Checks the aggregation tables and how they bind to host groups. A table takes parallel arrays of
 * period lengths, kind letters, parameters and retention days, and keeps the distinct positive
 * periods in ascending order. It also takes aggregate types, putting codes 21 and 22 first, and
 * CreateAggregates then gives each period one aggregate per type. A DezaResCollection keeps one
 * entry per group name, and BindAll asks a DezaGroupHost to find, refuse or link each group and to
 * make one aggregate group per period and type. FakeGroups stands in for that host and keeps its
 * own records behind the GRP pointers it returns.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/variables/CndTestSupport.h"
#include "variables/Aggrlists.h"

namespace kelda {
namespace {

// The binding only passes groups around; the fake host hands out its own
// records behind the opaque group pointer.
struct FakeGroup {
    std::string name;
    bool network = false;
    // linked, q1 and q2 are set only by LinkGroup, so a group the binding refused keeps null and
    // zeros.
    DezaRes* linked = nullptr;
    double q1 = 0, q2 = 0;
};

// The casts undo each other only for pointers that came from a FakeGroup, which holds for every
// GRP that FindGroup and MakeAggregateGroup hand out.
GRP* AsGrp(FakeGroup* g) {
    return reinterpret_cast<GRP*>(g);
}
FakeGroup* AsFake(GRP* g) {
    return reinterpret_cast<FakeGroup*>(g);
}

// Kinds cycle through D, M, Y, D, M and parameters run 100, 101, ... by input position, so a test
// can tell which position a sorted period came from. days must be at least as long as periods,
// since the constructor gets only raw pointers and the count of periods.
std::unique_ptr<DezaDefTable> Table(std::vector<int32_t> periods, std::vector<uint32_t> days,
                                    int32_t longest) {
    std::vector<uint8_t> kinds(periods.size());
    std::vector<uint32_t> params(periods.size());
    for (size_t i = 0; i < periods.size(); ++i) {
        kinds[i] = static_cast<uint8_t>("DMYDM"[i % 5]);
        params[i] = static_cast<uint32_t>(100 + i);
    }
    return std::make_unique<DezaDefTable>(static_cast<int32_t>(periods.size()), periods.data(),
                                          kinds.data(), params.data(), days.data(), longest);
}

TEST(Aggrlists, PeriodsSortedOnceAndPositive) {
    // Positions 0 to 4 carry D/100/1, M/101/2, Y/102/3, D/103/4 and M/104/5. So 60 comes from
    // position 1, the first 3600 from position 0 and 86400 from position 4, while 0 and the second
    // 3600 are dropped.
    auto t = Table({3600, 60, 3600, 0, 86400}, {1, 2, 3, 4, 5}, 864000);
    ASSERT_EQ(t->PeriodCount(), 3);
    EXPECT_EQ(t->PeriodSeconds(0), 60);
    EXPECT_EQ(t->PeriodSeconds(1), 3600);
    EXPECT_EQ(t->PeriodSeconds(2), 86400);
    // Each period keeps the fields given at its (first) position.
    EXPECT_EQ(t->PeriodKind(0), 'M');
    EXPECT_EQ(t->PeriodParameter(1), 100u) << "the first 3600 wins";
    EXPECT_EQ(t->PeriodRetentionDays(1), 1u);
    EXPECT_EQ(t->PeriodKind(2), 'M');
    EXPECT_EQ(t->PeriodParameter(2), 104u);
    // With no positive period the table holds no period at all.
    auto none = Table({0, -5}, {0, 0}, 10);
    EXPECT_EQ(none->PeriodCount(), 0);
}

// The span is the retention in seconds, capped at the longest span, and 0 days means the longest
// span. 49711 days times 86400 is 4295030400, which wraps to 63104 seconds in 32 bits, so the
// expected result shows the product is not taken in 32 bits.
TEST(Aggrlists, SpanFromRetentionDays) {
    const struct {
        uint32_t days;
        int32_t longest, span;
    } cases[] = {
        {0, 86400, 86400},                // no retention: the longest span
        {2, 86400, 86400},                // longer than the longest span
        {2, 864000, 172800},              // shorter: two days
        {10, 864000, 864000},             // equal: the longest span
        {0xFFFFFFFFu, 864000, 864000},    // "not given" must not wrap into a short span
        {49711, 2000000000, 2000000000},  // 49711 days wrap to under a day in 32 bits
    };
    for (const auto& c : cases) {
        auto t = Table({60}, {c.days}, c.longest);
        EXPECT_EQ(t->PeriodSpan(0), c.span) << c.days;
    }
}

// A name uses the largest unit that divides the period exactly. 5400 is no whole hour, so it reads
// m90, while 30 and 90 are no whole minute and stay in seconds. Hours are not turned into days, so
// 604800 is h168.
TEST(Aggrlists, PeriodNames) {
    const struct {
        int32_t seconds;
        const char* name;
    } cases[] = {{30, "s30"},  {90, "s90"},  {60, "m1"},     {900, "m15"},    {5400, "m90"},
                 {3600, "h1"}, {7200, "h2"}, {86400, "h24"}, {604800, "h168"}};
    for (const auto& c : cases)
        EXPECT_EQ(DezaPeriodName(c.seconds), c.name);
}

// Codes 21 and 22 go first, 21 before 22, then the rest in input order. The repeated code 5 is
// dropped and keeps the name Avg given first.
TEST(Aggrlists, TypesListTwentyOneAndTwentyTwoFirst) {
    auto t = Table({60}, {0}, 86400);
    const std::string names[] = {"Avg", "QBad", "QGood", "Avg2", "Min"};
    const uint32_t codes[] = {5, 22, 21, 5, 7};
    t->AddTypes(5, names, codes);
    ASSERT_EQ(t->TypeCount(), 4);
    EXPECT_EQ(t->TypeCode(0), 21u);
    EXPECT_EQ(t->TypeCode(1), 22u);
    EXPECT_EQ(t->TypeCode(2), 5u);
    EXPECT_EQ(t->TypeCode(3), 7u);
    EXPECT_EQ(t->TypeName(0), "QGood");
    EXPECT_EQ(t->TypeName(2), "Avg") << "a code keeps its first name";
    EXPECT_EQ(t->FindType(7), 3);
    EXPECT_EQ(t->FindType(8), -1);
}

// Periods {3600, 60} sort to 60 and 3600, so Period(1) is the hour, and its kind D comes from
// input position 0. Each aggregate records its type's index in the type list, where QGood is first
// and Avg second, and points back to its own period.
TEST(Aggrlists, CreateAggregates) {
    auto t = Table({3600, 60}, {0, 0}, 86400);
    const std::string names[] = {"QGood", "Avg"};
    const uint32_t codes[] = {21, 5};
    t->AddTypes(2, names, codes);
    t->CreateAggregates();
    ASSERT_EQ(t->Count(), 2);
    DezaPeriod& p = t->Period(1);
    EXPECT_EQ(p.Name(), "h1");
    EXPECT_EQ(p.Seconds(), 3600);
    EXPECT_EQ(p.KindLetter(), 'D');
    ASSERT_EQ(p.Count(), 2);
    EXPECT_EQ(p.Aggregate(1).name, "Avg");
    EXPECT_EQ(p.Aggregate(1).typeCode, 5u);
    EXPECT_EQ(p.Aggregate(1).kindIndex, 1);
    EXPECT_EQ(p.Aggregate(1).period, &p);
}

// A name is a group only if it is a key of groups, a group has files only if its name is in
// fileGroups, and made counts the aggregate groups created.
class FakeGroups final : public DezaGroupHost {
public:
    std::map<std::string, FakeGroup> groups;
    std::set<std::string> fileGroups;
    int made = 0;
    GRP* FindGroup(std::string_view name) override {
        auto it = groups.find(std::string(name));
        return it == groups.end() ? nullptr : AsGrp(&it->second);
    }
    bool CannotAggregate(GRP* g) override { return AsFake(g)->network; }
    bool HasFileGroup(std::string_view name) override {
        return fileGroups.count(std::string(name)) != 0;
    }
    void LinkGroup(GRP* grp, DezaRes& e) override {
        FakeGroup* g = AsFake(grp);
        g->linked = &e;
        g->q1 = e.qualityLimit1;
        g->q2 = e.qualityLimit2;
    }
    // The new group is named period-aggregate@source, as checked below, and is deleted through the
    // FakeGroup type so the shared_ptr frees the object it was built as.
    std::shared_ptr<GRP> MakeAggregateGroup(GRP* source, const DezaAggregate& a) override {
        ++made;
        auto* g = new FakeGroup;
        g->name = a.period->Name() + "-" + a.name + "@" + AsFake(source)->name;
        return std::shared_ptr<GRP>(AsGrp(g), [](GRP* p) { delete AsFake(p); });
    }
};

// Get creates an entry on first use and finds it again whatever the letter case; a new entry has
// both quality limits at -1 and no group.
TEST(Aggrlists, CollectionIgnoresLetterCase) {
    DezaResCollection c;
    DezaRes& a = c.Get("grp1");
    EXPECT_EQ(&c.Get("GRP1"), &a);
    EXPECT_EQ(c.Size(), 1u);
    EXPECT_EQ(a.qualityLimit1, -1.0);
    EXPECT_EQ(a.qualityLimit2, -1.0);
    EXPECT_EQ(a.Group(), nullptr);
}

// Four tables are bound: MISSING has no group, NET is a network group, NOFILES has no file group
// and RAW has all three. So only RAW is linked, and only its six aggregate groups are made.
TEST(Aggrlists, BindingRefusalsAndSuccess) {
    RecordingIniErr errs;
    IniErrScope scope(&errs);
    FakeGroups host;
    host.groups["RAW"].name = "RAW";
    host.groups["NET"].name = "NET";
    host.groups["NET"].network = true;
    host.groups["NOFILES"].name = "NOFILES";
    host.fileGroups = {"RAW", "NET"};
    DezaResCollection c;
    const std::string names[] = {"QGood", "QBad", "Avg"};
    const uint32_t codes[] = {21, 22, 5};
    for (const char* g : {"RAW", "NET", "NOFILES", "MISSING"}) {
        auto t = Table({60, 3600}, {0, 0}, 86400);
        t->AddTypes(3, names, codes);
        t->CreateAggregates();
        c.Get(g).SetTable(std::move(t));
    }
    c.Get("RAW").qualityLimit1 = 0.5;
    c.Get("LONELY");  // no periods: binds without any error
    // The texts checked below are those of the message table selected here.
    texts::MessageTexts().SetById(9);
    c.BindAll(host);

    EXPECT_TRUE(errs.Has(kMsgNoRawArchivesForAggr, u"MISSING"));
    EXPECT_TRUE(errs.Has(kMsgNetArchivesNotAggr, u"NET"));
    EXPECT_TRUE(errs.Has(kMsgNoStandardArchivesForAggr, u"NOFILES"));
    EXPECT_TRUE(errs.HasText(u"No raw archives MISSING declared for aggregation"));
    EXPECT_TRUE(errs.HasText(u"Network archives NET cannot be aggregated"));
    EXPECT_TRUE(errs.HasText(u"No STANDARD archives NOFILES declared for aggregation"));
    // LONELY, with no periods, adds nothing to these three errors.
    EXPECT_EQ(errs.errors.size(), 3u);

    FakeGroup& raw = host.groups["RAW"];
    EXPECT_EQ(raw.linked, &c.Get("RAW"));
    EXPECT_EQ(raw.q1, 0.5);
    EXPECT_EQ(raw.q2, -1.0);
    EXPECT_EQ(host.made, 6) << "two periods x three aggregates";
    // Aggregate(2) of the hour period is Avg, the third type after QGood and QBad.
    DezaPeriod& hour = c.Get("RAW").Table()->Period(1);
    ASSERT_TRUE(hour.Aggregate(2).group);
    EXPECT_EQ(AsFake(hour.Aggregate(2).group.get())->name, "h1-Avg@RAW");
    EXPECT_EQ(host.groups["NET"].linked, nullptr);
    EXPECT_EQ(c.Get("NET").Table()->Period(0).Aggregate(0).group, nullptr);
    EXPECT_EQ(c.Get("NET").Group(), AsGrp(&host.groups["NET"]))
        << "the group is kept even when refused";
}

}  // namespace
}  // namespace kelda
