// Modal message boxes: each runs a nested loop until the operator
// acknowledges it, so timers, datagrams and typing go on meanwhile.
#include <cstdio>
#include <string>

#include "shell/console.h"
#include "shell/screen.h"
#include "shell/shown.h"
#include "shell/win.h"

namespace {
// A remote sender can raise one box per datagram; nested loops without a
// bound would end in a stack overflow.
constexpr int maxboxes = 8;
int boxes = 0;
} // namespace

int open_boxes() { return boxes; }

void okbox(const char *m1) {
    tell_box(m1);
    if (boxes >= maxboxes || !scr) {
        // Over the bound the box is not lost: it goes to stderr and the
        // console log, and the caller goes on as if it was acknowledged.
        fprintf(stderr, "%s: %s\n", appname, shown_box(m1).c_str());
        fflush(stderr);
        add2log(m1);
        return;
    }
    ++boxes;
    if (scr->box_open(m1)) {
        msg q;
        bool quit = false;
        while (scr->box_waiting()) {
            if (!get_msg(q)) {
                quit = true;
                break;
            }
            dispatch(q);
        }
        scr->box_close();
        // A quit taken by the nested loop closes the box and ends the outer loop too.
        if (quit) post_quit();
    }
    --boxes;
}

// The second text comes from the network (a zone name): written out, so
// its bytes can neither draw on a terminal nor pass for the box's own lines.
void okbox(const char *m1, const char *m2) {
    std::string t = std::string(m1) + "\r\n" + shown(m2);
    okbox(t.c_str());
}
