# --help, --version and wrong arguments of the four programs: answers on the
# right stream with the right status, and nothing touched under the root.

import re
import subprocess
import urllib.request

import pytest

from harness import BUILD_DIR, write_config

VERSION = re.compile(r"^(\S+) \d+\.\d+\.\d+( \(git [0-9a-zA-Z.-]+\))?\n$")


def run(tmp_path, *args):
    return subprocess.run([str(BUILD_DIR / args[0]), *args[1:]], capture_output=True, text=True,
                          timeout=60, env={"ZYRD_ROOT": str(tmp_path), "PATH": "/usr/bin:/bin"})


@pytest.mark.parametrize("program", ["zyrd", "zyrctl", "cfgvault", "kmipcli"])
@pytest.mark.parametrize("args,status", [
    (["--version"], 0),
    (["--help"], 0),
    (["--no-such-option"], 2),
    (["--version", "--no-such-option"], None),  # either answer, but nothing touched
])
def test_options_answer_without_touching_the_root(tmp_path, program, args, status):
    done = run(tmp_path, program, *args)
    if status is not None:
        assert done.returncode == status, done.stdout + done.stderr
    if args == ["--version"]:
        assert VERSION.match(done.stdout).group(1) == program, done.stdout
        assert done.stderr == ""
    elif args == ["--help"]:
        assert "usage" in done.stdout.lower() and "--version" in done.stdout, done.stdout
    elif status == 2:
        assert done.stdout == "" and "usage" in done.stderr.lower(), done.stderr
    assert list(tmp_path.iterdir()) == []


def test_the_version_opens_the_log_and_names_the_build_in_the_metrics(tmp_path, start_daemon):
    version = run(tmp_path, "zyrd", "--version").stdout.strip()
    write_config(tmp_path, "<log><level>info</level></log>")
    daemon = start_daemon(tmp_path)
    port = daemon.http_port()
    assert daemon.lines()[0].endswith("Starting " + version), daemon.lines()[:3]
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=30) as response:
        metrics = response.read().decode()
    number = version.split()[1]
    line = [m for m in metrics.splitlines() if m.startswith("zyrd_build_info{")]
    assert len(line) == 1 and 'version="%s"' % number in line[0], line
    assert daemon.stop() == 0
