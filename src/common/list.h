// Intrusive linked lists: the records carry their own link fields, named by
// member pointers, so one record can sit in several lists at once and no list
// allocates. The list is its head pointer; every call is O(1) except the
// singly linked append and find, which walk the list (the lists they serve are
// short: a tunnel's host names, a name's waiting datagrams).
#pragma once

// Doubly linked, newest first. `Next` and `Prev` are `T *T::*` link fields;
// an item not in the list has both null.
template <auto Next, auto Prev, typename T> void vn_list_push_front(T *&head, T *item)
{
    item->*Prev = nullptr;
    item->*Next = head;
    if (head != nullptr)
        head->*Prev = item;
    head = item;
}

// Takes `item` out of the list at `head` and clears its links.
template <auto Next, auto Prev, typename T> void vn_list_unlink(T *&head, T *item)
{
    if (item->*Prev != nullptr)
        (item->*Prev)->*Next = item->*Next;
    else
        head = item->*Next;
    if (item->*Next != nullptr)
        (item->*Next)->*Prev = item->*Prev;
    item->*Next = nullptr;
    item->*Prev = nullptr;
}

// Singly linked, in insertion order. `Next` is the `T *T::*` link field.
template <auto Next, typename T> void vn_slist_append(T *&head, T *item)
{
    item->*Next = nullptr;
    T **link = &head;
    while (*link != nullptr)
        link = &((*link)->*Next);
    *link = item;
}

// The first item for which `match(item)` holds, or null.
template <auto Next, typename T, typename Match> T *vn_slist_find(T *head, Match match)
{
    while (head != nullptr && !match(head))
        head = head->*Next;
    return head;
}

// Empties the list first, then hands each item to `release` in order (which
// may free it: the link is read before the call).
template <auto Next, typename T, typename Release> void vn_slist_drain(T *&head, Release release)
{
    T *item = head;
    head = nullptr;
    while (item != nullptr) {
        T *next = item->*Next;
        release(item);
        item = next;
    }
}
