// The hard-link registry on one thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "node_test_util.h"

namespace {

using nodes_test::registry;

// The element comes from malloc and passes to the registry with the push; the tests never free it
// themselves. `next` stays null until then, and `path` is kept as a pointer, not copied.
skorva_link *new_link(uint64_t dev, uint64_t ino, const char *path) {
    auto *link = static_cast<skorva_link *>(std::malloc(sizeof(skorva_link)));
    *link = skorva_link{nullptr, dev, ino, path};
    return link;
}

constexpr uint64_t dev = 2049;

// A plain get must not register what it fails to find, hence the size check after it.
TEST(Registry, GetOnAnEmptyRegistryFindsNothing) {
    registry reg;
    EXPECT_EQ(skorva_linklist_get(reg.get(), dev, 7), nullptr);
    EXPECT_EQ(reg.size(), 0u);
}

// Null means that the object was new and is now registered; any other result is the path given
// first. Comparing `const char *` values with EXPECT_EQ compares addresses, so an equal copy would
// fail. The second call adds nothing, which leaves two elements after three calls.
TEST(Registry, FirstSightingRegistersLaterOnesReturnTheFirstPathItself) {
    // The paths are declared before the registry so that they outlive it, since it holds only
    // their addresses.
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

    // After the drain the same key counts as new, and the next call must return `again`: getting
    // `first` would mean that the old entry had survived.
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), dev, 7, again), nullptr);
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), dev, 7, first), again);
}

// Unlike get_or_put, a push does not look for an existing key, so one object can have two
// elements. The chain becomes newer (7), other (9), older (7), and the lookup has to stop at the
// first match.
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
    // Both keys are already known, so "x" is only a probe and is never stored; the size at the end
    // is still 2.
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), 2049, 7, "x"), on_root);
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), 2050, 7, "x"), on_home);
    EXPECT_EQ(skorva_linklist_get(reg.get(), 2051, 7), nullptr);
    // Neither is the inode mistaken for the device.
    EXPECT_EQ(skorva_linklist_get(reg.get(), 7, 2049), nullptr);
    EXPECT_EQ(reg.size(), 2u);
}

// Many objects, some forgotten again: every lookup still finds exactly the
// newest element of each object that remains, however the index grew and
// whichever neighbours of a run were removed.
TEST(Registry, ManyObjectsAndForgottenOnesAreFoundExactly) {
    constexpr uint64_t objects = 20000;
    // All paths are built before the first is registered. A growing vector moves its strings, and
    // the characters of short ones move with them, which would leave the registry with dead
    // pointers.
    std::vector<std::string> paths;
    for (uint64_t i = 0; i < objects; ++i)
        paths.push_back("p" + std::to_string(i));
    registry reg;
    // Inode numbers are unique and the devices run from 0 to 6, so the first key is device 0 with
    // inode 0, which must work like any other.
    for (uint64_t i = 0; i < objects; ++i)
        ASSERT_EQ(skorva_linklist_get_or_put(reg.get(), i % 7, i, paths[i].c_str()), nullptr);
    for (uint64_t i = 0; i < objects; i += 3)
        skorva_linklist_forget(reg.get(), i % 7, i, paths[i].c_str());
    // Object 1 has the key (1, 1) and is no multiple of 3, so it is still registered and the check
    // in the loop below finds it.
    skorva_linklist_forget(reg.get(), 1, 1, "not this path"); // another path: kept
    // Multiples of 3 below 20000, with 0 among them, number (20000 + 2) / 3 = 6667, so 13333
    // elements remain.
    EXPECT_EQ(reg.size(), objects - (objects + 2) / 3);
    for (uint64_t i = 0; i < objects; ++i) {
        skorva_link *link = skorva_linklist_get(reg.get(), i % 7, i);
        if (i % 3 == 0) {
            EXPECT_EQ(link, nullptr) << i;
        } else {
            ASSERT_NE(link, nullptr) << i;
            EXPECT_EQ(link->path, paths[i].c_str());
        }
        // Inode `i` was registered under device `i % 7` alone, so the next device number must
        // miss, also for objects that remain.
        EXPECT_EQ(skorva_linklist_get(reg.get(), i % 7 + 1, i), nullptr) << "another device";
    }
}

// Forgetting takes out the one element whose device, inode and path pointer all match, not
// everything under the key.
TEST(Registry, ForgettingTheNewestOfOneKeyFindsTheOlderAgain) {
    registry reg;
    skorva_link *older = new_link(dev, 7, "older");
    skorva_link *newer = new_link(dev, 7, "newer");
    skorva_linklist_push(reg.get(), older);
    skorva_linklist_push(reg.get(), newer);
    // `newer` is not used after this call; its path is a literal and does not depend on the
    // element.
    skorva_linklist_forget(reg.get(), dev, 7, newer->path);
    EXPECT_EQ(skorva_linklist_get(reg.get(), dev, 7), older);
    // An array of its own has the same characters as the stored path but another address, so this
    // forget must match nothing.
    const char same_bytes[] = "older";
    skorva_linklist_forget(reg.get(), dev, 7, same_bytes); // another pointer: kept
    EXPECT_EQ(skorva_linklist_get(reg.get(), dev, 7), older);
    // Removing the last element must clear both the list head and what the lookup finds.
    skorva_linklist_forget(reg.get(), dev, 7, older->path);
    EXPECT_EQ(reg.get()->head, nullptr);
    EXPECT_EQ(skorva_linklist_get(reg.get(), dev, 7), nullptr);
    // Usable again once empty.
    EXPECT_EQ(skorva_linklist_get_or_put(reg.get(), dev, 7, "again"), nullptr);
    EXPECT_NE(skorva_linklist_get(reg.get(), dev, 7), nullptr);
}

} // namespace
