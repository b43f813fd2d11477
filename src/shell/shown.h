// How a console line is shown where a terminal or a journal reads it (plain
// mode's stdout and stderr, vxdirsrv-ctl): zone names and other network text
// may hold any byte but zero, so a control byte shows as ^X (DEL as ^?), and
// a byte that is not part of valid UTF-8 as \xNN, as do the bytes of the
// characters a terminal would still obey or that would reorder or break the
// line (C1 controls, bidirectional controls, line and paragraph separators).
// The text becomes one line that moves no cursor and starts no escape
// sequence; a name in valid UTF-8 ("Café") stays readable. Shared by the
// server and vxdirsrv-ctl.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The length of the valid UTF-8 sequence at the start of s (2 to 4), or 0.
inline size_t utf8_run(std::string_view s) {
    auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) { return b(i) >= lo && b(i) <= hi; };
    unsigned c = b(0);
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
    if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0; // no surrogates
    if (c >= 0xe1 && c <= 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Whether the character of a valid sequence is one a terminal obeys or that
// changes the line's order or breaks it: U+0080-U+009F, U+200E-U+200F,
// U+2028-U+202E, U+2066-U+2069.
inline bool utf8_control(std::string_view q) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(q[i]); };
    if (q.size() == 2) return b(0) == 0xc2 && b(1) <= 0x9f;
    if (q.size() != 3 || b(0) != 0xe2) return false;
    if (b(1) == 0x80) return b(2) == 0x8e || b(2) == 0x8f || (b(2) >= 0xa8 && b(2) <= 0xae);
    return b(1) == 0x81 && b(2) >= 0xa6 && b(2) <= 0xa9;
}

// s with its control bytes, DEL and the bytes above written out.
inline std::string shown(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string t;
    t.reserve(s.size());
    auto as_hex = [&](unsigned char c) {
        t += "\\x";
        t += hex[c >> 4];
        t += hex[c & 15];
    };
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c == 127) {
            t += '^';
            t += c == 127 ? '?' : char(c + 64);
            ++i;
        } else if (c < 128) {
            t += char(c);
            ++i;
        } else if (size_t n = utf8_run(s.substr(i))) {
            std::string_view q = s.substr(i, n);
            if (utf8_control(q))
                for (char x : q) as_hex(static_cast<unsigned char>(x));
            else
                t += q;
            i += n;
        } else {
            as_hex(c);
            ++i;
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
