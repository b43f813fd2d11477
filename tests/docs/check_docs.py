#!/usr/bin/env python3
"""Run the examples of the documentation that are marked as checked.

  check_docs.py SOURCE_DIR BUILD_DIR [FILE.md ...]

A fenced block's info string says what is done with it:

  ```sh checked                a shell block, run with bash -e in a scratch
                               directory that holds the checkout (links) and
                               ./build (the build under test); it must end
                               with code 0 within its time bound (timeout=N,
                               default 60 s) and leave no process running
  ```sh checked needs=redis-server,redis-cli
                               skipped (and said) when a program is missing
  ```conf file=NAME            written to NAME in the scratch directory first,
                               for the checked blocks after it
  ```conf check=redis          a redis.conf: redis-server starts with it on a
                               spare loopback port, a server of ours joins a
                               registry through it (the ACL user and password
                               of its "user vxdirsrv" line), then both stop
  ```ini check=systemd:UNIT    a drop-in for UNIT (vxdirsrv.service or
                               vxdirsrv@.service): systemd-analyze verify of
                               the unit as built with the drop-in beside it
  ```yaml check=prometheus     promtool check config
  ```text check=bans           a ban file: a server loads it with no bad line,
                               and "ban" says every entry is already banned

Every block runs in a session of its own, which is killed at the end; a
block that leaves a process behind fails. Exit code 0 when every marked
block passed (skipped ones are listed), 1 otherwise, 2 on usage.

  check_docs.py --expect-fail SOURCE_DIR BUILD_DIR FILE.md ...
      the check of the check: every marked block must fail (exit 0 when each
      did, 1 when one passed, 77 when none could run)
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*(.*)$")


def blocks(path):
    """(line, info words, text) of every fenced block of a Markdown file."""
    out, lines = [], open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, fence, info = m.group(1), m.group(2), m.group(3).split()
        start, body = i + 1, []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        out.append((start, info, "\n".join(body) + "\n"))
        i += 1
    return out


def attrs(info):
    a = {}
    for w in info[1:]:
        k, _, v = w.partition("=")
        a[k] = v if v else True
    return a


def spare_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def session_left(sid):
    """Processes still in session sid (the block's own)."""
    left = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                st = f.read()
            fields = st[st.rindex(")") + 2:].split()
            if int(fields[3]) == sid and fields[0] != "Z":
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    left.append("%s %s" % (d, f.read().replace(b"\0", b" ").decode(errors="replace").strip()))
        except (OSError, ValueError, IndexError):
            continue
    return left


def run_session(argv, cwd, bound, env=None):
    """Run argv in a session of its own; (code, output, processes left behind)."""
    # Output to a file, not a pipe: a process left running must not hold the check.
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            code = p.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            code = "timeout after %d s" % bound
        time.sleep(0.2)
        left = session_left(p.pid)
        for l in left:
            try:
                os.kill(int(l.split()[0]), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        out.seek(0)
        return code, out.read().decode(errors="replace"), left


def scratch_dir(src, build):
    d = tempfile.mkdtemp(prefix="vx-docs.")
    for e in os.listdir(src):
        if e in ("build", ".git") or e.startswith("build-"):
            continue
        os.symlink(os.path.join(src, e), os.path.join(d, e))
    os.symlink(build, os.path.join(d, "build"))
    return d


def check_sh(text, a, scratch):
    code, out, left = run_session(["bash", "-e", "-c", text], scratch, int(a.get("timeout", 60)))
    if code != 0:
        return "exit %s\n%s" % (code, out)
    if left:
        return "left running: %s\n%s" % ("; ".join(left), out)
    return None


def wait_for(pred, bound):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


def start_server(build, scratch, env_extra, bound=5):
    env = dict(os.environ, VXDIRSRV_UI="plain", **env_extra)
    port = spare_port()
    env["VXDIRSRV_PORTS"] = "%d,%d,%d" % (port, port + 1, port + 2) if "VXDIRSRV_PORTS" not in env_extra else env_extra["VXDIRSRV_PORTS"]
    log = open(os.path.join(scratch, "console.%d" % port), "w+")
    p = subprocess.Popen([os.path.join(build, "vxdirsrv")], cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    return p, log


def console(log):
    log.flush()
    log.seek(0)
    return log.read()


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def check_redis(text, a, scratch, build):
    for prog in ("redis-server", "redis-cli"):
        if not shutil.which(prog):
            return "skip: no %s" % prog
    conf = os.path.join(scratch, "redis.conf")
    open(conf, "w").write(text)
    port = spare_port()
    # The file as written; only the address and port are moved to a spare loopback one.
    r = subprocess.Popen(["redis-server", conf, "--port", str(port), "--bind", "127.0.0.1"], cwd=scratch,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        def up():
            return subprocess.run(["redis-cli", "-p", str(port), "ping"], capture_output=True,
                                  text=True).stdout.strip() in ("PONG", "NOAUTH Authentication required.")
        if not wait_for(lambda: r.poll() is not None or up(), 5) or r.poll() is not None:
            stop(r)
            return "redis-server refused the file:\n" + r.stdout.read().decode(errors="replace")
        m = re.search(r"^user (\S+) on >(\S+)", text, re.M)
        pw = re.search(r"^requirepass (\S+)", text, re.M)
        env = {"VXDIRSRV_REDIS": "127.0.0.1:%d" % port, "VXDIRSRV_CLUSTER": "voidmere"}
        if m or pw:
            open(os.path.join(scratch, "redis.pw"), "w").write((m.group(2) if m else pw.group(1)) + "\n")
            env["VXDIRSRV_REDIS_PASSWORD_FILE"] = os.path.join(scratch, "redis.pw")
        if m:
            env["VXDIRSRV_REDIS_USER"] = m.group(1)
        s, log = start_server(build, scratch, env)
        try:
            if not wait_for(lambda: "REGISTRY: joined cluster voidmere" in console(log), 8):
                return "a server could not join through it:\n" + console(log)
        finally:
            stop(s)
    finally:
        stop(r)
    return None


def check_systemd(text, a, scratch, build):
    if not shutil.which("systemd-analyze"):
        return "skip: no systemd-analyze"
    unit = a["check"].split(":", 1)[1]
    built = os.path.join(build, "contrib", unit)
    d = tempfile.mkdtemp(prefix="vx-unit.", dir=scratch)
    name = unit.replace("@.", "@doc.")
    exe = os.path.join(build, "vxdirsrv")
    body = re.sub(r"^(ExecStart=)\S*vxdirsrv\b", r"\1" + exe, open(built).read(), flags=re.M)
    open(os.path.join(d, name), "w").write(body)
    os.mkdir(os.path.join(d, name + ".d"))
    drop = re.sub(r"^(ExecStart=)\S*vxdirsrv\b", r"\1" + exe, text, flags=re.M)
    open(os.path.join(d, name + ".d", "doc.conf"), "w").write(drop)
    p = subprocess.run(["systemd-analyze", "verify", "--man=no", os.path.join(d, name)], capture_output=True,
                       text=True, env=dict(os.environ, SYSTEMD_LOG_COLOR="0"))
    said = (p.stdout + p.stderr).strip()
    if p.returncode != 0 or said:
        return "systemd-analyze verify:\n" + said
    return None


def check_prometheus(text, a, scratch, build):
    if not shutil.which("promtool"):
        return "skip: no promtool"
    f = os.path.join(scratch, "prometheus.yml")
    open(f, "w").write(text)
    p = subprocess.run(["promtool", "check", "config", f], capture_output=True, text=True)
    return None if p.returncode == 0 else p.stdout + p.stderr


def check_bans(text, a, scratch, build):
    f = os.path.join(scratch, "bans.txt")
    open(f, "w").write(text)
    sock = os.path.join(scratch, "control.bans")
    s, log = start_server(build, scratch, {"VXDIRSRV_BANS": f, "VXDIRSRV_CONTROL_SOCKET": sock})
    try:
        if not wait_for(lambda: os.path.exists(sock), 5):
            return "the server did not start:\n" + console(log)
        entries = [l.split("#", 1)[0].strip() for l in text.split("\n")]
        entries = [e for e in entries if e]
        if not entries:
            return "no entry in the ban file"
        for e in entries:
            p = subprocess.run([os.path.join(build, "vxdirsrv-ctl"), "-s", sock, "ban", e], capture_output=True,
                               text=True, timeout=5)
            if "%s is already banned." % e not in p.stdout:
                return "ban %s: %s" % (e, p.stdout + p.stderr)
        if re.search(r"line \d+:", console(log)):
            return "bad lines:\n" + console(log)
    finally:
        stop(s)
    return None


def main(argv):
    expect_fail = len(argv) > 1 and argv[1] == "--expect-fail"
    if expect_fail:
        argv = argv[:1] + argv[2:]
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    src, build = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    files = argv[3:] or [os.path.join(src, "README.md")] + sorted(
        os.path.join(src, "docs", f) for f in os.listdir(os.path.join(src, "docs")) if f.endswith(".md"))
    failed, ran, skipped = [], 0, []
    for path in files:
        rel = os.path.relpath(path, src)
        scratch = scratch_dir(src, build)
        try:
            for line, info, text in blocks(path):
                a = attrs(info)
                where = "%s:%d" % (rel, line)
                if "file" in a:
                    open(os.path.join(scratch, a["file"]), "w").write(text)
                kind = a.get("check")
                if not a.get("checked") and not kind:
                    continue
                need = [n for n in str(a.get("needs", "")).split(",") if n]
                missing = [n for n in need if not shutil.which(n)]
                if missing:
                    skipped.append("%s (no %s)" % (where, ", ".join(missing)))
                    print("skip %s: no %s" % (where, ", ".join(missing)), flush=True)
                    continue
                t0 = time.monotonic()
                if a.get("checked"):
                    why = check_sh(text, a, scratch)
                elif kind == "redis":
                    why = check_redis(text, a, scratch, build)
                elif kind.startswith("systemd:"):
                    why = check_systemd(text, a, scratch, build)
                elif kind == "prometheus":
                    why = check_prometheus(text, a, scratch, build)
                elif kind == "bans":
                    why = check_bans(text, a, scratch, build)
                else:
                    why = "unknown check %r" % kind
                if why and why.startswith("skip: "):
                    skipped.append("%s (%s)" % (where, why[6:]))
                    print("skip %s: %s" % (where, why[6:]), flush=True)
                    continue
                ran += 1
                if why:
                    failed.append(where)
                    print("FAIL %s\n%s" % (where, why), flush=True)
                else:
                    print("ok   %s (%.1f s)" % (where, time.monotonic() - t0), flush=True)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    print("%d blocks checked, %d failed, %d skipped" % (ran, len(failed), len(skipped)))
    if expect_fail:
        if ran == 0:
            return 77
        if len(failed) != ran:
            print("a faulty example passed the check")
            return 1
        return 0
    if ran == 0 and not failed:
        print("no marked block was run")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
