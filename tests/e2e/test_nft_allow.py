# contrib/firewall/nft-allow against a real nftables, inside a network and
# mount namespace of the test's own: the host's firewall and /etc/hosts are
# never touched. Needs root, unshare, nsenter, ip and nft; skipped otherwise.

import json
import os
import shutil
import subprocess
import time

import pytest

from harness import SOURCE_DIR, TIME_SCALE

NFT_ALLOW = SOURCE_DIR / "contrib" / "firewall" / "nft-allow"

HOSTS = """\
192.0.2.10   kms-a.zyrd.test
2001:db8::10 kms-a.zyrd.test
192.0.2.10   kms-b.zyrd.test
192.0.2.11   kms-b.zyrd.test
2001:db8::10 kms-b.zyrd.test
"""


def _run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=30 * TIME_SCALE, **kwargs)


@pytest.fixture
def netns(tmp_path):
    # A process holding a private network and mount namespace (it ends by
    # itself after two minutes at the latest); returns a runner inside it.
    tools = ["unshare", "nsenter", "nft", "ip", "getent", "flock"]
    if os.geteuid() != 0 or not all(shutil.which(t) for t in tools):
        pytest.skip("needs root and " + ", ".join(tools))
    holder = subprocess.Popen(
        ["unshare", "--net", "--mount", "--propagation", "private", "sleep", str(120 * TIME_SCALE)]
    )
    try:
        deadline = time.monotonic() + 10 * TIME_SCALE
        own = os.readlink("/proc/self/ns/net")
        while os.readlink(f"/proc/{holder.pid}/ns/net") == own:
            if holder.poll() is not None or time.monotonic() > deadline:
                pytest.skip("unshare --net --mount is not permitted here")
            time.sleep(0.01)

        def inside(*argv, env=None):
            enter = ["nsenter", "-t", str(holder.pid), "--net", "--mount"]
            return _run(enter + (["env"] + env if env else []) + list(argv))

        hosts = tmp_path / "hosts"
        hosts.write_text(HOSTS)
        # getaddrinfo answers only for the address families the host has an
        # address of, loopback not counted: give the namespace one of each.
        for setup in (
            ["ip", "link", "set", "lo", "up"],
            ["ip", "addr", "add", "198.18.0.1/32", "dev", "lo"],
            ["ip", "addr", "add", "2001:db8:ffff::1/128", "dev", "lo", "nodad"],
            ["mount", "--bind", str(hosts), "/etc/hosts"],
            ["nft", "list", "tables"],
        ):
            if inside(*setup).returncode != 0:
                pytest.skip("cannot set up the namespace: " + " ".join(setup))
        yield inside
    finally:
        holder.kill()
        holder.wait()


def test_sets_follow_the_names_and_keep_shared_addresses(netns, tmp_path):
    env = [f"NFT_ALLOW_STATE_DIR={tmp_path / 'state'}"]

    def call(action, host, ruleset="zyrd"):
        return netns(str(NFT_ALLOW), action, ruleset, "--", host, env=env)

    def elements():
        found = []
        for name in ("allowed_ipv4", "allowed_ipv6"):
            listing = netns("nft", "-j", "list", "set", "inet", "zyrd", name)
            assert listing.returncode == 0, listing.stderr
            for item in json.loads(listing.stdout)["nftables"]:
                found += item.get("set", {}).get("elem", [])
        return sorted(found)

    steps = [
        # (action, host name, exit status, both sets afterwards)
        ("allow", "kms-a.zyrd.test", 0, ["192.0.2.10", "2001:db8::10"]),
        ("allow", "kms-b.zyrd.test", 0, ["192.0.2.10", "192.0.2.11", "2001:db8::10"]),
        ("allow", "kms-a.zyrd.test", 0, ["192.0.2.10", "192.0.2.11", "2001:db8::10"]),
        ("withdraw", "kms-a.zyrd.test", 0, ["192.0.2.10", "192.0.2.11", "2001:db8::10"]),
        ("withdraw", "kms-b.zyrd.test", 0, []),
        ("withdraw", "kms-b.zyrd.test", 0, []),
        # Literal addresses stand for themselves, in their family only.
        ("allow", "198.51.100.7", 0, ["198.51.100.7"]),
        ("allow", "2001:db8::7", 0, ["198.51.100.7", "2001:db8::7"]),
        # A name that resolves to nothing, even one that looks like an option.
        ("allow", "-absent.zyrd.test", 1, ["198.51.100.7", "2001:db8::7"]),
        ("withdraw", "198.51.100.7", 0, ["2001:db8::7"]),
    ]
    for action, host, status, expected in steps:
        result = call(action, host)
        assert result.returncode == status, (action, host, result.stderr)
        assert elements() == expected, (action, host)

    # The same address under another ruleset is a reference of its own.
    assert call("allow", "2001:db8::7", ruleset="other").returncode == 0
    assert call("withdraw", "2001:db8::7").returncode == 0
    assert elements() == ["2001:db8::7"]

    usage_errors = (
        ["allow", "zyrd", "2001:db8::8"],
        ["open", "zyrd", "--", "x"],
        ["allow", "../x", "--", "x"],
        ["allow", "zyrd", "--", "a b"],
    )
    for argv in usage_errors:
        assert netns(str(NFT_ALLOW), *argv, env=env).returncode == 2, argv
    assert elements() == ["2001:db8::7"]

