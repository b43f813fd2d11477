// The zone list as JSON and the counters as metrics text, from tables of
// random zone bytes and random counters.
//
// Input: a count byte (zones: count modulo 259), then per zone a name (a
// length byte modulo 121, then the bytes), a description (a length byte
// pair modulo 401, then the bytes), address 4, port 2, players 2, version 4,
// expiry 4; then the counters, 8 bytes each, as far as the input goes.
// Zero bytes in texts become 0x01: no zone text holds one.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "server/stats.h"
#include "web/render.h"
#include "web_check.h"

namespace {

std::string text(fz::reader &r, size_t len) {
    auto s = r.take(len);
    std::string t(s.begin(), s.end());
    for (char &c : t)
        if (c == 0) c = 1;
    return t;
}

uint32_t u32(fz::reader &r) {
    uint32_t lo = r.u16();
    return lo | uint32_t(r.u16()) << 16;
}

uint64_t u64(fz::reader &r) {
    uint64_t lo = u32(r);
    return lo | uint64_t(u32(r)) << 32;
}

std::string unhex(const std::string &h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Whether s is valid UTF-8 (then it must come back unchanged).
bool valid_utf8(const std::string &s) {
    try {
        (void)nlohmann::json(s).dump();
        return true;
    } catch (const nlohmann::json::exception &) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::begin();
    fz::reader r{data, size};
    int n = r.byte() % (maxzone + 3);
    for (int i = 0; i < n; ++i) {
        zone_ &z = zone[size_t(i)];
        z.name = text(r, r.byte() % 121);
        z.desc = text(r, r.u16() % 401);
        z.password = "never-shown";
        z.ip = u32(r);
        z.port = r.u16();
        z.qels = int16_t(r.u16());
        z.ver = int32_t(u32(r));
        z.live = time_t(int32_t(u32(r)));
    }
    nzone = int16_t(n);
    http_counts http{};
    for (auto &v : http) v = u64(r);
    for (auto &port : stats.received)
        for (auto &v : port) v = u64(r);
    for (auto *a : {&stats.sent, &stats.bytes_sent, &stats.bytes_received})
        for (auto &v : *a) v = u64(r);
    for (auto &v : stats.refused) v = u64(r);
    stats.hosts_refused = u64(r);
    stats.budget_held = u64(r);

    std::string s;
    zones_json(s, fz::fuzz_now);
    fz::require(s.find('<') == std::string::npos && s.find('>') == std::string::npos);
    fz::require(s.find("never-shown") == std::string::npos);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(s);
    } catch (const nlohmann::json::exception &) {
        fz::require(false);
    }
    fz::require(j["zones"].size() == size_t(n));
    for (int i = 0; i < n; ++i) {
        const zone_ &z = zone[size_t(i)];
        const auto &e = j["zones"][size_t(i)];
        fz::require(unhex(e["name_hex"]) == z.name && unhex(e["description_hex"]) == z.desc);
        if (valid_utf8(z.name)) fz::require(e["name"] == z.name);
        if (valid_utf8(z.desc)) fz::require(e["description"] == z.desc);
        fz::require(e["players"] == z.qels && e["version"] == z.ver && e["expires"] == int64_t(z.live));
    }

    std::string m, why;
    metrics_text(m, http);
    fz::require(web_check::metrics_ok(m, why));
    fz::end();
    return 0;
}
