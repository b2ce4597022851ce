// The hard-link registry shared by many threads that meet the same objects at
// the same moment: each object is registered by exactly one of them, and every
// other thread is answered with that thread's path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node_test_util.h"

namespace {

constexpr int thread_count = 16;
constexpr int object_count = 10000;

// Object i: inode i / 2 on one of two devices, so that pairs of objects share
// an inode number.
constexpr uint64_t dev_of(int i) {
    return 100 + i % 2;
}
constexpr uint64_t ino_of(int i) {
    return 5000 + i / 2;
}

TEST(RegistryThreads, ExactlyOneFirstSightingPerObjectAndNoneLost) {
    std::vector<std::string> paths;
    for (int t = 0; t < thread_count; ++t)
        paths.push_back("thread " + std::to_string(t));
    nodes_test::registry reg;

    // answers[t][i]: what thread t was told about object i.
    std::vector<std::vector<const char *>> answers(thread_count,
                                                   std::vector<const char *>(object_count));
    std::barrier start(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Half the threads go up and half go down, so that each object is
            // met by several threads at nearly the same moment.
            for (int k = 0; k < object_count; ++k) {
                int i = t % 2 == 0 ? k : object_count - 1 - k;
                answers[t][i] =
                    skorva_linklist_get_or_put(reg.get(), dev_of(i), ino_of(i), paths[t].c_str());
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    for (int i = 0; i < object_count; ++i) {
        int first_sightings = 0;
        const char *first_path = nullptr;
        for (int t = 0; t < thread_count; ++t) {
            if (answers[t][i] == nullptr) {
                ++first_sightings;
                first_path = paths[t].c_str();
            }
        }
        ASSERT_EQ(first_sightings, 1) << "object " << i;
        for (int t = 0; t < thread_count; ++t) {
            if (answers[t][i] != nullptr) {
                ASSERT_EQ(answers[t][i], first_path) << "object " << i << ", thread " << t;
            }
        }
        skorva_link *link = skorva_linklist_get(reg.get(), dev_of(i), ino_of(i));
        ASSERT_NE(link, nullptr) << "object " << i;
        EXPECT_EQ(link->path, first_path);
    }

    std::set<std::pair<uint64_t, uint64_t>> keys;
    for (const skorva_link *link = reg.get()->head; link != nullptr; link = link->next)
        keys.emplace(link->dev, link->ino);
    EXPECT_EQ(keys.size(), std::size_t{object_count});
    EXPECT_EQ(reg.size(), std::size_t{object_count});

    // Draining releases every element; the leak checker of the sanitizer
    // build sees any that it does not.
    skorva_linklist_drain(reg.get());
    EXPECT_EQ(reg.get()->head, nullptr);
}

// Lookups, insertions and a drain at the end from many threads at once: the
// lock must cover every walk, or the sanitizer build sees the race.
TEST(RegistryThreads, PushAndGetFromManyThreads) {
    nodes_test::registry reg;
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                auto *link = static_cast<skorva_link *>(std::malloc(sizeof(skorva_link)));
                *link =
                    skorva_link{nullptr, static_cast<uint64_t>(t), static_cast<uint64_t>(k), "p"};
                skorva_linklist_push(reg.get(), link);
                if (skorva_linklist_get(reg.get(), t, k) == link)
                    found.fetch_add(1);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(found.load(), thread_count * 200);
    EXPECT_EQ(reg.size(), std::size_t{thread_count} * 200);
}

std::string link_target(int l) {
    return std::string(100 + l, static_cast<char>('a' + l % 26));
}

// Node creation from many threads over one tree with one registry: of all
// the creations that meet one object, exactly one gives a regular node with
// the contents, and every other names the path of that one. Symbolic links
// are read by every thread at once.
TEST(RegistryThreads, NodeCreationFromManyThreadsRegistersEachObjectOnce) {
    constexpr int files = 40;
    constexpr int names_per_file = 4;
    constexpr int threads_at_once = 8;
    skorva_test::temp_dir dir;
    std::vector<std::string> paths; // file f's names at f * names_per_file ...
    for (int f = 0; f < files; ++f) {
        const std::string first = dir.file("f" + std::to_string(f) + "-0");
        skorva_test::write_file(first, skorva_test::bytes(f + 1, static_cast<uint8_t>(f)));
        paths.push_back(first);
        for (int n = 1; n < names_per_file; ++n) {
            paths.push_back(dir.file("f" + std::to_string(f) + "-" + std::to_string(n)));
            ASSERT_EQ(::link(first.c_str(), paths.back().c_str()), 0);
        }
    }
    std::vector<std::string> links;
    for (int l = 0; l < files; ++l) {
        links.push_back(dir.file("l" + std::to_string(l)));
        ASSERT_EQ(::symlink(link_target(l).c_str(), links.back().c_str()), 0);
    }

    struct outcome {
        skorva_filetype kind = reserved; // no node made
        std::string target;
        std::size_t size;
    };
    // outcomes[t][i]: what thread t made of paths[i]; link_targets[t][l] of links[l].
    std::vector<std::vector<outcome>> outcomes(threads_at_once, std::vector<outcome>(paths.size()));
    std::vector<std::vector<std::string>> link_targets(threads_at_once,
                                                       std::vector<std::string>(links.size()));
    nodes_test::registry reg;
    std::barrier start(threads_at_once);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_at_once; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (std::size_t k = 0; k < paths.size(); ++k) {
                std::size_t i = t % 2 == 0 ? k : paths.size() - 1 - k;
                skorva_node *node = skorva_create_node(paths[i].c_str(), md5, reg.get());
                if (node == nullptr)
                    continue;
                outcomes[t][i].kind = node->filetype.tag;
                if (node->filetype.tag == hardlink)
                    outcomes[t][i].target = nodes_test::name_of(node->filetype.target);
                if (node->filetype.tag == regular)
                    outcomes[t][i].size = node->filetype.file.len.val;
                skorva_node_deinit(node);
                if (k < links.size()) {
                    node = skorva_create_node(links[k].c_str(), md5, reg.get());
                    if (node != nullptr && node->filetype.tag == softlink)
                        link_targets[t][k] = nodes_test::name_of(node->filetype.target);
                    skorva_node_deinit(node);
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    for (int f = 0; f < files; ++f) {
        std::string winner;
        int regular_nodes = 0;
        for (int t = 0; t < threads_at_once; ++t) {
            for (int n = 0; n < names_per_file; ++n) {
                const outcome &o = outcomes[t][f * names_per_file + n];
                if (o.kind == regular) {
                    ++regular_nodes;
                    winner = paths[f * names_per_file + n];
                    EXPECT_EQ(o.size, std::size_t(f + 1));
                }
            }
        }
        ASSERT_EQ(regular_nodes, 1) << "file " << f;
        for (int t = 0; t < threads_at_once; ++t) {
            for (int n = 0; n < names_per_file; ++n) {
                const outcome &o = outcomes[t][f * names_per_file + n];
                if (o.kind != regular) {
                    EXPECT_EQ(o.kind, hardlink);
                    EXPECT_EQ(o.target, winner.substr(1)) << "the winner's path in normal form";
                }
            }
        }
    }
    for (int t = 0; t < threads_at_once; ++t) {
        for (int l = 0; l < files; ++l)
            EXPECT_EQ(link_targets[t][l], link_target(l)) << t << " " << l;
    }
    EXPECT_EQ(reg.size(), std::size_t{files});
}

} // namespace
