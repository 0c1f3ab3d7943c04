// A red-black tree of the resolver's socket watchers keyed by descriptor:
// c-ares reports interest per socket, and the loop needs the watcher of a
// descriptor at once, however many sockets a burst of lookups opens. Leaves
// are null. The tree only links records; allocating and freeing them is the
// caller's.
#include "dns/watch_tree.h"

#include <cstdint>

enum : int {
    VN_RB_RED = 0,
    VN_RB_BLACK = 1,
};

vn_resolver_watch *vn_watch_tree_find(const vn_watch_tree *tree, int32_t fd)
{
    vn_resolver_watch *n = tree->root;
    while (n && n->fd != fd)
        n = fd < n->fd ? n->left : n->right;
    return n;
}

// A child link; the fix-up cases come in mirrored pairs, written once with
// `near` being the side the walk came from and `far` the other.
using watch_link = vn_resolver_watch *vn_resolver_watch::*;
static constexpr watch_link WATCH_LEFT = &vn_resolver_watch::left;
static constexpr watch_link WATCH_RIGHT = &vn_resolver_watch::right;

static watch_link other_side(watch_link side)
{
    return side == WATCH_LEFT ? WATCH_RIGHT : WATCH_LEFT;
}

// Makes `now` hang where `was` hung under `parent` (or at the root).
static void watch_replace_child(vn_watch_tree *tree, vn_resolver_watch *parent, vn_resolver_watch *was,
                                vn_resolver_watch *now)
{
    if (!parent)
        tree->root = now;
    else if (parent->left == was)
        parent->left = now;
    else
        parent->right = now;
}

// Moves `x` down on its `down` side; its child on the other side takes its place.
static void watch_rotate(vn_watch_tree *tree, vn_resolver_watch *x, watch_link down)
{
    watch_link up = other_side(down);
    vn_resolver_watch *y = x->*up;
    x->*up = y->*down;
    if (y->*down)
        (y->*down)->parent = x;
    y->parent = x->parent;
    watch_replace_child(tree, x->parent, x, y);
    y->*down = x;
    x->parent = y;
}

static bool is_red(const vn_resolver_watch *n)
{
    return n && n->color == VN_RB_RED;
}

// `z` must not be in the tree; its key must not be either.
void vn_watch_tree_insert(vn_watch_tree *tree, vn_resolver_watch *z)
{
    vn_resolver_watch *parent = nullptr;
    vn_resolver_watch **link = &tree->root;
    while (*link) {
        parent = *link;
        link = z->fd < parent->fd ? &parent->left : &parent->right;
    }
    z->parent = parent;
    z->left = z->right = nullptr;
    z->color = VN_RB_RED;
    *link = z;
    tree->count++;

    while (is_red(z->parent)) {
        vn_resolver_watch *p = z->parent;
        vn_resolver_watch *g = p->parent; // exists: a red node is never the root
        watch_link near = p == g->left ? WATCH_LEFT : WATCH_RIGHT;
        watch_link far = other_side(near);
        vn_resolver_watch *uncle = g->*far;
        if (is_red(uncle)) {
            p->color = VN_RB_BLACK;
            uncle->color = VN_RB_BLACK;
            g->color = VN_RB_RED;
            z = g;
            continue;
        }
        if (z == p->*far) {
            watch_rotate(tree, p, near);
            z = p;
            p = z->parent;
        }
        p->color = VN_RB_BLACK;
        g->color = VN_RB_RED;
        watch_rotate(tree, g, far);
    }
    tree->root->color = VN_RB_BLACK;
}

// Puts `v` (possibly null) where `u` hangs.
static void watch_transplant(vn_watch_tree *tree, vn_resolver_watch *u, vn_resolver_watch *v)
{
    watch_replace_child(tree, u->parent, u, v);
    if (v)
        v->parent = u->parent;
}

// Restores the rules after a black node left the path through `x`. `x` may be
// null (a leaf), so its parent is passed alongside.
static void watch_erase_fixup(vn_watch_tree *tree, vn_resolver_watch *x, vn_resolver_watch *parent)
{
    while (x != tree->root && !is_red(x)) {
        watch_link near = x == parent->left ? WATCH_LEFT : WATCH_RIGHT;
        watch_link far = other_side(near);
        // The sibling exists: its side has a black height of at least one.
        vn_resolver_watch *w = parent->*far;
        if (is_red(w)) {
            w->color = VN_RB_BLACK;
            parent->color = VN_RB_RED;
            watch_rotate(tree, parent, near);
            w = parent->*far;
        }
        if (!is_red(w->left) && !is_red(w->right)) {
            w->color = VN_RB_RED;
            x = parent;
            parent = x->parent;
            continue;
        }
        if (!is_red(w->*far)) {
            (w->*near)->color = VN_RB_BLACK;
            w->color = VN_RB_RED;
            watch_rotate(tree, w, far);
            w = parent->*far;
        }
        w->color = parent->color;
        parent->color = VN_RB_BLACK;
        (w->*far)->color = VN_RB_BLACK;
        watch_rotate(tree, parent, near);
        x = tree->root;
    }
    if (x)
        x->color = VN_RB_BLACK;
}

void vn_watch_tree_erase(vn_watch_tree *tree, vn_resolver_watch *z)
{
    vn_resolver_watch *x;
    vn_resolver_watch *x_parent;
    int removed_color = z->color;
    if (!z->left) {
        x = z->right;
        x_parent = z->parent;
        watch_transplant(tree, z, z->right);
    } else if (!z->right) {
        x = z->left;
        x_parent = z->parent;
        watch_transplant(tree, z, z->left);
    } else {
        // Two children: z's successor y takes z's place and colour.
        vn_resolver_watch *y = z->right;
        while (y->left)
            y = y->left;
        removed_color = y->color;
        x = y->right;
        if (y->parent == z) {
            x_parent = y;
        } else {
            x_parent = y->parent;
            watch_transplant(tree, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        watch_transplant(tree, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->color = z->color;
    }
    z->left = z->right = z->parent = nullptr;
    tree->count--;
    if (removed_color == VN_RB_BLACK)
        watch_erase_fixup(tree, x, x_parent);
}

static int check_subtree(const vn_resolver_watch *n, const vn_resolver_watch *parent, int64_t low,
                         int64_t high)
{
    if (!n)
        return 1;
    if (n->parent != parent || n->fd <= low || n->fd >= high)
        return -1;
    if (is_red(n) && (is_red(n->left) || is_red(n->right)))
        return -1;
    int left = check_subtree(n->left, n, low, n->fd);
    int right = check_subtree(n->right, n, n->fd, high);
    if (left < 0 || right < 0 || left != right)
        return -1;
    return left + (n->color == VN_RB_BLACK ? 1 : 0);
}

int vn_watch_tree_check(const vn_watch_tree *tree)
{
    if (is_red(tree->root))
        return -1;
    return check_subtree(tree->root, nullptr, INT64_MIN, INT64_MAX);
}
