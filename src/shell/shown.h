// How a console line is shown where a terminal or a journal reads it (plain
// mode's stdout and stderr, vxdirsrv-ctl): zone names and other network text
// may hold any byte but zero, so a control byte shows as ^X (DEL as ^?) and
// a byte above 127 as \xNN. The text becomes one line that moves no cursor
// and starts no escape sequence. Shared by the server and vxdirsrv-ctl.
#pragma once
#include <string>
#include <string_view>

// s with its control bytes, DEL and bytes above 127 written out.
inline std::string shown(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string t;
    t.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 32 || c == 127) {
            t += '^';
            t += c == 127 ? '?' : char(c + 64);
        } else if (c > 127) {
            t += "\\x";
            t += hex[c >> 4];
            t += hex[c & 15];
        } else {
            t += ch;
        }
    }
    return t;
}

// A box's text: its own line breaks (CR LF) stay as they are, the rest is
// shown as above. Network text in a box is written out before it joins the
// box's text (the two-text box), so no CR LF of a peer's comes through here.
inline std::string shown_box(std::string_view s) {
    std::string t;
    for (;;) {
        size_t at = s.find("\r\n");
        t += shown(s.substr(0, at));
        if (at == std::string_view::npos) return t;
        t += "\r\n";
        s.remove_prefix(at + 2);
    }
}
