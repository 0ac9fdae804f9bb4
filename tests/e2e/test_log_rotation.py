# Log rotation under load: the audit log is moved away while calls run, with
# a SIGHUP (as logrotate's postrotate sends) or without one; every call's
# record is then in exactly one of the two files.

import json
import os
import signal
import threading
import time

import pytest

from harness import TIME_SCALE, Client, admin_token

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
