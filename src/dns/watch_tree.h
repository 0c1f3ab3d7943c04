// The resolver's socket watchers, one per DNS socket, in a red-black tree
// keyed by descriptor (the tree links records; the resolver allocates and
// frees them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <uv.h>

// One DNS socket that c-ares asked to be watched. Allocated on c-ares's first
// interest in the socket, unlinked from the tree when the interest ends, and
// freed by the close callback of its embedded poll handle.
struct vn_resolver_watch {
    vn_resolver_watch *left;
    vn_resolver_watch *right;
    vn_resolver_watch *parent;
    int color; // red-black colour
    uv_loop_t *loop;
    int32_t fd; // tree key
    uv_poll_t poll;
};

struct vn_watch_tree {
    vn_resolver_watch *root; // null when empty
    size_t count;            // linked watchers
};

// The watcher of `fd`, or null.
vn_resolver_watch *vn_watch_tree_find(const vn_watch_tree *tree, int32_t fd);

// Links `w`, whose descriptor must not be in the tree yet.
void vn_watch_tree_insert(vn_watch_tree *tree, vn_resolver_watch *w);

// Unlinks `w` (which must be in the tree) and clears its links.
void vn_watch_tree_erase(vn_watch_tree *tree, vn_resolver_watch *w);

// Black height, or -1 if a red-black or ordering rule is broken.
int vn_watch_tree_check(const vn_watch_tree *tree);
