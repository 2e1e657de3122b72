// Server searches: which finds are answered, what the answer carries, and
// the aggregate-profile blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "engine/Aggregatorlink.h"
#include "engine/IniDecl.h"
#include "hostlibs/aggregator/aggregator.h"
#include "variables/Grp.h"

namespace net_test {
namespace {

class FindServerTest : public ServerFixture {
protected:
    Bytes Find(uint16_t length, const std::string& resource = "G1", uint16_t flags = 0x20) {
        Bytes r(std::max<uint16_t>(length, 70), 0);
        r[0] = BRLINK_FIND_SERVER;
        Put16(&r[1], 5);
        std::memcpy(&r[8], "TESTA", 5);
        std::memcpy(&r[24], "KELDA", 5);
        std::memcpy(&r[40], resource.data(), std::min<size_t>(resource.size(), 16));
        Put16(&r[60], 0x0600);
        Put16(&r[62], 1);
        Put16(&r[64], flags);
        r.resize(length);
        return r;
    }
    static uint16_t U16(const Bytes& b, size_t at) {
        uint16_t v = 0;
        std::memcpy(&v, &b[at], 2);
        return v;
    }
};

TEST_P(FindServerTest, AnswersByLengthAndGroup) {
    const uint16_t own = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;
    // Below 64 bytes (clients before version 6): no answer.
    Bytes r = Find(63);
    const Bytes before = r;
    EXPECT_EQ(server_->FindServer(r.data(), 63), BRLINK_CALLB_OK);
    EXPECT_EQ(r, before);
    // 64 and 65 bytes: answered, the flags not touched.
    for (uint16_t n : {uint16_t(64), uint16_t(65)}) {
        r = Find(n);
        EXPECT_EQ(server_->FindServer(r.data(), n), BRLINK_CALLB_IMMANS) << n;
        EXPECT_EQ(U16(r, 60), own) << n;
        EXPECT_EQ(U16(r, 58), kelda::CliActive()) << n;
        EXPECT_EQ(U16(r, 62), 2) << n;  // the group's pack version
    }
    // 70 bytes: the flags gain 0x140; a zero at 68 asks for no profile.
    r = Find(70);
    EXPECT_EQ(server_->FindServer(r.data(), 70), BRLINK_CALLB_IMMANS);
    EXPECT_EQ(U16(r, 64), 0x160);
    EXPECT_EQ(r[68], 0);
    // A group this archive does not have, and a group of network variables.
    r = Find(70, "NOGROUP");
    EXPECT_EQ(server_->FindServer(r.data(), 70), BRLINK_CALLB_OK);
    EXPECT_EQ(U16(r, 60), 0x0600);
    group_->Net()->access = 'N';
    r = Find(70);
    EXPECT_EQ(server_->FindServer(r.data(), 70), BRLINK_CALLB_OK);
    group_->Net()->access = 'W';
    // During the initial merge and while stopping: no answer.
    kelda::SetMergePhase(1);
    r = Find(70);
    EXPECT_EQ(server_->FindServer(r.data(), 70), BRLINK_CALLB_OK);
    kelda::SetMergePhase(0);
    kelda::SetStopPhase(1);
    r = Find(70);
    EXPECT_EQ(kelda::SrvCbk(r.data(), 70), BRLINK_CALLB_STOPPING);
    EXPECT_EQ(server_->FindServer(r.data(), 70), BRLINK_CALLB_OK);
    kelda::SetStopPhase(0);
}

TEST_P(FindServerTest, SlaveGroupsAndLongNames) {
    group_->Net()->slave = 1;
    Bytes r = Find(70);
    EXPECT_EQ(server_->FindServer(r.data(), 70), BRLINK_CALLB_IMMANS);
    EXPECT_EQ(U16(r, 58), 0x4000 + kelda::CliActive());
    EXPECT_EQ(U16(r, 64), 0x20 | 0x144);
    // A name longer than the 15 characters a client sends.
    Group("LONGGROUPNAME_XYZ");
    r = Find(70, "LONGGROUPNAME_X");
    EXPECT_EQ(server_->FindServer(r.data(), 70), BRLINK_CALLB_IMMANS);
}

TEST_P(FindServerTest, ReadAccessLimitsTheAnswers) {
    kelda::TheIniDeclarations().AddReadAccess("OTHER", "<NONE>");
    Bytes r = Find(70);
    EXPECT_EQ(server_->FindServer(r.data(), 70), BRLINK_CALLB_OK);
    kelda::TheIniDeclarations().AddReadAccess("TESTA", "<NONE>");
    r = Find(70);
    EXPECT_EQ(server_->FindServer(r.data(), 70), BRLINK_CALLB_IMMANS);
}

// Profile blocks: without a plug-in empty; with it every plug-in aggregate
// in a kind-2 block, and an overflow where they do not fit.
TEST_P(FindServerTest, ProfileBlocks) {
    std::vector<uint8_t> out(64, 0xEE);
    ASSERT_EQ(kelda::ServerProfileAggregates(group_, 1, out.data(), 64), 6);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(kelda::ServerProfileAggregates(group_, 3, out.data(), 64), 0);
    ASSERT_TRUE(kelda::StartAggregator());
    const uint32_t* all = nullptr;
    const int32_t n = kelda::AggregatorApi()->GetAllAggregates(&all);
    ASSERT_GT(n, 1);
    std::vector<uint8_t> big(10 + 4 * static_cast<size_t>(n), 0);
    ASSERT_EQ(kelda::ServerProfileAggregates(group_, 2, big.data(), static_cast<int32_t>(big.size())),
              static_cast<int32_t>(big.size()));
    EXPECT_EQ(big[1], 0);
    EXPECT_EQ(U16(Bytes(big.begin(), big.end()), 4), n);
    for (int32_t i = 0; i < n; ++i) {
        uint32_t id = 0;
        std::memcpy(&id, &big[10 + 4 * i], 4);
        EXPECT_NE(std::find(all, all + n, id), all + n);
    }
    std::vector<uint8_t> small(10 + 4, 0);
    ASSERT_EQ(kelda::ServerProfileAggregates(group_, 2, small.data(), 14), 14);
    EXPECT_EQ(small[1], 1);  // overflow
    EXPECT_EQ(U16(Bytes(small.begin(), small.end()), 4), 1);
    kelda::StopAggregator();
    // A find record that asks for a kind-1 block gets it behind offset 68.
    Bytes r = Find(120);
    r[68] = 1;
    EXPECT_EQ(server_->FindServer(r.data(), 120), BRLINK_CALLB_IMMANS);
    EXPECT_EQ(r[68], 1);
    EXPECT_EQ(r[68 + 6], 0);
}

NET_ON_MEMORY_DISK(FindServerTest);

}  // namespace
}  // namespace net_test
