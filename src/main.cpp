// The program: the command line joined as one text, handed to WINMAIN.
#include <string>

#include "shell/win.h"

int main(int argc, char **argv) {
    std::string cmd;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) cmd += ' ';
        cmd += argv[i];
    }
    return WINMAIN(cmd.c_str());
}
