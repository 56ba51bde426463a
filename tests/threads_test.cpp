// Many threads, each with instances of its own, created, run and freed at
// once while every thread also asks for the descriptor. Each instance leaves
// its own subset of inputs unconnected, so the default values, the one thing
// all instances read in common, are read from every thread too. Built with
// ThreadSanitizer in the test suite, this shows the plugin shares nothing.

#include "plugin_host.h"
#include "random_cases.h"
#include "reference.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace span_map_test;

TEST(Threads, InstancesRunConcurrently)
{
    // The test host's own set-up, done once before any thread starts.
    ASSERT_NE(descriptor(), nullptr);
    ASSERT_TRUE(variant_under_test().error.empty());
    constexpr int threads = 16, rounds = 50, instances = 3;
    std::atomic<int> mismatches{0}, blocks{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Rng rng(static_cast<uint64_t>(t) + 1);
            for (int round = 0; round < rounds; ++round) {
                if (entry_point()(0) != descriptor() || entry_point()(1) != nullptr) {
                    ++mismatches;
                }
                std::vector<std::unique_ptr<Instance>> live;
                std::vector<Block> data;
                for (int k = 0; k < instances; ++k) {
                    live.push_back(std::make_unique<Instance>());
                    data.push_back(random_block(1 + rng.below(700), rng.next()));
                    Block& b = data.back();
                    b.connect_all(*live.back());
                    const auto unconnected = static_cast<uint32_t>(round * instances + k + t) % 32u;
                    for (uint32_t p = IN_MIN; p < OUTPUT; ++p) {
                        if (unconnected >> p & 1) {
                            live.back()->connect(p, static_cast<void*>(nullptr));
                            std::fill(b.port[p].begin(), b.port[p].end(), published_defaults[p]);
                        }
                    }
                }
                for (int k = 0; k < instances; ++k) {
                    Block& b = data[static_cast<size_t>(k)];
                    live[static_cast<size_t>(k)]->run(static_cast<uint32_t>(b.size()));
                    for (size_t i = 0; i < b.size(); ++i) {
                        if (!same_result(reference_at(b, i), b.port[OUTPUT][i])) {
                            ++mismatches;
                        }
                    }
                    ++blocks;
                }
            }
        });
    }
    for (std::thread& th : pool) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(blocks.load(), threads * rounds * instances);
}
