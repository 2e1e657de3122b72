// The variables-database link against the SQLite stand-in, and a plant whose
// variables come from the database because no variables section is declared.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "StartTree.h"
#include "engine/Bkup.h"
#include "engine/Ini.h"
#include "engine/IniDecl.h"
#include "engine/Settings.h"
#include "engine/VarBase.h"
#include "hostlibs/HostLibPaths.h"
#include "hostlibs/tolmek/tolmek.h"
#include "platform/CodePage.h"
#include "platform/Library.h"
#include "platform/TempDir.h"
#include "storage/LogCapture.h"
#include "variables/Cnd.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarMap.h"

namespace {

// The stand-in's controls, reached through the library the link loads.
struct Tolmek {
    Tolmek() {
        AddHostLibDirs();
        lib = platform::LoadLibraryByName("Tolmek");
        create = reinterpret_cast<int32_t (*)(const char*)>(
            platform::GetLibrarySymbol(lib, "Tolmek_CreateDatabase"));
        add = reinterpret_cast<int32_t (*)(const char*, const char*, const char*, const char*)>(
            platform::GetLibrarySymbol(lib, "Tolmek_AddRow"));
        setDb = reinterpret_cast<void (*)(const char*)>(
            platform::GetLibrarySymbol(lib, "Tolmek_SetDatabase"));
        setVersion = reinterpret_cast<void (*)(uint32_t, uint32_t)>(
            platform::GetLibrarySymbol(lib, "Tolmek_SetVersion"));
        failRow = reinterpret_cast<void (*)(int32_t)>(
            platform::GetLibrarySymbol(lib, "Tolmek_FailRow"));
    }
    ~Tolmek() {
        if (setVersion) setVersion(6, 1);
        if (failRow) failRow(0);
        if (setDb) setDb(nullptr);
        platform::FreeLibraryHandle(lib);
    }
    bool Ready() const { return create && add && setDb && setVersion && failRow; }
    void* lib = nullptr;
    int32_t (*create)(const char*) = nullptr;
    int32_t (*add)(const char*, const char*, const char*, const char*) = nullptr;
    void (*setDb)(const char*) = nullptr;
    void (*setVersion)(uint32_t, uint32_t) = nullptr;
    void (*failRow)(int32_t) = nullptr;
};

// One database row as three texts; a pars of "<null>" is passed by Fill as a null pointer, so a
// row can carry a null parameters field.
struct Row {
    std::string name, archive, pars;
};

class VarBaseTest : public kelda_test::StartTree {
protected:
    VarBaseTest() { db = dir / "vars.db"; }
    // The state goes before the stand-in's link is undone.
    ~VarBaseTest() override { kelda_test::ResetConfigState(); }

    void Fill(const std::vector<Row>& rows) {
        ASSERT_TRUE(tolmek.Ready());
        ASSERT_EQ(tolmek.create(db.c_str()), 0);
        for (const Row& r : rows) {
            ASSERT_EQ(tolmek.add(db.c_str(), r.name.c_str(), r.archive.c_str(),
                                 r.pars == "<null>" ? nullptr : r.pars.c_str()),
                      0);
        }
        tolmek.setDb(db.c_str());
    }

    // Reads the table as the link sees it: the first ReadVariables call passes true, later calls
    // pass false, and the loop stops at the first nonzero return. No interface gives an empty
    // vector.
    std::vector<Row> ReadAll() {
        std::vector<Row> out;
        kelda::VarBase base;
        if (!base.HasInterface()) return out;
        std::u16string n, a, p;
        for (int32_t r = base.ReadVariables(&n, &a, &p, true); r == 0;
             r = base.ReadVariables(&n, &a, &p, false)) {
            out.push_back({platform::Utf16ToUtf8(n), platform::Utf16ToUtf8(a),
                           platform::Utf16ToUtf8(p)});
        }
        return out;
    }

    // A variables file of one line declaring FROMFILE with kind D, for the test that gives the
    // start its own variables section.
    void WriteDefs() {
        std::ofstream out(dir / "boiler.def");
        out << "FROMFILE,D\n";
    }

    Tolmek tolmek;
    std::string db;
};

// Both minor versions 1 and 0 are read, and each must give the same two rows.
TEST_F(VarBaseTest, RowsAndFieldsGiveTheSameTexts) {
    Fill({{"A", "G", "D,1s"}, {"B", "G", "<null>"}});
    for (uint32_t minor : {1u, 0u}) {
        tolmek.setVersion(6, minor);
        const std::vector<Row> rows = ReadAll();
        ASSERT_EQ(rows.size(), 2u) << minor;
        EXPECT_EQ(rows[0].name, "A");
        EXPECT_EQ(rows[0].pars, "D,1s");
        EXPECT_EQ(rows[1].name, "B");
        EXPECT_EQ(rows[1].pars, "");  // null reads as empty
    }
}

// Majors 5 and 7 are each refused once, which gives the two log lines counted below.
TEST_F(VarBaseTest, OtherMajorVersionsAreRefused) {
    Fill({{"A", "G", "D"}});
    for (uint32_t major : {5u, 7u}) {
        tolmek.setVersion(major, 1);
        kelda::VarBase base;
        EXPECT_FALSE(base.HasInterface()) << major;
    }
    EXPECT_EQ(log.Count("Tolmek - Version not compatible"), 2);
}

// With failRow(2) the second row comes back empty while the third still reads as C. That happens
// once per minor version, hence two error lines.
TEST_F(VarBaseTest, AFailingRowGivesEmptyTextsAndReadingGoesOn) {
    Fill({{"A", "G", "D"}, {"B", "G", "D"}, {"C", "G", "D"}});
    for (uint32_t minor : {1u, 0u}) {
        tolmek.setVersion(6, minor);
        tolmek.failRow(2);
        const std::vector<Row> rows = ReadAll();
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[1].name, "");
        EXPECT_EQ(rows[1].pars, "");
        EXPECT_EQ(rows[2].name, "C");
    }
    EXPECT_EQ(log.CountPrefix("Variables Database error: "), 2);
}

// Without a VARIABLEBASE section in the host's configuration the database is not used; a section
// with a Server key is enough to turn it on.
TEST_F(VarBaseTest, NoHostSectionMeansNoDatabase) {
    EXPECT_FALSE(kelda::VarBase::CallBrcall());
    host.Set("VARIABLEBASE", {{"Server", "x"}});
    EXPECT_TRUE(kelda::VarBase::CallBrcall());
}

// T2's two sets give two variables: D with a period of 10 s and Y with 60 s. T3's empty text
// declares nothing, and T4 names an archive that is not written. That leaves BOILER with T1 D, T2
// D and T2 Y, which makes 3.
TEST_F(VarBaseTest, PlantReadsItsVariablesFromTheDatabase) {
    Fill({{"T1", "BOILER", "D,1s"},
          {"T2", "BOILER", "D,10s;Y,1m"},  // two sets: declared twice
          {"T3", "BOILER", ""},            // nothing declared
          {"T4", "NOSUCH", "D,1s"}});
    host.Set("VARIABLEBASE", {{"Server", "x"}});
    host.Set("KELDA", {{"WriteArchives", "BOILER,," + (dir / "data")}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    ASSERT_NE(Var(u"T1", 'D'), nullptr);
    ASSERT_NE(Var(u"T2", 'D'), nullptr);
    ASSERT_NE(Var(u"T2", 'Y'), nullptr);
    EXPECT_EQ(Var(u"T2", 'D')->Period(), 10);
    EXPECT_EQ(Var(u"T2", 'Y')->Period(), 60);
    EXPECT_EQ(kelda::VarMap::Instance().FindVar(u"T3"), nullptr);
    EXPECT_EQ(log.Count("Initialization error of NOSUCH resource of variable T4"), 1);
    EXPECT_EQ(kelda::GRP::Find("BOILER")->VarCount(), 3u);
}

// When the host names a Variables file, that file's declarations are used and the database row T1
// is not declared.
TEST_F(VarBaseTest, DatabaseIsNotReadWhenAVariablesSectionExists) {
    Fill({{"T1", "BOILER", "D,1s"}});
    WriteDefs();
    host.Set("VARIABLEBASE", {{"Server", "x"}});
    host.Set("KELDA", {{"WriteArchives", "BOILER,," + (dir / "data")},
                       {"Variables", dir / "boiler.def"}});
    EXPECT_EQ(ini.Start("plant.ini"), 0);
    EXPECT_EQ(Var(u"T1", 'D'), nullptr);
    EXPECT_NE(Var(u"FROMFILE", 'D'), nullptr);
}

}  // namespace
