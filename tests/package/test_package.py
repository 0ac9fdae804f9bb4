# The Debian package from a clean build: lintian, its contents and Depends,
# then installed on this machine, its daemon run as the zyrd user under a
# scratch root against a KMIP server, and purged without a trace outside the
# scratch root. It changes the machine (installs and purges the package), so
# it is not part of the ctest suites: .ci/run runs it after them.
#
#   /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/package
#
# ZYRD_PACKAGE_DIR names a folder with a built package to test instead of
# building one (DEB_BUILD_OPTIONS=nocheck make deb).

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests/e2e"))

from harness import (Client, Daemon, KmipServer, admin_token, make_attestation_key,  # noqa: E402
                     mint, write_config)

PROGRAMS = ("zyrd", "zyrctl", "cfgvault", "kmipcli")
CONFFILES = {"/etc/logrotate.d/zyrd", "/etc/tarsel/cpservices/zyrd/config.xml"}
# What may sit under these after the purge: the package manager's own
# records and logs, and the system account (kept, as Debian keeps them).
IGNORED = ("/proc", "/sys", "/dev", "/run", "/tmp", "/work", "/var/tmp", "/var/cache",
           "/var/lib/dpkg", "/var/lib/apt", "/var/log", "/root", "/home")
# Packages only building or testing needs, never the package's Depends.
NOT_RUNTIME = re.compile(r"^(python3|pykmip|libgtest|libgmock|libbenchmark|cmake|ninja|gcc|g\+\+|"
                         r"clang|debhelper|help2man|nftables|curl|build-essential)|-dev$")


def sh(*args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, timeout=1800, **kwargs)
    assert done.returncode == 0, " ".join(map(str, args)) + "\n" + done.stdout + done.stderr
    return done.stdout


def named_zyrd():
    # Every path on this file system whose name holds "zyrd", outside IGNORED.
    prune = []
    for path in IGNORED:
        prune += ["-path", path, "-o"]
    out = subprocess.run(["find", "/", "-xdev", "(", *prune[:-1], ")", "-prune", "-o",
                          "-name", "*zyrd*", "-print"], capture_output=True, text=True).stdout
    return set(out.split())


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "zyrd"], capture_output=True,
                            text=True).stdout
    if "installed" in status.split() or os.path.exists("/usr/bin/zyrd"):
        pytest.fail("zyrd is installed on this machine already: not touching it")
    folder = os.environ.get("ZYRD_PACKAGE_DIR")
    if folder is None:
        folder = tmp_path_factory.mktemp("packages")
        started = time.monotonic()
        sh("make", "-C", str(SOURCE), "deb", "PACKAGE_DIR=%s" % folder,
           env={**os.environ, "DEB_BUILD_OPTIONS": "nocheck"})
        print("package built in %.0f s" % (time.monotonic() - started))
    debs = sorted(pathlib.Path(folder).glob("zyrd_*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def test_lintian_finds_nothing_without_an_override(package):
    changes = package.with_suffix(".changes")
    out = sh("lintian", "--fail-on", "error,warning", "--display-level", ">=warning",
             str(changes if changes.exists() else package))
    assert out.strip() == "", out


def test_contents_depends_and_conffiles(package, tmp_path):
    files = {line.split()[-1].lstrip(".")
             for line in sh("dpkg-deb", "-c", str(package)).splitlines()}
    for program in PROGRAMS:
        assert "/usr/bin/" + program in files
        assert "/usr/share/man/man1/%s.1.gz" % program in files
    assert {"/lib/systemd/system/zyrd.service", "/usr/lib/tarsel/lumo/zyr_lumo_metadata.json",
            *CONFFILES} <= files
    assert not [f for f in files if "/var/" in f or "test" in f], files
    sh("dpkg-deb", "-x", str(package), str(tmp_path))
    for program in PROGRAMS:
        sections = sh("readelf", "-S", "-W", str(tmp_path / "usr/bin" / program))
        assert ".debug_info" not in sections and ".symtab" not in sections, program
    depends = [d.strip() for d in sh("dpkg-deb", "-f", str(package), "Depends").split(",")]
    names = [d.split()[0] for d in depends]
    assert {"logrotate", "adduser", "libssl3", "libsqlite3-0"} <= set(names), depends
    assert not [n for n in names if NOT_RUNTIME.search(n)], depends
    sh("dpkg-deb", "-e", str(package), str(tmp_path / "control"))
    assert set((tmp_path / "control/conffiles").read_text().split()) == CONFFILES
    dbgsym = package.with_name(package.name.replace("zyrd_", "zyrd-dbgsym_"))
    assert dbgsym.exists()


@pytest.fixture
def installed(package):
    before = named_zyrd()
    # No service starts from the package scripts, whether or not systemd runs.
    policy = pathlib.Path("/usr/sbin/policy-rc.d")
    own_policy = not policy.exists()
    if own_policy:
        policy.write_text("#!/bin/sh\nexit 101\n")
        policy.chmod(0o755)
    try:
        sh("apt-get", "install", "-y", "-q", "--no-install-recommends", str(package),
           env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        yield before
    finally:
        subprocess.run(["dpkg", "--purge", "zyrd"], capture_output=True)
        if own_policy:
            policy.unlink()


def test_installed_daemon_serves_a_key_as_zyrd_and_purge_leaves_nothing(installed, tmp_path,
                                                                       request):
    for path in ("/var/lib/zyrd", "/var/log/zyrd"):
        st = os.stat(path)
        assert (st.st_uid, st.st_mode & 0o777) == (int(sh("id", "-u", "zyrd")), 0o700), path
    assert sh("zyrd", "--version").startswith("zyrd ")
    if shutil.which("man"):
        assert sh("man", "-w", "zyrd").strip() == "/usr/share/man/man1/zyrd.1.gz"

    kmip = KmipServer(tmp_path / "kmip").start()
    request.addfinalizer(kmip.stop)
    key = kmip.create_key(256)
    # A scratch root the zyrd user can reach (pytest's folders are root's alone).
    root = pathlib.Path(tempfile.mkdtemp(prefix="zyrd-package-root-"))
    request.addfinalizer(lambda: shutil.rmtree(root, ignore_errors=True))
    root.chmod(0o755)
    key_path, cert = make_attestation_key(tmp_path / "attest")
    spec = {"providers": [kmip.provider_spec("p1", key)], "attestationCertificate": cert}
    # The installed tools seed the scratch root, which then passes to zyrd.
    sh(str(SOURCE / "tools/zyrd-seed"), "--cfgvault", "/usr/bin/cfgvault", "-",
       input=json.dumps(spec), env={"ZYRD_ROOT": str(root), "PATH": "/usr/bin:/bin"})
    write_config(root, "<log><level>info</level></log>")
    metadata = root / "usr/lib/tarsel/lumo"
    metadata.mkdir(parents=True)
    shutil.copy("/usr/lib/tarsel/lumo/zyr_lumo_metadata.json", metadata)
    sh("chown", "-R", "zyrd:zyrd", str(root))
    daemon = Daemon(root, program="/usr/bin/zyrd", user="zyrd")
    request.addfinalizer(daemon.kill)
    client = Client(daemon.http_port())
    admin_token(daemon, root)
    with open("/proc/%d/status" % daemon.proc.pid) as status:
        uid = [line.split()[1] for line in status if line.startswith("Uid:")][0]
    assert uid == sh("id", "-u", "zyrd").strip()
    name, response = client.call("com.tarsel.orna.kms.key_operation.generate_key",
                                 {"provider": "p1", "keySize": 32}, mint(key_path))
    assert name is None, response
    assert daemon.stop() == 0

    sh("dpkg", "--purge", "zyrd")
    assert subprocess.run(["dpkg-query", "-W", "zyrd"], capture_output=True).returncode != 0 or \
        "not-installed" in sh("dpkg-query", "-W", "-f=${Status}", "zyrd")
    assert named_zyrd() - installed == set()
    for path in ("/var/lib/zyrd", "/var/log/zyrd", "/etc/tarsel/cpservices/zyrd"):
        assert not os.path.exists(path), path
