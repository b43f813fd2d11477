// The server's tables: the bounded string copy, the removal rule shared by
// the three tables, the shared description and the fatal null check.
#include <functional>

#include "support.h"

namespace {

std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char('a' + i % 26);
    return s;
}

} // namespace

TEST(tables, MakenewCopiesAtMost400AndCutsTheSource) {
    const struct {
        size_t len, kept;
    } rows[] = {{0, 0}, {1, 1}, {399, 399}, {400, 400}, {401, 400}, {800, 400}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.len);
        std::string text = pattern(r.len);
        std::vector<char> src(text.begin(), text.end());
        src.push_back(0);
        src.push_back('Z'); // past the terminator: never touched
        std::string copy = makenew(src.data());
        EXPECT_EQ(copy, pattern(r.kept));
        EXPECT_EQ(strlen(src.data()), r.kept);
        // The source keeps its first 400 characters; only one byte is cut.
        EXPECT_EQ(std::string(src.data(), r.kept), pattern(r.kept));
        if (r.len > r.kept + 1) {
            EXPECT_EQ(src[r.kept + 1], pattern(r.len)[r.kept + 1]);
        }
        EXPECT_EQ(src.back(), 'Z');
    }
}

// One of the three tables, seen through its own add and remove operations.
struct table_ops {
    const char *name;
    std::function<void(const std::string &)> add;
    std::function<void(int)> remove;
    std::function<std::string(int)> key;
    std::function<int()> count;
};

class removal : public server_test {
  protected:
    std::vector<table_ops> tables() {
        return {
            {"zone", [](const std::string &n) {
                 zone[size_t(nzone)].name = n;
                 zone[size_t(nzone)].desc = nodesc;
                 ++nzone;
             },
             [](int i) { kill_zone(zone[size_t(i)]); }, [](int i) { return zone[size_t(i)].name; },
             [] { return int(nzone); }},
            {"namelock", [](const std::string &n) {
                 add_namelock(nnamelock, n.c_str(), "pw");
                 ++nnamelock;
             },
             [](int i) { del_namelock(i); }, [](int i) { return namelock[size_t(i)].name; },
             [] { return int(nnamelock); }},
            {"con", [](const std::string &n) { new_ip(host(n.c_str(), 4000)); }, [](int i) { kill_con(i); },
             [](int i) { return dotted_of(con[size_t(i)].ip); }, [] { return int(ncon); }},
        };
    }
};

// Removing slot i moves the last entry into it; every other entry stays.
TEST_F(removal, LastEntryMovesIntoTheFreedSlot) {
    const struct {
        int n, removed;
        std::vector<int> left; // which of the original entries, slot by slot
    } rows[] = {
        {3, 0, {2, 1}}, {3, 1, {0, 2}}, {3, 2, {0, 1}}, {1, 0, {}}, {4, 1, {0, 3, 2}},
    };
    const char *keys[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    for (const auto &t : tables()) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(t.name) + " remove " + std::to_string(r.removed) + " of " + std::to_string(r.n));
            tables_reset();
            for (int i = 0; i < r.n; ++i) t.add(keys[i]);
            t.remove(r.removed);
            ASSERT_EQ(t.count(), int(r.left.size()));
            std::vector<std::string> got, want;
            for (int i = 0; i < t.count(); ++i) got.push_back(t.key(i));
            for (int i : r.left) want.push_back(keys[i]);
            EXPECT_EQ(got, want);
        }
    }
}

TEST_F(removal, ZonesSharingTheMissingDescriptionGoCleanly) {
    post_zone("Alpha", "pw");
    post_zone("Beta", "pw");
    ASSERT_EQ(nzone, 2);
    EXPECT_EQ(zone[0].desc, "NO DESCRIPTION!");
    EXPECT_EQ(zone[1].desc, "NO DESCRIPTION!");
    drop_zone("Alpha");
    drop_zone("Beta");
    EXPECT_EQ(nzone, 0);
    // The shared text is still whole for the next zone without one.
    EXPECT_STREQ(nodesc, "NO DESCRIPTION!");
    post_zone("Gamma", "pw");
    EXPECT_EQ(zone[0].desc, "NO DESCRIPTION!");
    post_zone("Delta", "pw", 0, "has one");
    drop_zone("Gamma");
    EXPECT_EQ(zone[0].name, "Delta");
    EXPECT_EQ(zone[0].desc, "has one");
}

using tables_death = server_test;

// The line goes to stderr through a sink so the dying child can be heard;
// without a screen the box goes to stderr too.
TEST_F(tables_death, NullPointerEndsTheProcessWithCode1) {
    auto to_stderr = [](const char *s, void *) { fprintf(stderr, "console: %s\n", s); };
    EXPECT_EXIT(
        {
            set_line_sink(to_stderr, nullptr);
            scr = nullptr;
            nonull(nullptr);
        },
        testing::ExitedWithCode(1),
        "console: NULL VALUE memory error! Report imediatly!\n.*: NULL VALUE memory error! Report imediatly!");
}

TEST_F(tables_death, PresentPointerGoesOn) {
    int x = 0;
    nonull(&x);
    nonull("");
    EXPECT_TRUE(screen_.lines.empty());
    EXPECT_TRUE(screen_.boxes.empty());
}
