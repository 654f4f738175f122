#include "engine/vfs/vfs_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace tidyfat::testing {
namespace {

// Checks every answer of `chain` against `model` (cluster -> position), and
// that clusters around the held ones are not found.
void ExpectSame(const VirtualChain& chain, const std::vector<CLUSTER>& model) {
    ASSERT_EQ(chain.Size(), model.size());
    std::map<CLUSTER, std::uint32_t> positions;
    for (std::uint32_t i = 0; i < model.size(); i++) {
        EXPECT_EQ(chain.At(i), model[i]) << i;
        positions[model[i]] = i;
    }
    for (const auto& [cluster, position] : positions) {
        for (CLUSTER c : {cluster - 1, cluster, cluster + 1}) {
            std::uint32_t found = 0xFFFFFFFF;
            const auto it = positions.find(c);
            ASSERT_EQ(chain.Find(c, &found), it != positions.end()) << c;
            if (it != positions.end()) {
                EXPECT_EQ(found, it->second) << c;
            }
        }
    }
    std::uint32_t found = 0;
    EXPECT_FALSE(chain.Find(0, &found));
    // The ascending answers, around every cluster held and past the ends.
    std::vector<CLUSTER> sorted(model);
    std::sort(sorted.begin(), sorted.end());
    const auto modelNext = [&](CLUSTER from) {
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), from);
        return it != sorted.end() ? *it : CLUSTER{0};
    };
    const auto modelCount = [&](CLUSTER first, CLUSTER end) {
        return static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), end) -
                                          std::lower_bound(sorted.begin(), sorted.end(), first));
    };
    std::vector<CLUSTER> probes{0, 1, 0xFFFFFFFF};
    for (const auto& held : positions) {
        probes.push_back(held.first);
        probes.push_back(held.first + 1);
    }
    for (std::size_t i = 0; i < probes.size(); i++) {
        EXPECT_EQ(chain.NextFrom(probes[i]), modelNext(probes[i])) << probes[i];
        // A few spans, not every pair: the chains hold thousands of clusters.
        const CLUSTER end = probes[(i * 7919 + 13) % probes.size()];
        EXPECT_EQ(chain.CountIn(probes[i], end), probes[i] < end ? modelCount(probes[i], end) : 0u)
            << probes[i] << ".." << end;
    }
}

TEST(VirtualChainTest, EmptyChainHoldsNothing) {
    VirtualChain chain;
    std::uint32_t position = 0;
    EXPECT_EQ(chain.Size(), 0u);
    EXPECT_FALSE(chain.Find(2, &position));
    EXPECT_FALSE(chain.Find(0, &position));
}

// Appends, replacements and cuts in the mix the virtual files make of them
// (runs placed downwards from the top, single clusters moved anywhere, growth
// behind the last), checked against a plain model after every step; clusters
// that collide in the table are left to the sheer number of them.
TEST(VirtualChainTest, AnswersAsAPlainListDoes) {
    VirtualChain chain;
    std::vector<CLUSTER> model;
    std::uint32_t seed = 99;
    auto next = [&] { return seed = seed * 1664525 + 1013904223; };
    auto unused = [&](CLUSTER c) {
        for (CLUSTER m : model)
            if (m == c) return false;
        return true;
    };
    for (CLUSTER c = 900000; c < 905000; c++) {
        ASSERT_TRUE(chain.Append(c));
        model.push_back(c);
    }
    ExpectSame(chain, model);
    for (int round = 0; round < 40; round++) {
        for (int i = 0; i < 50; i++) {
            const std::uint32_t position = next() % static_cast<std::uint32_t>(model.size());
            CLUSTER c = 2 + next() % 1000000;
            while (!unused(c)) c++;
            chain.Replace(position, c);
            model[position] = c;
        }
        const std::uint32_t keep = static_cast<std::uint32_t>(model.size()) - next() % 50;
        chain.Truncate(keep);
        model.resize(keep);
        for (int i = 0; i < 60; i++) {
            CLUSTER c = 2 + next() % 1000000;
            while (!unused(c)) c++;
            ASSERT_TRUE(chain.Append(c));
            model.push_back(c);
        }
        ExpectSame(chain, model);
    }
    chain.Clear();
    ExpectSame(chain, {});
    ASSERT_TRUE(chain.Append(7));
    ExpectSame(chain, {7});
}

}  // namespace
}  // namespace tidyfat::testing
