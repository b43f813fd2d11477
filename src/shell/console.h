// The eleven-line console: ten message lines and the input line, the console
// log, the word split and the message boxes.
#pragma once
#include <array>
#include <cstdint>

// Lines 0-9 are messages (0 oldest), line 10 the input line.
extern std::array<std::array<char, 128>, 11> wtext;
extern char *const edt;
extern int qellogf;

void addtext(const char *s);
void add2log(const char *s);
void qellog();
// Open qellog.txt again under its name, kept as it is; false (errno set) when
// it cannot be, the old one kept.
bool qellog_reopen();
void drawwin();
// WM_CHAR: edit the input line; Enter hands it to hwut.
void key_char(uint16_t c);

// Command word: s up to its first space. d holds as many bytes as s.
void get_c(char *d, const char *s);
// Argument: s after its first space and the spaces that follow it.
void get_a(char *d, const char *s);

// Modal message boxes; they run a nested loop until acknowledged.
void okbox(const char *m1);
void okbox(const char *m1, const char *m2);
int open_boxes();
// Hand a box's text to the box sink, if any (okbox does).
void tell_box(const char *s);

// Console observers (operator channel): called with every line added.
using line_sink = void (*)(const char *s, void *ctx);
void set_line_sink(line_sink f, void *ctx);
// Called with the text of every box as it opens (operator channel: the box
// is an error of the command that raised it).
void set_box_sink(line_sink f, void *ctx);

// Tests: clear the console and close the log.
void console_reset();
