# Log rotation under load: the audit log is moved away while calls run, with
# a SIGHUP (as logrotate's postrotate sends) or without one; every call's
# record is then in exactly one of the two files. And the shipped logrotate
# rule, run by logrotate against a daemon.

import grp
import gzip
import json
import os
import pwd
import shutil
import signal
import subprocess
import threading
import time

import pytest

from harness import SOURCE_DIR, TIME_SCALE, Client, admin_token

STATUS = "com.tarsel.orna.kms.status.get"
CALLERS = 3


def read_records(*paths):
    records = []
    for path in paths:
        if path.exists():
            records += [line for line in path.read_text().splitlines() if line]
    return records


@pytest.mark.parametrize("hangup", [True, False], ids=["sighup", "moved-only"])
def test_rotation_keeps_every_record_exactly_once(tmp_path, start_daemon, hangup):
    daemon = start_daemon(tmp_path)
    token = admin_token(daemon, tmp_path)
    port = daemon.http_port()
    log = tmp_path / "var/log/zyrd/audit.log"
    rotated = tmp_path / "var/log/zyrd/audit.log.1"

    calls = [0] * CALLERS
    failures = []
    stop = threading.Event()

    def caller(i):
        try:
            client = Client(port)
            while not stop.is_set() and calls[i] < 20000:  # bounded whatever happens
                name, response = client.call(STATUS, None, token)
                assert name is None, response
                calls[i] += 1
        except Exception as e:  # noqa: BLE001 - reported by the test thread
            failures.append(e)
            stop.set()

    def wait_until(done, what, timeout=10.0):
        deadline = time.monotonic() + timeout * TIME_SCALE
        while not done():
            assert not failures and time.monotonic() < deadline, (what, failures)
            time.sleep(0.01)

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(CALLERS)]
    for t in threads:
        t.start()
    try:
        wait_until(lambda: sum(calls) >= 100, "calls before the rotation")
        os.rename(log, rotated)
        if hangup:
            daemon.send(signal.SIGHUP)
            daemon.wait_for("Reopening the audit log")
        # Records reach the new file: at once after the hangup, within about
        # a second without one.
        wait_until(lambda: len(read_records(log)) >= 100, "records in the new file")
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not failures, failures

    total = sum(calls)
    wait_until(lambda: len(read_records(log, rotated)) >= total, "a record of every call")
    time.sleep(0.2)  # and no more than that
    old, new = read_records(rotated), read_records(log)
    assert len(old) >= 100 and len(new) >= 100
    assert len(old) + len(new) == total
    op_ids = [json.loads(line)["opId"] for line in old + new]
    assert len(set(op_ids)) == total
    assert daemon.proc.poll() is None  # the hangup did not end it
    assert daemon.stop() == 0


def test_shipped_logrotate_rule_rotates_and_compresses_a_generation_later(tmp_path,
                                                                          start_daemon):
    logrotate = shutil.which("logrotate") or shutil.which("/usr/sbin/logrotate")
    if logrotate is None:
        pytest.skip("logrotate is not installed")
    daemon = start_daemon(tmp_path)
    client = Client(daemon.http_port())
    token = admin_token(daemon, tmp_path)
    daemon.wait_started()
    log = tmp_path / "var/log/zyrd/audit.log"
    # The shipped rule, on the scratch root's log and signalling this daemon.
    rule = (SOURCE_DIR / "packaging/zyrd.logrotate").read_text()
    hangup = "systemctl kill -s HUP zyrd.service"
    assert "/var/log/zyrd/audit.log {" in rule and hangup in rule
    conf = tmp_path / "logrotate.conf"
    # The daemon's account is the test's own here.
    owner = "%s %s" % (pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name)
    assert rule.count("zyrd zyrd") == 2
    conf.write_text(rule.replace("/var/log/zyrd/audit.log", str(log))
                    .replace(hangup, "kill -HUP %d" % daemon.proc.pid)
                    .replace("zyrd zyrd", owner))

    def calls(n):
        # n calls, and their records in the log (each is written around the
        # call's response).
        for _ in range(n):
            name, response = client.call(STATUS, None, token)
            assert name is None, response
        deadline = time.monotonic() + 10 * TIME_SCALE
        while len(read_records(log)) < n:
            assert time.monotonic() < deadline, read_records(log)
            time.sleep(0.02)

    def rotate(reopens):
        done = subprocess.run([logrotate, "-f", "-s", str(tmp_path / "state"), str(conf)],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stdout + done.stderr
        deadline = time.monotonic() + 10 * TIME_SCALE
        while sum("Reopening the audit log" in line for line in daemon.lines()) < reopens:
            assert time.monotonic() < deadline, daemon.lines()
            time.sleep(0.02)

    calls(5)
    rotate(1)
    assert oct(log.stat().st_mode & 0o777) == "0o600"
    calls(7)
    rotate(2)
    calls(3)
    generations = [
        read_records(log),
        read_records(log.with_name("audit.log.1")),  # delaycompress: kept in clear
        gzip.decompress(log.with_name("audit.log.2.gz").read_bytes()).decode().splitlines(),
    ]
    assert [len(g) for g in generations] == [3, 7, 5]
    assert daemon.stop() == 0
