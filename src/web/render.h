// The zone list as JSON and the counters as Prometheus text, built from the
// tables and counters alone: no sockets, no HTTP.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// HTTP statuses the web side's handlers answer with, as the request counter
// indexes them. The library's own refusals of oversized or malformed requests
// (414, 431, 400) never reach a handler and are not counted.
constexpr std::array<int, 6> http_codes = {200, 304, 404, 405, 500, 503};
using http_counts = std::array<uint64_t, http_codes.size()>;
// The counter slot of a status; the last slot (500) for one not listed.
size_t http_slot(int code);

// Raw bytes as a JSON string: bytes that are not part of valid UTF-8 become
// U+FFFD, quotes, backslashes and control bytes are escaped, and so are <, >
// and & so the text stays inert wherever it is pasted.
void json_text(std::string &out, std::string_view raw);
// Raw bytes as a JSON string of lower-case hex pairs.
void json_hex(std::string &out, std::string_view raw);

// {"server": {...}, "generated": T, "zones": [...]}: every zone of the table
// in table order, never its password.
void zones_json(std::string &out, time_t generated);

// The Prometheus text exposition of the gauges and counters.
void metrics_text(std::string &out, const http_counts &http);
