// Placeholder until the terminal screen lands.
#include "shell/screen.h"
std::unique_ptr<screen> make_curses_screen() { return nullptr; }
