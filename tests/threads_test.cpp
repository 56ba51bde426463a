// Many threads, each with instances of its own, created, run and freed at
// once while every thread also asks for the descriptor. Built with
// ThreadSanitizer in the test suite, this shows the plugin shares nothing.

#include "plugin_host.h"
#include "random_cases.h"
#include "reference.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace span_map_test;

TEST(Threads, InstancesRunConcurrently)
{
    ASSERT_NE(descriptor(), nullptr);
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
                    data.back().connect_all(*live.back());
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
