/*
 * Tests the IHT object that CreateObject builds: a structure whose first member is a table of
 * functions that each take the object as first argument. A second table, IHTItems, sits right
 * after the IHT structure in the same block and shares its CloseItems behaviour. The fixture makes
 * one object per test and destroys it unless a test already did. The tests cover the factory's
 * name check, version and name, error texts, the aggregate list taken from an installed catalog,
 * and closing channels by handle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApiFixture.h"
#include "KeldaVersion.h"
#include "api/Htapi.h"
#include "api/TextList.h"
#include "platform/CodePage.h"
#include "storage/Keldah.h"

namespace {

using api_test::ApiTest;
using kelda::CHAN;

class HtapiTest : public ApiTest {
protected:
    HtapiTest() : object(CreateObject("IHT")) {}
    ~HtapiTest() override {
        if (object != nullptr) object->vtbl->Destroy(object);
    }
    IHT* object;
};

using kelda_test::TextList;

class FakeCatalog : public kelda::AggregateCatalog {
public:
    // The codes are not in ascending order, so the test below can show that the list keeps the
    // catalog's order.
    std::vector<uint32_t> GetAllAggregates() override { return {3, 21, 7}; }
    std::string GetAggregateText1(uint32_t code) override { return "Agg" + std::to_string(code); }
    std::string GetAggregateText2(uint32_t code) override { return "Żółw " + std::to_string(code); }
};

TEST_F(HtapiTest, FactoryKnowsOnlyItsOneName) {
    ASSERT_NE(object, nullptr);
    // The name must match exactly: no other case, no trailing space, no prefix and no longer name.
    for (const char* name : {"iht", "IHT ", "", "IHTItems", "IH"}) EXPECT_EQ(CreateObject(name), nullptr) << name;
    EXPECT_EQ(CreateObject(nullptr), nullptr);
    // Each call makes a separate object, which needs its own Destroy.
    IHT* second = CreateObject("IHT");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, object);
    second->vtbl->Destroy(second);
}

TEST_F(HtapiTest, VersionNameAndConstantSlots) {
    // The outputs start nonzero so the test can see that GetVersion writes all three.
    uint32_t major = 0, minor = 9, build = 77;
    EXPECT_EQ(object->vtbl->GetVersion(object, &major, &minor, &build), 0);
    EXPECT_EQ(major, 6u);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(build, static_cast<uint32_t>(KELDA_VERSION_BUILD_NUM));

    // Starting with a non-null pointer shows that GetName writes null while no name is set.
    KELDA_WCHAR* name = reinterpret_cast<KELDA_WCHAR*>(1);
    EXPECT_EQ(object->vtbl->GetName(object, &name), 0);
    EXPECT_EQ(name, nullptr);
    // SetName answers kHtNotImpl, yet the next GetName returns the text that was passed.
    EXPECT_EQ(object->vtbl->SetName(object, u"Panel 4"), kelda::kHtNotImpl);
    EXPECT_EQ(object->vtbl->GetName(object, &name), 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), u"Panel 4");
    // Passing null clears the stored name.
    EXPECT_EQ(object->vtbl->SetName(object, nullptr), kelda::kHtNotImpl);
    EXPECT_EQ(object->vtbl->GetName(object, &name), 0);
    EXPECT_EQ(name, nullptr);

    uint32_t value = 0;
    EXPECT_EQ(object->vtbl->Constant(object, &value), 0);
    EXPECT_EQ(value, 1u);
    object->vtbl->Nothing(object);

    const KELDA_NOTIMPL rest[] = {object->vtbl->Slot5,  object->vtbl->Slot6,  object->vtbl->Slot9,
                                  object->vtbl->Slot10, object->vtbl->Slot11, object->vtbl->Slot12,
                                  object->vtbl->Slot14, object->vtbl->Slot16, object->vtbl->Slot17,
                                  object->vtbl->Slot18, object->vtbl->Slot19};
    // Each of the 11 remaining slots answers kHtNotImpl.
    for (KELDA_NOTIMPL f : rest) EXPECT_EQ(f(object), kelda::kHtNotImpl);
}

TEST_F(HtapiTest, ErrorTextsByStatus) {
    KELDA_WCHAR* text = nullptr;
    EXPECT_EQ(object->vtbl->GetErrorText(object, 9, 0, &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"Data not ready yet");
    // Statuses are the ones that ErrorToStatus makes from internal error codes. Language 0 gives
    // the English text.
    EXPECT_EQ(object->vtbl->GetErrorText(object, static_cast<int32_t>(kelda::ErrorToStatus(-109)),
                                         0, &text),
              0);
    EXPECT_EQ(std::u16string(text), u"NULL argument");
    EXPECT_EQ(object->vtbl->GetErrorText(object, static_cast<int32_t>(kelda::ErrorToStatus(-109)),
                                         21, &text),
              0);
    // Language 21 gives the text ErrText has for kLangPolish, converted from UTF-16 to UTF-8 for
    // the comparison.
    EXPECT_EQ(platform::Utf16ToUtf8(text), kelda::ErrText(-109, kelda::kLangPolish));
    EXPECT_NE(platform::Utf16ToUtf8(text), "NULL argument");
}

TEST_F(HtapiTest, AggregatesOfTheCatalogInItsOrder) {
    TextList first, second;
    EXPECT_EQ(object->vtbl->EnumAggregates(object, &first.list, &second.list), 0);
    EXPECT_TRUE(first.texts.empty());  // no aggregator: no aggregates
    FakeCatalog catalog;
    // The catalog is set only for this call and removed right after, so other tests see none.
    kelda::SetAggregateCatalog(&catalog);
    EXPECT_EQ(object->vtbl->EnumAggregates(object, &first.list, &second.list), 0);
    kelda::SetAggregateCatalog(nullptr);
    EXPECT_EQ(first.texts, (std::vector<std::u16string>{u"Agg3", u"Agg21", u"Agg7"}));
    // Both texts of each code come through as UTF-16, non-ASCII letters included.
    EXPECT_EQ(second.texts, (std::vector<std::u16string>{u"Żółw 3", u"Żółw 21", u"Żółw 7"}));
}

TEST_F(HtapiTest, CloseItemsClosesEachAndStoresEachStatus) {
    Var(u"A1");
    Var(u"B1");
    KELDA_CHAN a = KELDA_OPEN("A1", 'D');
    KELDA_CHAN b = KELDA_OPEN("B1", 'D');
    // The same variable is opened twice and the second handle closed, so it is a closed handle
    // when it reaches CloseItems.
    KELDA_CHAN closed = KELDA_OPEN("A1", 'D');
    ASSERT_EQ(KELDA_CLOSE(closed), 0);
    KELDA_CHAN handles[] = {a, closed, b};
    // The status array is passed by address. The 55s show that every entry is overwritten.
    int32_t results[3] = {55, 55, 55};
    int32_t* out = results;
    EXPECT_EQ(object->vtbl->CloseItems(object, 3, handles, &out), 0);
    EXPECT_EQ(results[0], static_cast<int32_t>(kelda::ErrorToStatus(0)));
    // The refused handle gets the status of error -109. Its failure does not stop the handles
    // after it, and the call as a whole still answers 0.
    EXPECT_EQ(results[1], static_cast<int32_t>(kelda::ErrorToStatus(-109)));
    EXPECT_EQ(results[2], static_cast<int32_t>(kelda::ErrorToStatus(0)));
    EXPECT_EQ(static_cast<CHAN*>(a)->users.load(), 0);
    EXPECT_EQ(static_cast<CHAN*>(b)->users.load(), 0);
}

// Without the array of handles nothing is closed; without the status array
// (a null pointer, or a pointer to none) every handle is closed and the call
// answers 0, as with one.
TEST_F(HtapiTest, CloseItemsWithoutItsArrays) {
    Var(u"A1");
    KELDA_CHAN a = KELDA_OPEN("A1", 'D');
    int32_t results[1] = {55};
    int32_t* out = results;
    EXPECT_EQ(object->vtbl->CloseItems(object, 1, nullptr, &out), kelda::kHtFail);
    EXPECT_EQ(static_cast<CHAN*>(a)->users.load(), 1);
    EXPECT_EQ(results[0], 55);
    EXPECT_EQ(object->vtbl->CloseItems(object, 0, nullptr, nullptr), 0);
    int32_t* none = nullptr;
    for (int32_t** status : {static_cast<int32_t**>(nullptr), &none}) {
        KELDA_CHAN h = KELDA_OPEN("A1", 'D');
        ASSERT_NE(h, nullptr);
        KELDA_CHAN handles[] = {h};
        EXPECT_EQ(object->vtbl->CloseItems(object, 1, handles, status), 0);
        EXPECT_EQ(static_cast<CHAN*>(h)->users.load(), 0);
    }
    EXPECT_EQ(KELDA_CLOSE(a), 0);
}

TEST_F(HtapiTest, ItemsTableEntersTheObjectsSlots) {
    // The items table begins sizeof(IHT) bytes after the object's start.
    auto* items = reinterpret_cast<IHTItems*>(reinterpret_cast<char*>(object) + sizeof(IHT));
    Var(u"A1");
    KELDA_CHAN a = KELDA_OPEN("A1", 'D');
    KELDA_CHAN handles[] = {a};
    int32_t results[1] = {55};
    int32_t* out = results;
    EXPECT_EQ(items->vtbl->CloseItems(items, 1, handles, &out), 0);
    EXPECT_EQ(results[0], static_cast<int32_t>(kelda::ErrorToStatus(0)));
    EXPECT_EQ(static_cast<CHAN*>(a)->users.load(), 0);
    for (auto f : {items->vtbl->Slot0, items->vtbl->Slot1, items->vtbl->Slot2, items->vtbl->Slot4,
                   items->vtbl->Slot5, items->vtbl->Slot6, items->vtbl->Slot7})
        EXPECT_EQ(f(items), kelda::kHtNotImpl);
}

TEST_F(HtapiTest, DestroyingTheObjectLeavesTheHostsChannelsAndArchivesAlone) {
    kelda::VAR* v = Var(u"A1");
    KELDA_CHAN a = KELDA_OPEN("A1", 'D');
    object->vtbl->Destroy(object);
    object = nullptr;
    // Destroy leaves the channel open with its one user and the variable in place.
    EXPECT_EQ(static_cast<CHAN*>(a)->users.load(), 1);
    EXPECT_FALSE(v->Removed());
}

}  // namespace
