// The server's calendar clock moved by libfaketime: frozen at absolute
// times read from a control file, so each step lands on an exact second
// however long the machine takes. The monotonic clock is left alone.
#pragma once
#include <ctime>

#include "harness.h"

namespace e2e {

constexpr const char *libfaketime_so = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

inline bool libfaketime_installed() { return access(libfaketime_so, R_OK) == 0; }

#define NEED_FAKETIME()                                                                                                \
    do {                                                                                                               \
        if (!e2e::libfaketime_installed())                                                                             \
            GTEST_SKIP() << e2e::libfaketime_so << " is not installed (Debian package faketime)";                      \
    } while (0)

// The calendar seen by the server: 2024-01-01 00:00:00 UTC plus an offset.
class frozen_clock {
  public:
    static constexpr time_t base = 1704067200;

    explicit frozen_clock(long seconds = 0) {
        char t[] = "/tmp/vx-e2e-clock.XXXXXX";
        if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
        dir_ = t;
        set(seconds);
    }
    ~frozen_clock() { fs::remove_all(dir_); }
    frozen_clock(const frozen_clock &) = delete;
    frozen_clock &operator=(const frozen_clock &) = delete;

    // Freeze the clock at base + seconds. The file is replaced whole, so the
    // server never reads half of it.
    void set(long seconds) {
        time_t at = base + seconds;
        tm t{};
        gmtime_r(&at, &t);
        char b[64];
        strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S\n", &t);
        fs::path next = dir_ / "clock.new";
        {
            std::ofstream f(next, std::ios::binary | std::ios::trunc);
            f << b;
        }
        fs::rename(next, dir_ / "clock");
    }

    std::map<std::string, std::string> env() const {
        return {
            {"LD_PRELOAD", libfaketime_so},
            {"FAKETIME_TIMESTAMP_FILE", (dir_ / "clock").string()},
            {"FAKETIME_NO_CACHE", "1"},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"TZ", "UTC"},
            // A sanitizer build lets the preloaded clock come first.
            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
        };
    }

  private:
    fs::path dir_;
};

} // namespace e2e
