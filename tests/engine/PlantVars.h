// The plant's write group of the manager-registration tests, the archived
// variables made in it, and the registrations refused whatever the manager.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarMap.h"

namespace kelda_test {

// A raw write group, as the archive makes one for variables the manager fills.
inline kelda::GrpRaw* NewWriteGroup(const std::string& name) {
    auto* g = new kelda::GrpRaw(name);
    g->SetOption1();
    g->Net()->access = 'W';
    return g;
}

// Every group and variable goes, and with them their registrations.
inline void DeleteGroupsAndVars() {
    kelda::GRP::DeleteAll();
    kelda::VarMap::Instance().Clear();
}

// Creates an archived variable of the kind, one value every 10 s, in the group.
inline int32_t CreatePlantVar(kelda::GRP* g, const std::u16string& name, char kind,
                              uint32_t attributes, kelda::VAR** out) {
    kelda::ArcVarConfig c;
    c.SetName(name);
    c.SetKind(static_cast<uint8_t>(kind));
    c.SetInterval(10);
    c.SetCount(1);
    c.SetAttributes(attributes);
    return kelda::VAR::CreateVar(&c, out, g, 'W');
}

// One variable for each way of taking values: notified (a plain variable
// of the given name), pushed (DB_PUSH, every value) and simulated (DB_NOPUSH,
// every value, simulated). The plant defines the three names.
struct ThreeWays {
    kelda::VAR* notified = nullptr;
    kelda::VAR* pushed = nullptr;
    kelda::VAR* simulated = nullptr;
};
inline void CreateThreeWays(kelda::GRP* g, const std::u16string& notified, ThreeWays* out) {
    ASSERT_EQ(CreatePlantVar(g, notified, 'D', 0, &out->notified), 0);
    ASSERT_EQ(CreatePlantVar(g, u"DB_PUSH", 'B', kelda::kAttrAll, &out->pushed), 0);
    ASSERT_EQ(CreatePlantVar(g, u"DB_NOPUSH", 'B', kelda::kAttrAll | kelda::kAttrSimulation,
                             &out->simulated),
              0);
}

// A registration refused, with what the creation gives: the plant has the
// names ARRAY (several elements), FLOW (a float) and DB_NOPUSH (a database
// variable that cannot push), but not NO_SUCH.
struct Refusal {
    const char16_t* name;
    char kind;
    uint32_t attributes;
    int32_t result;
};
inline constexpr Refusal kRefusals[] = {
    {u"NO_SUCH", 'D', 0, kelda::kVarErrBrmenUnknown},
    {u"ARRAY", 'D', 0, kelda::kVarErrNotScalar},
    {u"FLOW", 'D', kelda::kAttrAll, kelda::kVarErrAllKind},
    {u"DB_NOPUSH", 'B', kelda::kAttrAll, kelda::kVarErrAllRefused},
};

}  // namespace kelda_test
