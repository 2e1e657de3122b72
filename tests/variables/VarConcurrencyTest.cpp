// Counts that several threads change at once: the aggregation state of
// variables (under the data lock the call takes itself) and the users of a
// group's network part.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "VarFixture.h"

namespace {

using kelda::VAR;

class VarConcurrency : public var_test::VarTest {};

TEST_F(VarConcurrency, AggregationStateCountStaysExact) {
    auto* g = Group("G");
    std::vector<VAR*> vars;
    for (int i = 0; i < 8; ++i) vars.push_back(Make(g, u"V" + std::u16string(1, char16_t(u'0' + i)), 'D'));
    const int32_t before = VAR::VarsInDezaState2();
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    // Two threads per variable, each switching it between 2 and 1.
    for (int t = 0; t < 16; ++t) {
        VAR* v = vars[static_cast<size_t>(t % 8)];
        threads.emplace_back([v, t] {
            for (int r = 0; r < kRounds; ++r) v->SetDezaState(static_cast<int8_t>((r + t) % 2 == 0 ? 2 : 1));
        });
    }
    for (auto& th : threads) th.join();
    int32_t inTwo = 0;
    for (VAR* v : vars) inTwo += v->DezaState() == 2 ? 1 : 0;
    EXPECT_EQ(VAR::VarsInDezaState2(), before + inTwo);
    for (VAR* v : vars) v->SetDezaState(0);
    EXPECT_EQ(VAR::VarsInDezaState2(), before);
}

TEST_F(VarConcurrency, NetworkUsersBalance) {
    auto* g = Group("G");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([g] {
            for (int r = 0; r < 5000; ++r) {
                g->Net()->AddUser();
                g->Net()->ReleaseUser();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(g->Net()->Users(), 0);
}

}  // namespace
