// The hard-link registry on one thread.
#include <gtest/gtest.h>

#include <cstdlib>

#include "node_test_util.h"

namespace {

using nodes_test::registry;

skorva_link *new_link(uint64_t dev, uint64_t ino, const char *path) {
    auto *link = static_cast<skorva_link *>(std::malloc(sizeof(skorva_link)));
    *link = skorva_link{nullptr, dev, ino, path};
    return link;
}

constexpr uint64_t dev = 2049;

TEST(Registry, GetOnAnEmptyRegistryFindsNothing) {
    registry reg;
    EXPECT_EQ(skorva_linklist_get(reg.get(), dev, 7), nullptr);
    EXPECT_EQ(reg.size(), 0u);
}

TEST(Registry, FirstSightingRegistersLaterOnesReturnTheFirstPathItself) {
    const char path_a[] = "dir/a";
    const char path_b[] = "dir/b";
    const char path_c[] = "dir/c";
    registry reg;
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), dev, 7, path_a), nullptr);
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), dev, 7, path_b), path_a) << "not a copy";
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), dev, 8, path_c), nullptr);
    EXPECT_EQ(reg.size(), 2u);

    skorva_link *seven = skorva_linklist_get(reg.get(), dev, 7);
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven->dev, dev);
    EXPECT_EQ(seven->ino, 7u);
    EXPECT_EQ(seven->path, path_a);
    EXPECT_EQ(reg.get()->head->ino, 8u) << "newest first";
}

TEST(Registry, DrainEmptiesTheRegistryForTheNextArchive) {
    const char first[] = "first";
    const char again[] = "again";
    registry reg;
    skorva_linklist_drain(reg.get()); // on an empty registry: nothing happens
    EXPECT_EQ(reg.get()->head, nullptr);

    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), dev, 7, first), nullptr);
    skorva_linklist_drain(reg.get());
    EXPECT_EQ(reg.get()->head, nullptr);
    EXPECT_EQ(skorva_linklist_get(reg.get(), dev, 7), nullptr);

    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), dev, 7, again), nullptr);
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), dev, 7, first), again);
}

TEST(Registry, GetReturnsTheNewestOfTwoPushedWithOneKey) {
    registry reg;
    skorva_link *older = new_link(dev, 7, "older");
    skorva_link *newer = new_link(dev, 7, "newer");
    skorva_linklist_push(reg.get(), older);
    skorva_linklist_push(reg.get(), new_link(dev, 9, "other"));
    skorva_linklist_push(reg.get(), newer);
    EXPECT_EQ(skorva_linklist_get(reg.get(), dev, 7), newer);
    EXPECT_EQ(newer->next->ino, 9u);
    EXPECT_EQ(newer->next->next, older);
    EXPECT_EQ(older->next, nullptr);
}

// Objects of two file systems may share an inode number; they are different
// objects and neither may become a link to the other.
TEST(Registry, TheDeviceDistinguishesObjectsWithOneInodeNumber) {
    const char on_root[] = "root/file";
    const char on_home[] = "home/file";
    registry reg;
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), 2049, 7, on_root), nullptr);
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), 2050, 7, on_home), nullptr);
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), 2049, 7, "x"), on_root);
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), 2050, 7, "x"), on_home);
    EXPECT_EQ(skorva_linklist_get(reg.get(), 2051, 7), nullptr);
    // Neither is the inode mistaken for the device.
    EXPECT_EQ(skorva_linklist_get(reg.get(), 7, 2049), nullptr);
    EXPECT_EQ(reg.size(), 2u);
}

} // namespace
