// The face of the window: a terminal screen (curses) or plain stdout/stdin.
#pragma once
#include <memory>

struct screen {
    virtual ~screen() = default;
    // A message line was added (plain mode prints it at once).
    virtual void line(const char *) {}
    // The console must be drawn (WM_PAINT).
    virtual void paint() {}
    // Whether the screen wants WM_PAINT messages at all.
    virtual bool paints() const { return false; }
    virtual void title(const char *) {}
    virtual void show(bool) {}
    // Start-up is done and the loop begins.
    virtual void ready() {}
    // Open a modal box with this text. Returns true while the box waits for
    // the operator (the caller then runs a nested loop until box_waiting()
    // is false and calls box_close()); false when it counts as acknowledged.
    virtual bool box_open(const char *text) = 0;
    virtual bool box_waiting() const { return false; }
    virtual void box_close() {}
    // Keyboard and mouse: the descriptor to watch, and what to do when it is
    // readable (post WM_CHAR, WM_COMMAND, WM_RBUTTONUP; acknowledge boxes).
    virtual int input_fd() const { return -1; }
    virtual void input() {}
    // The File popup at a position of the window (right button).
    virtual void popup(int, int) {}
    // Output still waiting for its descriptor: the loop watches it for
    // room and calls output() when there is some.
    virtual int output_fd() const { return -1; }
    virtual void output() {}
    // Live status text outside the console, refreshed by the loop.
    virtual void status(const char *) {}
    // Leave the terminal as it was.
    virtual void end() {}
};

extern screen *scr;
std::unique_ptr<screen> make_plain_screen();
// nullptr when the terminal cannot be started.
std::unique_ptr<screen> make_curses_screen();
