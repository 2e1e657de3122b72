// The configuration start on a plant tree written to disk: a main section,
// a conditions file and definition files build the groups, file groups and
// variables; and the declaring keywords one by one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/Bkup.h"
#include "StartTree.h"
#include "engine/Ini.h"
#include "engine/IniDecl.h"
#include "engine/Settings.h"
#include "platform/TempDir.h"
#include "storage/Deb.h"
#include "storage/LogCapture.h"
#include "storage/Xdos.h"
#include "variables/Aggrlists.h"
#include "variables/Cnd.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarMap.h"

namespace {

using Pairs = kelda_test::FakeConfigHost::Pairs;

// Binary mode writes `\r\n` and the other bytes exactly as given, so the tests control the line
// ends the reader sees.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A plant tree: the directories and files of one configuration, and a clean
// process state before and after.
class Plant : public kelda_test::StartTree {
protected:
    // `Clean` runs before and after each test. After the test it removes the pointer to a
    // `FakeTypes` that lived on the test's stack, along with the other process-wide defaults that
    // `Start` can set.
    Plant() { Clean(); }
    ~Plant() override { Clean(); }

    // What the start sets beyond the common state.
    static void Clean() {
        kelda::SetDefaultPackVersion(1);
        kelda::SetDezaArcType(0);
        kelda::GrpSetQualityLimits(-1.0, -1.0);
        kelda::SetAggregateTypes(nullptr);
    }

    // Joins the name to the tree's directory, so every file and data path of a test stays inside
    // the tree.
    std::string Path(const std::string& name) const { return dir / name; }
    std::string File(const std::string& name, const std::string& text) {
        WriteFile(Path(name), text);
        return Path(name);
    }

    // The three-group plant: BOILER and TURBINE written, GRID network.
    Pairs PlantSection() {
        File("plant.cnd", "RUN, OR, 1\n");
        File("boiler.def",
             "# boiler house\n"
             "*,Y,1m\n"
             "Steam_T\n"
             "Steam_P,D,10s,,5,0.5\n"
             "Drum_L,M,\\\n"
             "  2s\n"
             "Feed_F,D,1s,,,,,RUN ; a comment\n"
             "\"Fuel;Gas\",H,1s");  // no final line end
        File("turbine.def", "Speed,D,1s\nPower,Y,1m\nIdle\n");
        File("grid.def", "Freq,D,1s\n");
        // BOILER is a write group with an HD30 retention, TURBINE is a STANDARD write group, and
        // GRID is a network group with no directory. Conditions come before the three Variables
        // files.
        return {{"Version", "6.00"},
                {"WriteArchives", "BOILER,," + Path("data/boiler") + ",HD30"},
                {"WriteArchives", "TURBINE,STANDARD," + Path("data/turbine")},
                {"NetArchives", "GRID"},
                {"Conditions", Path("plant.cnd")},
                {"Variables", Path("boiler.def")},
                {"Variables", Path("turbine.def")},
                {"Variables", Path("grid.def")}};
    }

};

TEST_F(Plant, BuildsGroupsFileGroupsAndVariables) {
    host.Set("KELDA", PlantSection());
    ASSERT_EQ(ini.Start("plant.ini"), 0);

    kelda::GRP* boiler = kelda::GRP::Find("BOILER");
    kelda::GRP* grid = kelda::GRP::Find("GRID");
    ASSERT_NE(boiler, nullptr);
    ASSERT_NE(grid, nullptr);
    // WriteArchives sets access 'W' and NetArchives sets 'N'.
    EXPECT_EQ(boiler->Net()->access, 'W');
    EXPECT_EQ(grid->Net()->access, 'N');
    ASSERT_NE(FILEGRP::Find("BOILER"), nullptr);
    // `rfind` with position 0 can only match at the start, so this checks that the directory
    // begins with the given path.
    EXPECT_EQ(FILEGRP::Find("BOILER")->Directory().rfind(Path("data/boiler"), 0), 0u);
    // A network group gets no file group of its own.
    EXPECT_EQ(FILEGRP::Find("GRID"), nullptr);
    // The HD30 item sets 30 as the first D limit.
    EXPECT_EQ(FILEGRP::Find("BOILER")->GetLimits('D').first, 30);
    // Only one condition exists: RUN, from plant.cnd.
    EXPECT_EQ(kelda::CND::Count(), 1u);

    // "*" made Y and one minute the defaults of the boiler file only.
    kelda::VAR* t = Var(u"Steam_T", 'Y');
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Period(), 60);
    kelda::VAR* p = Var(u"Steam_P", 'D');
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Period(), 10);
    // The fields after the name are the kind, the refresh period, an empty field, the time step 5
    // and the dx 0.5.
    EXPECT_EQ(p->TimeStep(), 5);
    EXPECT_DOUBLE_EQ(p->DX(), 0.5);
    // The continuation line joined "2s" to its definition.
    ASSERT_NE(Var(u"Drum_L", 'M'), nullptr);
    EXPECT_EQ(Var(u"Drum_L", 'M')->Period(), 2);
    // The comment went; the quoted ';' stayed; the last line had no line end.
    ASSERT_NE(Var(u"Feed_F", 'D'), nullptr);
    // Its condition comes from the conditions file, read before the variables.
    EXPECT_NE(Var(u"Feed_F", 'D')->Condition(), nullptr);
    EXPECT_NE(Var(u"Fuel;Gas", 'H'), nullptr);
    // The turbine file starts again from the built-in defaults.
    ASSERT_NE(Var(u"Speed", 'D'), nullptr);
    ASSERT_NE(Var(u"Idle", 'M'), nullptr);
    // Idle takes the built-in defaults, kind M and 1 s, because the boiler file's `*` line does
    // not reach the turbine file.
    EXPECT_EQ(Var(u"Idle", 'M')->Period(), 1);
    EXPECT_EQ(Var(u"Freq", 'D')->Group(), grid);

    // The five boiler variables are Steam_T, Steam_P, Drum_L, Feed_F and Fuel;Gas.
    EXPECT_EQ(boiler->VarCount(), 5u);
    EXPECT_EQ(ini.LocalCount(kelda::kGrpD), 3u);  // Steam_P, Feed_F, Speed
    EXPECT_EQ(ini.AllCount(kelda::kGrpD), 4u);    // and the network Freq
    // The local counts are D = Steam_P, Feed_F and Speed; M = Drum_L and Idle; Y = Steam_T and
    // Power; H = Fuel;Gas. That gives 3 + 2 + 2 + 1 = 8. Freq is the only network variable.
    EXPECT_EQ(log.CountPrefix("Number of local archives        D:3 M:2 Y:2 H:1 B:0 P:0 = 8"), 1);
    EXPECT_EQ(log.CountPrefix("Number of network archives      D:1 M:0 Y:0 H:0 B:0 P:0 = 1"), 1);
    EXPECT_EQ(log.Count(" BOILER          Slave          D:2 M:1 Y:1 H:1 B:0 P:0 = 5"), 1);
    EXPECT_EQ(log.Count(" GRID                           D:1 M:0 Y:0 H:0 B:0 P:0 = 1"), 1);
    EXPECT_EQ(ini.ErrorCount(), 0);
    EXPECT_EQ(log.CountPrefix("Kelda initialization errors"), 0);
}

// With no keys at all, `Start` succeeds, logs no archive counts and still logs the end of
// initialization.
TEST_F(Plant, EmptyConfigurationSucceedsWithoutVariables) {
    host.Set("KELDA", {});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(kelda::VarMap::Instance().Size(), 0u);
    EXPECT_EQ(log.CountPrefix("Number of local archives"), 0);
    EXPECT_EQ(log.CountPrefix("End of initialization"), 1);
}

// Line errors are counted and reported but do not fail the start: the first X survives with its
// period raised from 0 to 1 s.
TEST_F(Plant, CountedErrorsLeaveTheStartASuccessAndAreNotReset) {
    File("a.def", "X,D,0\nX,D,1s\n");
    host.Set("KELDA", {{"WriteArchives", "A,," + Path("data/a")},
                       {"Variables", Path("a.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    // Refresh 0 is reported and becomes 1 s; the second X is a redeclaration.
    EXPECT_EQ(log.CountPrefix("X,D refresh period out of range <1s,24h> - assumed 1s"), 1);
    EXPECT_EQ(log.CountPrefix("D archive of X already declared"), 1);
    ASSERT_NE(Var(u"X", 'D'), nullptr);
    EXPECT_EQ(Var(u"X", 'D')->Period(), 1);
    EXPECT_EQ(ini.ErrorCount(), 3);  // 103, 113 and 120
    EXPECT_EQ(log.CountPrefix("Kelda initialization errors"), 1);
}

struct FailCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> keys;  // "@" stands for the tree
    const char* file;       // written as a.def when not null
    const char* message;    // logged
};

// Lets the test runner name a failed case by `what` instead of printing the struct's bytes.
void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.what;
}

class PlantFails : public Plant, public ::testing::WithParamInterface<FailCase> {};

// Each of these cases makes `Start` return -1, logs its own message exactly once, and still logs
// the end of initialization.
TEST_P(PlantFails, FailTheWholeStart) {
    const FailCase& c = GetParam();
    if (c.file != nullptr) File("a.def", c.file);
    Pairs keys;
    // The pair is copied, so replacing the first @ with the tree path does not change the shared
    // parameter.
    for (auto [k, v] : c.keys) {
        const size_t at = v.find('@');
        if (at != std::string::npos) v.replace(at, 1, dir.path());
        keys.emplace_back(k, v);
    }
    host.Set("KELDA", keys);
    EXPECT_EQ(ini.Start("plant.ini"), -1) << c.what;
    EXPECT_EQ(log.CountPrefix(c.message), 1) << c.what;
    EXPECT_EQ(log.CountPrefix("End of initialization"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantFails,
    ::testing::Values(
        FailCase{"missing file", {{"WriteArchives", "A,,@/d"}, {"Variables", "@/a.def"}},
                 nullptr, "Unable to open variables file"},
        FailCase{"empty file", {{"WriteArchives", "A,,@/d"}, {"Variables", "@/a.def"}}, "",
                 "Unable to open variables file"},
        FailCase{"no group", {{"Variables", "@/a.def"}}, "X,D\n", "No archives A declared"},
        FailCase{"write into read group",
                 {{"ReadArchives", "A,,@/d"}, {"WriteVariables", "@/a.def"}}, "X,D\n",
                 "For read only archives A some variables are declared for write"},
        FailCase{"local into network group",
                 {{"NetArchives", "A"}, {"ReadVariables", "@/a.def"}}, "X,D\n",
                 "For network archives A some variables are declared as local"}));

// A has no directory. B may start only if its identifier is lower than A's, since the groups start
// in the order of their identifiers.
TEST_F(Plant, AFailingGroupStopsTheLaterGroups) {
    // Files by day without a file group: the group cannot start.
    File("a.def", "X,D\n");
    File("b.def", "Y,D\n");
    host.Set("KELDA", {{"WriteArchives", "A"},
                       {"WriteArchives", "B,," + Path("b")},
                       {"Variables", Path("a.def")},
                       {"Variables", Path("b.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), -1);
    // Groups start in the order of their identifiers, which earlier tests'
    // released identifiers may have put either way round.
    const kelda::GRP* a = kelda::GRP::Find("A");
    const kelda::GRP* b = kelda::GRP::Find("B");
    EXPECT_TRUE(a->Started());
    EXPECT_EQ(b->Started(), b->Id() < a->Id());
    EXPECT_EQ(log.CountPrefix("End of initialization"), 1);
    // The failed start stops before backups are set up.
    EXPECT_EQ(log.CountPrefix("Archives backup initialization"), 0);
}

// Archives with no mode logs the assumption and yields a network group, so the variable gets mode
// 'N'.
TEST_F(Plant, MissingModeBecomesNetwork) {
    File("a.def", "X,D\n");
    host.Set("KELDA", {{"Archives", "A"}, {"Variables", Path("a.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(log.CountPrefix("A archives type declaration missing - network assumed"), 1);
    ASSERT_NE(Var(u"X", 'D'), nullptr);
    EXPECT_EQ(Var(u"X", 'D')->Mode(), 'N');
}

TEST_F(Plant, OldConfigurationVariablesAreWriteVariables) {
    File("a.def", "X,D\n");
    host.Set("KELDA", {{"Version", "5.10"}, {"Archives", "A,," + Path("d")},
                       {"Variables", Path("a.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), -1);
    // The section asked for 'W' of a group without a mode.
    EXPECT_EQ(log.CountPrefix("For read only archives A some variables are declared for write"),
              1);
}

// ---- definition lines ------------------------------------------------------------------

struct LineCase {
    const char* line;
    const char* message;  // logged, or null
    const char16_t* name;
    char kind;
    // Whether a variable of that name and kind should exist after the start.
    bool created;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.line;
}

class DefinitionLines : public Plant, public ::testing::WithParamInterface<LineCase> {};

// Every line goes alone into a.def for the write group A. `Start` returns 0 in every case, because
// a bad line is reported but is not fatal.
TEST_P(DefinitionLines, ReportAndCreate) {
    const LineCase& c = GetParam();
    File("a.def", std::string(c.line) + "\n");
    host.Set("KELDA", {{"WriteArchives", "A,," + Path("d")}, {"Variables", Path("a.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    if (c.message != nullptr) {
        EXPECT_EQ(log.CountPrefix(c.message), 1) << c.line;
    }
    EXPECT_EQ(Var(c.name, c.kind) != nullptr, c.created) << c.line;
    // A line that was refused with a message also logs exactly one follow-up line, which starts
    // with three blanks.
    if (!c.created && c.message != nullptr) {
        EXPECT_EQ(log.CountPrefix("   "), 1) << "message 120 for " << c.line;
    }
}

// Sixteen_chars_no is 16 characters long, one over the limit of 15 that applies without
// PackVersion 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefinitionLines,
    ::testing::Values(
        LineCase{"Sixteen_chars_no,D", "Variable name Sixteen_chars_no length over 15", u"Sixteen_chars_no",
                 'D', false},
        LineCase{"X,DM", "Archive name can be only one character long DM", u"X", 'D', false},
        LineCase{"X,D,abc", "Variable X,D refresh period error", u"X", 'D', false},
        LineCase{"X,D,10s,,70000",
                 "X,D time registration precision out of range <1,65535> - assumed 1", u"X", 'D',
                 true},
        // The refusal says how kind P is declared.
        LineCase{"X,P,1s",
                 "Archives P not allowed for read/write group A: put kind P variables in a group"
                 " declared with ReadArchives = GROUP, DRIVER, TARGET and read by Variables = FILE,"
                 " GROUP (",
                 u"X", 'P', false},
        LineCase{"X,B,1s", "B-type archiving needs archives DEZUR or VURIZ", u"X", 'B', false},
        LineCase{"X,D,1s,,,,BOGUS", "Illegal attribute BOGUS of X,D variable", u"X", 'D', false},
        LineCase{"X,D,1s", nullptr, u"X", 'D', true}));

// Q is refused at its line, while Y on the next line is still created.
TEST_F(Plant, UnknownKindIsAConfigurationError) {
    // No group keeps files of kind Q: the line is refused, named and counted.
    File("a.def", "X,Q,1s\nY,D,1s\n");
    host.Set("KELDA", {{"WriteArchives", "A,," + Path("d")}, {"Variables", Path("a.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(kelda::GRP::Find("A")->VarCount(), 1u);  // Y only
    EXPECT_EQ(Var(u"X", 'Q'), nullptr);
    EXPECT_EQ(log.CountPrefix("Invalid archive Q of X variable (" + kelda::XExpandUNCFileName(Path("a.def")) +
                              ", line 1)"),
              1);
    EXPECT_EQ(log.CountPrefix("   X,Q not appended to archives list"), 1);
    // Two counted errors: the invalid kind and the line that was not appended.
    EXPECT_EQ(ini.ErrorCount(), 2);
    // Across all kinds, only D holds anything, and only Y in it.
    for (int k = 0; k < kelda::kGrpKinds; ++k) {
        EXPECT_EQ(ini.AllCount(k), k == kelda::GrpKindIndexOf('D') ? 1u : 0u);
    }
}

// PackVersion 2 for group A lets the 16-character name through, with no error counted.
TEST_F(Plant, LongNamesNeedPackVersionTwo) {
    File("a.def", "Sixteen_chars_no,D\n");
    host.Set("KELDA", {{"WriteArchives", "A,," + Path("d")},
                       {"PackVersion", "2,A"},
                       {"Variables", Path("a.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_NE(Var(u"Sixteen_chars_no", 'D'), nullptr);
    EXPECT_EQ(ini.ErrorCount(), 0);
}

// a.def names its group A after the comma, and A's variable is created. Y in b.def is refused with
// the queue message, so only X counts as a B-kind variable.
TEST_F(Plant, DatabaseKindsNeedTheSectionsQueue) {
    File("a.def", "X,B,1s\n");
    File("b.def", "Y,B,1s\n");
    host.Set("KELDA", {{"WriteArchives", "A,SQL,source"},
                       {"WriteArchives", "B,SQL,source"},
                       {"Variables", Path("a.def") + ",A"},
                       {"Variables", Path("b.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_TRUE(kelda::GRP::Find("A")->DbQueue());
    EXPECT_NE(Var(u"X", 'B'), nullptr);
    // A section naming no database leaves its group without a queue.
    EXPECT_EQ(Var(u"Y", 'B'), nullptr);
    EXPECT_EQ(log.CountPrefix("B-type archiving needs archives DEZUR or VURIZ"), 1);
    EXPECT_EQ(ini.LocalCount(kelda::kGrpB), 1u);
}

// A 600-character conditions name is reported as a file that cannot be opened. That is counted but
// does not fail the start.
TEST_F(Plant, OverlongConditionsFileNameIsRefused) {
    host.Set("KELDA", {{"Conditions", std::string(600, 'c')}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(log.CountPrefix("Unable to open conditions file ccc"), 1);
}

// A time step of 30 above the refresh period of 5 s is lowered to 5, and this counts no error.
TEST_F(Plant, PrecisionAboveRefreshIsLowered) {
    File("a.def", "X,D,5s,,30\n");
    host.Set("KELDA", {{"WriteArchives", "A,," + Path("d")}, {"Variables", Path("a.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    ASSERT_NE(Var(u"X", 'D'), nullptr);
    EXPECT_EQ(Var(u"X", 'D')->TimeStep(), 5);
    EXPECT_EQ(ini.ErrorCount(), 0);
}

TEST_F(Plant, LinesAcrossReadBlocksAreWhole) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "Var" + std::to_string(1000 + i) + ",D\r\n";
    // Each line is 10 bytes, so line k covers bytes 10k to 10k+9. Byte 512 therefore falls inside
    // the line of Var1051.
    File("a.def", text);  // 1000 bytes: lines cross the 512-byte reads
    host.Set("KELDA", {{"WriteArchives", "A,," + Path("d")}, {"Variables", Path("a.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(kelda::GRP::Find("A")->VarCount(), 100u);
    EXPECT_NE(Var(u"Var1063", 'D'), nullptr);
    EXPECT_EQ(ini.ErrorCount(), 0);
}

TEST_F(Plant, OverlongLineIsRefusedWhole) {
    // The name's field alone fills more than a line may hold.
    const std::string line = "X" + std::string(10300, 'y') + ",D";
    File("a.def", line + "\nOK,D\n");
    host.Set("KELDA", {{"WriteArchives", "A,," + Path("d")}, {"Variables", Path("a.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(log.CountPrefix("Illegal text at the end of line: "), 1);
    // The overlong line is refused whole, and the OK line after it is still read.
    EXPECT_EQ(kelda::GRP::Find("A")->VarCount(), 1u);
    EXPECT_NE(Var(u"OK", 'D'), nullptr);
}

// ---- archive lists ----------------------------------------------------------------------

TEST_F(Plant, ARefusedRedeclarationChangesNothing) {
    // The second DUP declaration is refused, and the first one's HD30 and write access stay.
    host.Set("KELDA", {{"WriteArchives", "DUP,STANDARD," + Path("d1") + ",HD30"},
                       {"ReadArchives", "DUP,STANDARD," + Path("d2") + ",HD1-1"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(log.CountPrefix("Redeclaration of DUP archives [ReadArchives = DUP,STANDARD,"), 1);
    ASSERT_NE(FILEGRP::Find("DUP"), nullptr);
    EXPECT_EQ(FILEGRP::Find("DUP")->GetLimits('D').first, 30);
    EXPECT_EQ(kelda::GRP::Find("DUP")->Net()->access, 'W');
}

TEST_F(Plant, ArchiveListTable) {
    // long_path is 1 + 259 = 260 characters. P260 uses it as is and is accepted; P261 adds one
    // character and is refused with the Alias path message.
    const std::string long_path = "/" + std::string(259, 'p');
    host.Set("KELDA", {{"Archives", "ONLY"},
                       {"Archives", ",STANDARD,/x"},
                       {"Archives", "K,FOO"},
                       {"Archives", "NONEKIND,none," + Path("n")},
                       {"Archives", "NET1,NETWORK"},
                       {"NetArchives", "NET2"},
                       {"Merging", "MRG"},
                       {"ReplicatedArchives", "REP"},
                       {"NoMerging", "REP"},
                       {"SlaveArchives", "SLV,," + Path("s")},
                       {"Archives", "RET,," + Path("r") + ",HM2-6,X5,HY9"},
                       {"Archives", "P260,," + long_path},
                       {"Archives", "P261,," + long_path + "q"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    // A group named by Archives alone, with no variables, keeps access 0.
    EXPECT_EQ(kelda::GRP::Find("ONLY")->Net()->access, 0);
    EXPECT_EQ(log.CountPrefix("No resource name given"), 1);
    EXPECT_EQ(log.CountPrefix("Unknown resource: FOO"), 1);
    EXPECT_NE(FILEGRP::Find("NONEKIND"), nullptr);
    // The NETWORK resource gives a name list holding <NONE>, while NetArchives gives an empty
    // list.
    EXPECT_EQ(kelda::GRP::Find("NET1")->Net()->nameList, std::vector<std::string>{"<NONE>"});
    EXPECT_EQ(kelda::GRP::Find("NET2")->Net()->access, 'N');
    EXPECT_TRUE(kelda::GRP::Find("NET2")->Net()->nameList.empty());
    // Merging on its own leaves the access unset.
    EXPECT_EQ(kelda::GRP::Find("MRG")->Net()->access, 0);
    kelda::GrpNet* rep = kelda::GRP::Find("REP")->Net();
    // ReplicatedArchives gives write access and the replicated flag, and it turns on
    // `ReplicationPresent`. The later NoMerging REP leaves `noMerge` at 0.
    EXPECT_EQ(rep->access, 'W');
    EXPECT_EQ(rep->replicated, 1);
    EXPECT_EQ(rep->noMerge, 0);
    EXPECT_TRUE(kelda::ReplicationPresent());
    EXPECT_EQ(kelda::GRP::Find("SLV")->Net()->slave, 1);
    // A retention item without its 'H' ends the definition; the group stays.
    ASSERT_NE(FILEGRP::Find("RET"), nullptr);
    // HM2-6 sets the M limits to 2 and 6. The bad item X5 ends the list, so HY9 is never applied.
    EXPECT_EQ(FILEGRP::Find("RET")->GetLimits('M'), std::make_pair(2, 6));
    EXPECT_NE(FILEGRP::Find("RET")->GetLimits('Y').first, 9);
    EXPECT_EQ(log.CountPrefix("Error in optional parameters: X5"), 1);
    EXPECT_NE(FILEGRP::Find("P260"), nullptr);
    EXPECT_EQ(FILEGRP::Find("P261"), nullptr);
    EXPECT_EQ(log.CountPrefix("Alias path ("), 1);
}

TEST_F(Plant, ReplicatedArchivesNeedHost600) {
    // At host version 0x5FF, ReplicatedArchives is not a keyword: no group is made, and one error
    // is counted.
    host.SetVersion(0x5FF);
    host.Set("KELDA", {{"ReplicatedArchives", "REP"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(kelda::GRP::Find("REP"), nullptr);
    EXPECT_EQ(ini.ErrorCount(), 1);  // an unknown keyword for this host
}

TEST_F(Plant, PackVersionTwoNeedsHost700) {
    host.SetVersion(0x700);
    // On a 0x700 host, 2,A is accepted, 3 is logged as a wrong structure version, and 1 with no
    // group name is logged as missing a name.
    host.Set("KELDA", {{"PackVersion", "2,A"}, {"PackVersion", "3,A"}, {"PackVersion", "1"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(kelda::GrpPars::Get("A")->packVersion, 2);
    EXPECT_EQ(log.CountPrefix("Wrong file structure version: 3"), 1);
    EXPECT_EQ(log.CountPrefix("No resource name given"), 1);
}

// The default pack version holds for every group given none, also for the
// groups named by a line before it; a group's own PackVersion wins.
TEST_F(Plant, TheDefaultPackVersionHoldsForGroupsNamedBeforeIt) {
    host.SetVersion(0x700);
    host.Set("KELDA", {{"Merging", "A, PARTNER"},
                       {"NoMerging", "B"},
                       {"PackVersion", "1,C"},
                       {"Merging", "C, PARTNER"},
                       {"DefaultPackVersion", "2"},
                       {"WriteArchives", "A,," + Path("a")},
                       {"WriteArchives", "C,," + Path("c")},
                       {"WriteArchives", "D,," + Path("d")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(ini.ErrorCount(), 0);
    // A and B appear only before DefaultPackVersion 2 but still take 2, D comes after it and takes
    // 2, and C keeps its own 1.
    const std::vector<std::pair<const char*, int>> expected{{"A", 2}, {"B", 2}, {"C", 1}, {"D", 2}};
    for (const auto& [name, version] : expected) {
        SCOPED_TRACE(name);
        kelda::GRP* g = kelda::GRP::Find(name);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->Net()->packVersion, version);
    }
}

TEST_F(Plant, GroupListsAndAliases) {
    // UTCTime takes a list, and both A and B get `useTime` 8. StoreAll sets `storeQuality` to
    // 0xFF, Master sets 1, and `MinMergeDays` 7 is stored as given.
    host.Set("KELDA", {{"UTCTime", "A, B"},
                       {"StoreAll", "B"},
                       {"Master", "A"},
                       {"MinMergeDays", "A,7"},
                       {"TypeAlias", "= D->M,X"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(kelda::GrpPars::Get("A")->useTime, 8);
    EXPECT_EQ(kelda::GrpPars::Get("B")->useTime, 8);
    EXPECT_EQ(kelda::GrpPars::Get("B")->storeQuality, 0xFFu);
    EXPECT_EQ(kelda::GrpPars::Get("A")->master, 1);
    EXPECT_EQ(kelda::GrpPars::Get("A")->minMergeDays, 7u);
    // The alias item X is refused by itself with its message.
    EXPECT_EQ(log.CountPrefix("Wrong archives type alias definition: X"), 1);
}

// ---- database definitions ------------------------------------------------------------------

TEST_F(Plant, DatabaseDefinitions) {
    // The option text +SV-XT +st sets SV, clears XT and sets st. The second A declaration is
    // refused. B takes QNAME from its fourth field. C's lone + is an illegal option, so C is not
    // declared. D's path gets a trailing /.
    host.Set("KELDA", {{"Archives", "A,SQL,source1,,+SV-XT +st"},
                       {"Archives", "A,SQL,source2"},
                       {"Archives", "B,VURIZ,src,QNAME"},
                       {"Archives", "C,MSSQL,src,,+"},
                       {"Archives", "D,DEZUR," + Path("db")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    // Looking up "a" in lower case finds A.
    const kelda::DbDeclaration* a = kelda::FindDatabaseDeclaration("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, "VURIZ_A");
    EXPECT_EQ(a->path, "source1");
    EXPECT_EQ(a->options.flags[8], 1);   // SV
    EXPECT_EQ(a->options.flags[1], 0);   // XT off
    EXPECT_EQ(a->options.flags[10], 1);  // st, in any case
    EXPECT_EQ(log.CountPrefix("The A database name has been already declared"), 1);
    EXPECT_EQ(kelda::FindDatabaseDeclaration("B")->name, "QNAME");
    EXPECT_EQ(kelda::FindDatabaseDeclaration("C"), nullptr);
    EXPECT_EQ(log.CountPrefix("Illegal database option: +"), 1);
    const kelda::DbDeclaration* d = kelda::FindDatabaseDeclaration("D");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name, "D");
    EXPECT_EQ(d->options.flags[1], 0);
    EXPECT_EQ(d->path.back(), '/');
}

// ---- backups ---------------------------------------------------------------------------------

TEST_F(Plant, BackupDefinitions) {
    // B gets every default. i makes a backup immediate. I1h,10m sets the period and phase, and D3
    // names one kind. Synchro queues a fourth entry. F, G and H are refused with their messages,
    // which leaves four queued.
    host.Set("KELDA", {{"Backup", "A,B"},
                       {"Backup", "A,C,i"},
                       {"Backup", "A,D,I1h,10m,D3,APPEND|update"},
                       {"Synchro", "A,E"},
                       {"Backup", "A,F,,,YQ"},
                       {"Backup", "A,G,,,,,extra"},
                       {"Backup", "A,H,,,,FOO"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    auto& q = kelda::BackupQueue();
    ASSERT_EQ(q.size(), 4u);
    const kelda::BKUP& b = *q[0];
    // The default period is one day, 86400 s. Y and H get depth 1 and B gets -1.
    EXPECT_EQ(b.period, 86400);
    EXPECT_EQ(b.phase, 0);
    EXPECT_EQ(b.immediate, 0);
    EXPECT_EQ(b.mode, kelda::BKUP::kUpdateAppend);
    EXPECT_EQ(b.depth[kelda::BKUP::kY], 1);
    EXPECT_EQ(b.depth[kelda::BKUP::kH], 1);
    EXPECT_EQ(b.depth[kelda::BKUP::kB], -1);
    EXPECT_EQ(q[1]->immediate, 1);
    EXPECT_EQ(q[1]->period, 0);
    EXPECT_EQ(q[2]->period, 3600);
    EXPECT_EQ(q[2]->phase, 600);
    // Once any kind is named, the kinds not named get depth -1.
    EXPECT_EQ(q[2]->depth[kelda::BKUP::kD], 3);
    EXPECT_EQ(q[2]->depth[kelda::BKUP::kY], -1);
    EXPECT_EQ(q[2]->mode, kelda::BKUP::kUpdateAppend);
    EXPECT_EQ(q[3]->kind, kelda::BKUP::kSynchro);
    EXPECT_EQ(q[3]->depth[kelda::BKUP::kB], 1);
    // Synchro also marks the target group E as a sync target.
    EXPECT_EQ(kelda::GRP::Find("E")->Net()->syncTarget, 1);
    EXPECT_EQ(log.CountPrefix("Unknown archives type in declaration A,F,,,YQ"), 1);
    EXPECT_EQ(log.CountPrefix("Too many arguments: A,G,,,,,extra"), 1);
    EXPECT_EQ(log.CountPrefix("Wrong declaration BACKUP = A,H,,,,FOO"), 1);
}

TEST_F(Plant, BackupPrepareFindsGroupsOrDirectories) {
    // A target that names a group resolves to that group's directory, and a plain path gets a
    // trailing /. An unknown source stays null and is logged.
    host.Set("KELDA", {{"WriteArchives", "SRC,," + Path("src")},
                       {"WriteArchives", "DST,," + Path("dst")},
                       {"Backup", "SRC,DST"},
                       {"Backup", "SRC," + Path("plain")},
                       {"Backup", "NOPE,DST"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    auto& q = kelda::BackupQueue();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0]->targetDir, FILEGRP::Find("DST")->Directory());
    EXPECT_EQ(q[1]->targetDir, Path("plain") + "/");
    EXPECT_EQ(q[2]->sourceGroup, nullptr);
    EXPECT_EQ(log.CountPrefix("No source local archives NOPE declared"), 1);
}

// ---- the start as a whole ----------------------------------------------------------------

TEST_F(Plant, SecondStartKeepsTheErrorCount) {
    // The error count is not reset by a new start: the same unknown keyword counts once per start,
    // so 1, then 2.
    host.Set("KELDA", {{"NoSuchKeyword", "1"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(ini.ErrorCount(), 1);
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(ini.ErrorCount(), 2);
}

TEST_F(Plant, GroupNameFromDefinitionFileFoldsPolishLetters) {
    // The definition file's name gives the group name, upper-cased with ł folded to L, so the
    // variable lands in KOCIOL.
    File("Kocioł.def", "X,D\n");
    host.Set("KELDA", {{"WriteArchives", "KOCIOL,," + Path("d")},
                       {"Variables", Path("Kocioł.def")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    ASSERT_NE(Var(u"X", 'D'), nullptr);
    EXPECT_EQ(Var(u"X", 'D')->Group(), kelda::GRP::Find("KOCIOL"));
}

TEST_F(Plant, ConditionsFileFallsBackToTheConfigurationDirectory) {
    std::filesystem::create_directories(Path("cfg"));
    // The empty line between the two conditions is skipped, so two conditions are made.
    File("cfg/only-here.cnd", "RUN, OR, 1\n\nSTOP, AND, 0, 0\n");
    // only-here.cnd exists only in the configuration directory, which is where the relative name
    // is found. missing.cnd is in neither place and counts one error.
    ini.SetConfigDirectory(Path("cfg"));
    host.Set("KELDA", {{"Conditions", "only-here.cnd"}, {"Conditions", "missing.cnd"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(kelda::CND::Count(), 2u);
    EXPECT_EQ(log.CountPrefix("Unable to open conditions file missing.cnd"), 1);
    EXPECT_EQ(ini.ErrorCount(), 1);
}

TEST_F(Plant, BackupPathMakesTheStartupBackup) {
    // With Version 5.00, DataPath and BackupPath make the file groups KELDA and BACKUP, plus one
    // copy backup from KELDA to BACKUP with period 1h and phase 10m.
    host.Set("KELDA", {{"Version", "5.00"},
                       {"DataPath", Path("data")},
                       {"BackupPath", Path("bak")},
                       {"BackupPeriod", "1h,10m"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    ASSERT_NE(FILEGRP::Find("KELDA"), nullptr);
    ASSERT_NE(FILEGRP::Find("BACKUP"), nullptr);
    auto& q = kelda::BackupQueue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->sourceName, "KELDA");
    EXPECT_EQ(q[0]->targetName, "BACKUP");
    EXPECT_EQ(q[0]->period, 3600);
    EXPECT_EQ(q[0]->phase, 600);
    EXPECT_EQ(q[0]->mode, kelda::BKUP::kCopy);
    EXPECT_EQ(q[0]->depth[kelda::BKUP::kB], -1);
    EXPECT_EQ(q[0]->targetDir, FILEGRP::Find("BACKUP")->Directory());
}

// ---- aggregates --------------------------------------------------------------------------------

// The plug-in's answers: QGood 21, QBad 22, Avg 1, Min 2, Max 3, and "MinMax"
// standing for Min and Max.
struct FakeTypes : kelda::AggregateTypes {
    // A name the plug-in does not know gets code 0.
    uint32_t Code(const std::string& n) override {
        if (n == "QGood") return 21;
        if (n == "QBad") return 22;
        if (n == "Avg") return 1;
        if (n == "Min") return 2;
        if (n == "Max") return 3;
        return 0;
    }
    // Only the second lookup knows MinMax, as code 100, and Members expands code 100 into Min (2)
    // and Max (3).
    uint32_t CodeAgain(const std::string& n) override { return n == "MinMax" ? 100 : 0; }
    std::vector<uint32_t> Members(uint32_t c) override {
        return c == 100 ? std::vector<uint32_t>{2, 3} : std::vector<uint32_t>{};
    }
    std::string Name(uint32_t c) override {
        switch (c) {
            case 21: return "QGood";
            case 22: return "QBad";
            case 1: return "Avg";
            case 2: return "Min";
            case 3: return "Max";
            default: return "?";
        }
    }
};

TEST_F(Plant, AggregateDefinitions) {
    FakeTypes types;
    kelda::SetAggregateTypes(&types);
    // A has an empty type field and a 0 period. B repeats Min, adds it again through MinMax and
    // ends with Bogus. One line has no group name, and C has an extra field.
    host.Set("KELDA", {{"Aggregates", "A,1m:D|0:M|1h:Y12,"},
                       {"Aggregates", "B,1m,Min|MinMax|Avg|Min|Bogus"},
                       {"Aggregates", ",1m"},
                       {"Aggregates", "C,1m,,,more"},
                       {"QualityLimits", "A,0.25,0.75"},
                       {"QualityLimits", "*,0.5,1.5"},
                       {"QualityLimits", "*,0.1,0.2"},
                       {"DezaArcType", "month"},
                       {"DezaArcType", "week"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    kelda::DezaDefTable* a = kelda::DezaResCollection::Instance().Get("A").Table();
    ASSERT_NE(a, nullptr);
    // An empty type field gives only the two quality aggregates.
    ASSERT_EQ(a->TypeCount(), 2);  // an empty type field: the two quality aggregates
    EXPECT_EQ(a->TypeName(0), "QGood");
    EXPECT_EQ(a->TypeName(1), "QBad");
    // The 0:M period is refused as an illegal time, which leaves 60 s and 3600 s.
    ASSERT_EQ(a->PeriodCount(), 2);  // the period of 0 was refused
    EXPECT_EQ(a->PeriodSeconds(0), 60);
    EXPECT_EQ(a->PeriodSeconds(1), 3600);
    EXPECT_EQ(log.CountPrefix("Illegal time"), 1);
    kelda::DezaDefTable* b = kelda::DezaResCollection::Instance().Get("B").Table();
    ASSERT_NE(b, nullptr);
    // Min, Max and Avg are added after the quality aggregates, and each appears once even though
    // Min is asked for twice directly and once through MinMax. Bogus is refused.
    EXPECT_EQ(b->TypeCount(), 5);  // QGood, QBad, Min, Max, Avg: each once
    EXPECT_EQ(b->TypeName(4), "Avg");
    EXPECT_EQ(log.CountPrefix("Illegal aggregate: Bogus"), 1);
    EXPECT_EQ(log.CountPrefix("No resource name given"), 1);
    // The line with a field too many makes no table for C.
    EXPECT_EQ(kelda::DezaResCollection::Instance().Get("C").Table(), nullptr);
    EXPECT_DOUBLE_EQ(kelda::DezaResCollection::Instance().Get("A").qualityLimit1, 0.25);
    EXPECT_DOUBLE_EQ(kelda::DezaResCollection::Instance().Get("A").qualityLimit2, 0.75);
    // The *,0.5,1.5 line is refused with a message about 1.5. The *,0.1,0.2 line after it sets the
    // default that a new group picks up.
    EXPECT_EQ(log.CountPrefix("Value 1.5"), 1);
    kelda::GrpRaw probe("PROBE");
    // The limit is held as a float, so it is compared with 0.1f widened to double.
    EXPECT_DOUBLE_EQ(probe.QualityLimit1(), static_cast<double>(0.1f));  // the 1.5 line changed nothing
    // DezaArcType month makes 30 map to the M kind, and week is refused with its message.
    EXPECT_EQ(kelda::DefaultDezaKind(30), 'M');
    EXPECT_EQ(log.CountPrefix("Unknown archives type in declaration DezaArcType = week"), 1);
}

// Lines of group keywords with a field too many or without the group name
// are refused whole, each with its message.
TEST_F(Plant, GroupLinesWithAFieldTooManyOrNoGroupAreRefused) {
    // Each refused line logs one message: the first three lines and the Q line have a field too
    // many, and the two lines with no group name have none. The last line sets B's value.
    host.Set("KELDA", {{"MinMergeDays", "A,7,8"},
                       {"MinMergeDays", ",7"},
                       {"DefaultMinMergeDays", "7,9"},
                       {"QualityLimits", "Q,0.25,0.75,x"},
                       {"QualityLimits", ",0.25,0.75"},
                       {"MinMergeDays", "B,5"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(log.CountPrefix("Illegal text at the end of line: 8"), 1);
    EXPECT_EQ(log.CountPrefix("Illegal text at the end of line: 9"), 1);
    EXPECT_EQ(log.CountPrefix("Illegal text at the end of line: x"), 1);
    EXPECT_EQ(log.CountPrefix("No resource name given"), 2);
    const kelda::GrpPars* a = kelda::GrpPars::Get("A");
    // A may have no parameters at all. If it has them, the refused line must not have set its
    // value to 7.
    EXPECT_TRUE(a == nullptr || a->minMergeDays != 7u);
    EXPECT_EQ(kelda::GrpPars::Get("B")->minMergeDays, 5u);  // the good line after them
    // The refused Q line sets no quality limit.
    EXPECT_NE(kelda::DezaResCollection::Instance().Get("Q").qualityLimit1, 0.25);
}

TEST_F(Plant, AggregatesAreBoundToTheirGroupsAtTheStart) {
    FakeTypes types;
    kelda::SetAggregateTypes(&types);
    host.Set("KELDA", {{"WriteArchives", "A,," + Path("a")},
                       {"NetArchives", "N"},
                       {"Aggregates", "A,1m:D|1h:M,Avg"},
                       {"Aggregates", "N,1m"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    int aggregate_groups = 0;
    for (kelda::GRP* g : kelda::GRP::All()) {
        // Every group that is not raw here is an aggregate group built from A.
        if (!g->IsRaw()) {
            ++aggregate_groups;
            EXPECT_EQ(static_cast<kelda::GrpDeza*>(g)->Source(), kelda::GRP::Find("A"));
        }
    }
    // Three types (QGood, QBad and Avg) over two periods (1m and 1h) give 3 × 2 = 6 aggregate
    // groups, all sourced from A.
    EXPECT_EQ(aggregate_groups, 6);  // QGood, QBad and Avg over two periods
    // A network group cannot be aggregated: a counted configuration error.
    EXPECT_EQ(log.CountPrefix("Network archives N cannot be aggregated"), 1);
    EXPECT_EQ(ini.ErrorCount(), 1);
}

}  // namespace
