/*
 * Drives the aggregate catalog end to end: the plug-in is started from the host library
 * directories, the catalog is installed, and the host object's EnumAggregates fills two parallel
 * text lists of equal length, the aggregate names and their descriptions, which are checked by
 * position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/AggregatorCatalog.h"
#include "api/Htapi.h"
#include "api/TextList.h"
#include "engine/Aggregatorlink.h"
#include "hostlibs/HostLibPaths.h"

namespace {

using kelda_test::TextList;

// The host object lists the loaded plug-in's aggregates, and none once it
// is unloaded.
TEST(AggregatorCatalog, HostObjectListsThePluginsAggregates) {
    AddHostLibDirs();
    ASSERT_TRUE(kelda::StartAggregator());
    kelda::InstallAggregateCatalog();
    IHT* object = CreateObject("IHT");
    ASSERT_NE(object, nullptr);
    TextList first, second;
    EXPECT_EQ(object->vtbl->EnumAggregates(object, &first.list, &second.list), 0);
    ASSERT_EQ(first.texts.size(), 13u);
    ASSERT_EQ(second.texts.size(), 13u);
    EXPECT_EQ(first.texts[0], u"Time-weighted average");
    EXPECT_EQ(second.texts[0], u"Average of the value over time");
    EXPECT_EQ(first.texts[6], u"Share of good quality");
    EXPECT_EQ(first.texts[7], u"Share of bad quality");
    kelda::StopAggregator();
    TextList after;
    // Both outputs point at one list, so an entry from either would show up in after.
    EXPECT_EQ(object->vtbl->EnumAggregates(object, &after.list, &after.list), 0);
    EXPECT_TRUE(after.texts.empty());
    kelda::RemoveAggregateCatalog();
    object->vtbl->Destroy(object);
}

}  // namespace
