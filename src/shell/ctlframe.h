// The operator channel's framing, shared by the server and vxdirsrv-ctl.
//
// The client sends one command line per line feed (a CR before the line feed
// is dropped). For each command line the server answers, in order:
//   "| TEXT"   one console line added while the command ran
//   "! TEXT"   an error: the line was refused (too long, a zero byte) and
//              not run, or one line of a message box the command raised
//   "."        the answer is complete; the next line may follow
// A console line may hold any byte but zero, line feeds included, so in TEXT
// a backslash is sent as "\\" and a line feed as "\n". The framing keeps
// every byte; vxdirsrv-ctl writes control bytes out when it prints.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The input line holds at most 127 characters; so does a channel line.
constexpr size_t ctl_maxline = 127;

// Where vxdirsrv-ctl looks when neither -s nor the environment says.
constexpr const char ctl_default_path[] = "/run/vxdirsrv/control";
constexpr const char ctl_env[] = "VXDIRSRV_CONTROL_SOCKET";

// Append one answer line: tag ('|' or '!'), a space, escaped text, line feed.
inline void ctl_put(std::string &out, char tag, std::string_view s) {
    out += tag;
    out += ' ';
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '\n';
}

// The text of an answer line after its tag and space, unescaped. A backslash
// before anything else stands for itself.
inline std::string ctl_text(std::string_view line) {
    std::string t;
    for (size_t i = 2; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
            t += line[i + 1] == 'n' ? '\n' : '\\';
            ++i;
        } else {
            t += c;
        }
    }
    return t;
}
