// The intrusive lists: links stay consistent through unlinks at every
// position, and a record can sit in two lists at once.
#include "common/list.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

struct item {
    int id;
    item *next;
    item *prev;
    item *other_next; // a second, singly linked membership
};

std::vector<int> forward(item *head)
{
    std::vector<int> ids;
    for (item *i = head; i != nullptr; i = i->next) {
        if (i->next != nullptr && i->next->prev != i)
            ids.push_back(-1); // broken back link
        ids.push_back(i->id);
    }
    return ids;
}

TEST(List, UnlinkAtEveryPositionKeepsBothDirections)
{
    struct Case {
        int unlink;
        std::vector<int> left;
    };
    for (const Case &c : {Case{0, {3, 2}}, Case{1, {3, 1}}, Case{2, {2, 1}}}) {
        item items[3] = {
            {1, nullptr, nullptr, nullptr}, {2, nullptr, nullptr, nullptr}, {3, nullptr, nullptr, nullptr}};
        item *head = nullptr;
        for (item &i : items)
            vn_list_push_front<&item::next, &item::prev>(head, &i);
        ASSERT_EQ(forward(head), (std::vector<int>{3, 2, 1}));
        EXPECT_EQ(head->prev, nullptr);

        vn_list_unlink<&item::next, &item::prev>(head, &items[c.unlink]);
        EXPECT_EQ(forward(head), c.left) << "unlinking item " << c.unlink + 1;
        EXPECT_EQ(head->prev, nullptr);
        EXPECT_EQ(items[c.unlink].next, nullptr);
        EXPECT_EQ(items[c.unlink].prev, nullptr);
    }

    item only{7, nullptr, nullptr, nullptr};
    item *head = nullptr;
    vn_list_push_front<&item::next, &item::prev>(head, &only);
    vn_list_unlink<&item::next, &item::prev>(head, &only);
    EXPECT_EQ(head, nullptr);
}

TEST(List, SinglyLinkedKeepsOrderAndDrainsBeforeReleasing)
{
    item items[3] = {
        {1, nullptr, nullptr, nullptr}, {2, nullptr, nullptr, nullptr}, {3, nullptr, nullptr, nullptr}};
    item *doubly = nullptr;
    item *order = nullptr;
    for (item &i : items) {
        vn_slist_append<&item::other_next>(order, &i);
        vn_list_push_front<&item::next, &item::prev>(doubly, &i);
    }
    EXPECT_EQ(vn_slist_find<&item::other_next>(order, [](const item *i) { return i->id == 2; }), &items[1]);
    EXPECT_EQ(vn_slist_find<&item::other_next>(order, [](const item *i) { return i->id == 9; }), nullptr);

    // The other membership is untouched by this list's links.
    EXPECT_EQ(forward(doubly), (std::vector<int>{3, 2, 1}));

    std::vector<int> released;
    vn_slist_drain<&item::other_next>(order, [&](item *i) {
        EXPECT_EQ(order, nullptr); // the list is empty before the first release
        released.push_back(i->id);
        i->other_next = nullptr; // a release may reuse the link
    });
    EXPECT_EQ(released, (std::vector<int>{1, 2, 3}));
}

} // namespace
