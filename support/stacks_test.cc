/*
 * Tests pop order, growth, separation of the three stacks, and a depth-first walk. The stacks are
 * shared by every test in the binary, so each test drains what it pushes and leaves them empty for
 * the next.
 */
#include "support/stacks.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Pops `stack` empty and returns the texts in the order they came.
std::vector<std::string> Drain(char *(*pop)()) {
    std::vector<std::string> texts;
    // pop returns nullptr only on an empty stack, which ends the loop. Each text is freed because
    // the pop passed its ownership to the caller.
    while (char *text = pop()) {
        texts.push_back(text);
        free(text);
    }
    return texts;
}

TEST(Stacks, PopOfAnEmptyStackGivesNothing) {
    EXPECT_EQ(popDir(), nullptr);
    EXPECT_EQ(popName(), nullptr);
    EXPECT_EQ(popSpare(), nullptr);
}

TEST(Stacks, GrowsByHundredAndReturnsInReverseOrder) {
    std::vector<std::string> pushed;
    for (int i = 0; i < 101; i++) {
        std::string text = "/kq/private/101/root/d" + std::to_string(i);
        char *copy = pushDir(text.c_str());
        // The returned pointer is the stack's own copy, not the caller's buffer.
        EXPECT_NE(copy, text.c_str());
        EXPECT_STREQ(copy, text.c_str());
        pushed.push_back(text);
        // The first push raises capacity to 100, and push 101 raises it to 200.
        EXPECT_EQ(dir_stack.capacity, i < 100 ? 100 : 200) << "after push " << i + 1;
    }
    EXPECT_EQ(dir_stack.count, 101);
    std::vector<std::string> expected(pushed.rbegin(), pushed.rend());
    EXPECT_EQ(Drain(popDir), expected);
    EXPECT_EQ(dir_stack.count, 0);
    EXPECT_EQ(popDir(), nullptr);
}

TEST(Stacks, TheThreeStacksAreSeparate) {
    pushDir("dir-1");
    pushName("name-1");
    pushSpare("spare-1");
    pushDir("dir-2");
    pushName("name-2");
    EXPECT_EQ(Drain(popName), (std::vector<std::string>{"name-2", "name-1"}));
    EXPECT_EQ(Drain(popSpare), (std::vector<std::string>{"spare-1"}));
    EXPECT_EQ(Drain(popDir), (std::vector<std::string>{"dir-2", "dir-1"}));
}

TEST(Stacks, DepthFirstWalkVisitsLastPushedFirst) {
    // A walk over a small tree: each popped directory pushes its children.
    struct Node {
        const char *path;
        std::vector<const char *> children;
    };
    const std::vector<Node> tree = {
        {"/", {"/a", "/b"}}, {"/a", {"/a/x", "/a/y"}}, {"/b", {"/b/z"}},
        {"/a/x", {}},        {"/a/y", {}},             {"/b/z", {}},
    };
    std::vector<std::string> visited;
    pushDir("/");
    while (char *path = popDir()) {
        visited.push_back(path);
        for (const Node &node : tree) {
            if (visited.back() == node.path) {
                for (const char *child : node.children) pushDir(child);
            }
        }
        free(path);
    }
    // The root pushes /a and then /b, so /b and its child are visited before /a. The children of
    // /a come back as /a/y before /a/x.
    EXPECT_EQ(visited, (std::vector<std::string>{"/", "/b", "/b/z", "/a", "/a/y", "/a/x"}));
}

}  // namespace
