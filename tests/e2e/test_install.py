# Installation with `cmake --install` into a scratch DESTDIR: what lands where,
# the installed daemon answering from the scratch root, the systemd unit, and
# an administrator's config.xml surviving a reinstall.

import os
import shutil
import subprocess

import pytest

from harness import BUILD_DIR, SOURCE_DIR, Client, admin_token

UNIT = "lib/systemd/system/zyrd.service"


def install(destdir, prefix="/usr"):
    done = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", prefix],
                          env={**os.environ, "DESTDIR": str(destdir)}, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def exec_start(unit_path):
    return [line for line in unit_path.read_text().splitlines()
            if line.startswith("ExecStart=")]


@pytest.mark.parametrize("prefix", ["/usr", "/usr/local"])
def test_files_land_under_destdir_and_the_unit_follows_the_prefix(tmp_path, prefix):
    install(tmp_path, prefix)
    for program in ("zyrd", "zyrctl", "cfgvault", "kmipcli"):
        assert os.access(tmp_path / prefix.lstrip("/") / "bin" / program, os.X_OK), program
    # The daemon's fixed paths do not move with the prefix.
    assert (tmp_path / "usr/lib/tarsel/lumo/zyr_lumo_metadata.json").read_bytes() == (
        SOURCE_DIR / "metadata/zyr_lumo_metadata.json").read_bytes()
    assert (tmp_path / "etc/logrotate.d/zyrd").read_text() == (
        SOURCE_DIR / "packaging/zyrd.logrotate").read_text()
    assert (tmp_path / "etc/tarsel/cpservices/zyrd/config.xml").read_text() == (
        SOURCE_DIR / "packaging/config.xml").read_text()
    # Nothing lands under the prefix twice (PREFIX/usr/...).
    assert not (tmp_path / prefix.lstrip("/") / "usr").exists()
    unit = tmp_path / prefix.lstrip("/") / UNIT
    assert exec_start(unit) == ["ExecStart=%s/bin/zyrd" % prefix]


def test_installed_daemon_answers_from_the_scratch_root(tmp_path, start_daemon):
    install(tmp_path)
    daemon = start_daemon(tmp_path, program=tmp_path / "usr/bin/zyrd")
    token = admin_token(daemon, tmp_path)
    name, response = Client(daemon.http_port()).call("com.tarsel.orna.kms.status.get", None,
                                                     token)
    assert name is None, response
    # The installed CLI finds the daemon and its token through the root.
    status = subprocess.run([str(tmp_path / "usr/bin/zyrctl"), "--root", str(tmp_path), "--port",
                             str(daemon.http_port()), "--json", "status"],
                            capture_output=True, text=True, timeout=60)
    assert status.returncode == 0, status.stdout + status.stderr
    assert (tmp_path / "var/log/zyrd/audit.log").read_text().count("\n") >= 2
    assert not [line for line in daemon.lines() if "Initializing strake failed" in line]
    assert daemon.stop() == 0


def test_reinstall_keeps_the_administrators_config(tmp_path):
    install(tmp_path)
    config = tmp_path / "etc/tarsel/cpservices/zyrd/config.xml"
    config.write_text("<config><caching>false</caching></config>\n")
    out = install(tmp_path)
    assert config.read_text() == "<config><caching>false</caching></config>\n"
    assert config.with_name("config.xml.dist").read_text() == (
        SOURCE_DIR / "packaging/config.xml").read_text()
    assert "Keeping: %s" % config in out


def test_unit_passes_systemd_analyze_verify(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    install(tmp_path / "dest")
    # The installed unit, with ExecStart naming the installed daemon in the
    # scratch tree (verify checks that the program is there).
    text = (tmp_path / "dest/usr" / UNIT).read_text()
    unit = tmp_path / "zyrd.service"
    unit.write_text(text.replace("ExecStart=/usr/bin/zyrd",
                                 "ExecStart=%s/dest/usr/bin/zyrd" % tmp_path))
    done = subprocess.run([analyze, "verify", str(unit)], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0 and "zyrd.service" not in done.stdout + done.stderr:
        pytest.skip("systemd-analyze cannot run here: " + done.stderr.strip())
    assert (done.returncode, done.stdout + done.stderr) == (0, "")
