// The console: message lines, the input line, the console log and the word split.
#include <fstream>
#include <sstream>

#include "support.h"

namespace {

std::string line(int i) { return wtext[size_t(i)].data(); }

void write_file(const char *path, const std::string &s) {
    std::ofstream(path, std::ios::binary) << s;
}

} // namespace

using console = server_test;

TEST_F(console, ElevenMessagesPushTheFirstOutAndLeaveTheInputLine) {
    for (char c : std::string("half typed")) key_char(uint8_t(c));
    for (int i = 0; i <= 10; ++i) addtext(("m" + std::to_string(i)).c_str());
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(line(i), "m" + std::to_string(i + 1));
    }
    EXPECT_STREQ(edt, "half typed");
    EXPECT_EQ(screen_.lines.size(), 11u);
}

TEST_F(console, EmptyMessageStillMovesTheOthersUp) {
    addtext("first");
    addtext("");
    EXPECT_EQ(line(8), "first");
    EXPECT_EQ(line(9), "");
    EXPECT_EQ(screen_.lines.back(), "");
}

// What the console shows, and the log receives, for a message of each size.
TEST_F(console, LongMessagesAreReplacedOnScreenAndInTheLog) {
    const std::string big = "***** INTERNAL VALUE TOO BIG *****";
    struct row {
        std::string msg, shown;
    };
    const row rows[] = {
        {"", ""},
        {"x", "x"},
        {std::string(119, 'a'), std::string(119, 'a')},
        {std::string(120, 'b'), big},
        {std::string(121, 'c'), big},
        {std::string(127, 'd'), big},
        {std::string(600, 'e'), big},
        // Control bytes are plain bytes: stored and logged unchanged.
        {"two\r\nlines", "two\r\nlines"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE("length " + std::to_string(r.msg.size()));
        console_reset();
        qellog();
        addtext(r.msg.c_str());
        EXPECT_EQ(line(9), r.shown);
        EXPECT_EQ(screen_.lines.back(), r.shown);
        EXPECT_EQ(slurp("qellog.txt"), r.shown + "\r\n");
    }
}

TEST_F(console, LogHoldsOnlyLinesAddedAfterItWasOpened) {
    addtext("before the log");
    EXPECT_EQ(slurp("qellog.txt"), "<missing>");
    qellog();
    EXPECT_EQ(slurp("qellog.txt"), "");
    addtext("one");
    addtext("two");
    EXPECT_EQ(slurp("qellog.txt"), "one\r\ntwo\r\n");
    // Opening again keeps the log as it is.
    qellog();
    addtext("three");
    EXPECT_EQ(slurp("qellog.txt"), "one\r\ntwo\r\nthree\r\n");
}

TEST_F(console, OpeningTheLogEmptiesAnOldOne) {
    write_file("qellog.txt", "a line of an earlier run\r\nand another\r\n");
    qellog();
    EXPECT_EQ(slurp("qellog.txt"), "");
    addtext("fresh");
    EXPECT_EQ(slurp("qellog.txt"), "fresh\r\n");
}

TEST_F(console, BackspaceOnAnEmptyInputLineChangesNothing) {
    addtext("newest");
    key_char(8);
    key_char(8);
    EXPECT_STREQ(edt, "");
    // The byte before the input line ends the newest message line.
    EXPECT_EQ(line(9), "newest");
    key_char('a');
    key_char('b');
    key_char(8);
    EXPECT_STREQ(edt, "a");
}

TEST_F(console, InputLineStopsAt127Characters) {
    for (int i = 0; i < 126; ++i) key_char('a');
    key_char('b'); // the 127th
    key_char('c'); // ignored
    key_char('d'); // ignored
    EXPECT_EQ(std::string(edt), std::string(126, 'a') + "b");
    key_char(8);
    EXPECT_EQ(std::string(edt), std::string(126, 'a'));
    key_char('e');
    EXPECT_EQ(std::string(edt), std::string(126, 'a') + "e");
}

TEST_F(console, ControlCodesAreTypedLikeLetters) {
    const uint16_t keys[] = {27, 9, 1, 127, 'x', 0x141};
    for (uint16_t k : keys) key_char(k);
    // Only the low byte of a code is kept.
    EXPECT_EQ(std::string(edt), std::string("\x1b\t\x01\x7fxA"));
}

TEST_F(console, EnterRunsTheLineAndEmptiesIt) {
    startlog();
    for (char c : std::string("kill")) key_char(uint8_t(c));
    size_t m = mark();
    key_char(13);
    EXPECT_STREQ(edt, "");
    // The typed line itself is not echoed; the command speaks for itself.
    EXPECT_EQ(lines_since(m), (std::vector<std::string>{"No longer Available! (why would you do this anyway?)"}));
    // Enter on an empty line still hands it to the interpreter.
    m = mark();
    key_char(13);
    EXPECT_STREQ(edt, "");
    EXPECT_TRUE(lines_since(m).empty());
    auto t = trace_lines();
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(t.begin() + 3, t.end()),
              (std::vector<std::string>{"hwut(char *s)", "END hwut(char *s)", "hwut(char *s)", "END hwut(char *s)"}));
}

struct split_case {
    const char *line, *cmd, *arg;
};
constexpr split_case split_cases[] = {
    {"drop   My Zone  ", "drop", "My Zone  "},
    {" drop", "", "drop"},
    {"fake\tx y", "fake\tx", "y"},
    {"drop", "drop", ""},
    {"drop ", "drop", ""},
    {"", "", ""},
    {"   ", "", ""},
    {"   x", "", "x"},
    {"a b c", "a", "b c"},
    {"lock Alpha  secret ", "lock", "Alpha  secret "},
    {"x\ty", "x\ty", ""},
};

// The word split writes no more than the line's own length and terminator.
TEST(console_split, SplitsCommandWordAndArgument) {
    constexpr char guard = 0x5a;
    for (const auto &c : split_cases) {
        SCOPED_TRACE(c.line);
        size_t n = strlen(c.line) + 1;
        std::vector<char> d(n + 8, guard), a(n + 8, guard);
        get_c(d.data(), c.line);
        get_a(a.data(), c.line);
        EXPECT_STREQ(d.data(), c.cmd);
        EXPECT_STREQ(a.data(), c.arg);
        EXPECT_EQ(std::count(d.begin() + long(n), d.end(), guard), 8);
        EXPECT_EQ(std::count(a.begin() + long(n), a.end(), guard), 8);
    }
}
