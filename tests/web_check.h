// Checks of the web side's texts shared by the unit tests and the fuzz
// target: the Prometheus text format, line by line.
#pragma once
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace web_check {

// Whether text follows the exposition format: HELP then TYPE for each family
// before its samples, one family's samples together, every sample a metric
// name, well-formed labels and an integer value, no series twice, and a line
// feed at the end. The series and their values go to out.
inline bool metrics_ok(const std::string &text, std::string &why, std::map<std::string, unsigned long long> *out = nullptr) {
    static const std::regex sample_re(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*")*\})? ([0-9]+)$)");
    static const std::regex help_re(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]+$)");
    static const std::regex type_re(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge)$)");
    if (text.empty() || text.back() != '\n') {
        why = "no line feed at the end";
        return false;
    }
    std::istringstream in(text);
    std::string line, family;
    bool typed = false;
    std::set<std::string> families, series;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, help_re)) {
            family = m[1];
            typed = false;
            if (!families.insert(family).second) {
                why = "family twice: " + family;
                return false;
            }
        } else if (std::regex_match(line, m, type_re)) {
            if (m[1] != family) {
                why = "TYPE without its HELP: " + line;
                return false;
            }
            typed = true;
        } else if (std::regex_match(line, m, sample_re)) {
            if (!typed || m[1] != family) {
                why = "sample outside its family: " + line;
                return false;
            }
            std::string key = m[1].str() + m[2].str();
            if (!series.insert(key).second) {
                why = "series twice: " + key;
                return false;
            }
            if (out) (*out)[key] = std::stoull(m[4]);
        } else {
            why = "not a line of the format: " + line;
            return false;
        }
    }
    return true;
}

} // namespace web_check
