# The firewall command: a daemon whose config.xml names a program runs it for
# every change to its firewall ruleset, at start-up, for provider changes and
# at exit, and a failing program fails the provider change, which is undone.

import signal

from harness import Daemon, admin_call, admin_ok, start_seeded

PROVIDERS = "com.tarsel.orna.kms.providers."
RULESET = "var/lib/zyrd/firewall/ironvale-zyrd"

# Records each call's arguments, one "[arg]" each, a line per call; refuses
# host names that contain "refused", with a message that needs escaping, and
# while the file "sticky" exists, the withdrawal of names that contain
# "sticky".
SCRIPT = """#!/bin/sh
printf '[%%s]' "$@" >>'%s'
echo >>'%s'
case $4 in *refused*) printf 'no route to\\033 %%s\\n' "$4" >&2; exit 4 ;; esac
case $1:$4 in withdraw:*sticky*) [ -e '%s' ] && exit 5 ;; esac
exit 0
"""


def spec(provider, *hosts):
    return {"provider": provider, "masterKeyId": "mk",
            "keyServer": {"type": "KMIP", "kmipServer": {"servers": [
                {"name": "s%d" % i, "address": {"hostname": h}} for i, h in enumerate(hosts)]}}}


def test_the_program_follows_every_change_and_a_failure_undoes_the_call(tmp_path, request):
    calls = tmp_path / "calls"
    program = tmp_path / "fw"
    sticky = tmp_path / "sticky"
    program.write_text(SCRIPT % (calls, calls, sticky))
    program.chmod(0o755)
    root = tmp_path / "root"
    # Left by an earlier run (an import, a withdrawal that failed): no
    # provider uses it, so start-up withdraws it.
    (root / RULESET).parent.mkdir(parents=True)
    (root / RULESET).write_text("stale.example\n")
    env = start_seeded(root, {"providers": [{
        "provider": "seeded", "masterKeyId": "mk",
        "servers": [{"name": "s", "hostname": "seeded.example", "port": 5696}]}]}, request,
        config="<firewall><command>%s</command></firewall>" % program)

    def taken():
        lines = calls.read_text().splitlines() if calls.exists() else []
        calls.unlink(missing_ok=True)
        return lines

    def ruleset():
        return (root / RULESET).read_text().split()

    assert taken() == ["[allow][ironvale-zyrd][--][seeded.example]",
                       "[withdraw][ironvale-zyrd][--][stale.example]"]
    env.daemon.wait_for("Removing host stale.example that no provider uses from firewall")
    admin_ok(env, PROVIDERS + "create", {"spec": spec("p", "a.example", "seeded.example")})
    assert taken() == ["[allow][ironvale-zyrd][--][a.example]"]
    assert ruleset() == ["a.example", "seeded.example"]

    name, response = admin_call(env, PROVIDERS + "create",
                                {"spec": spec("q", "b.example", "refused.example")})
    assert name == "com.tarsel.lumo.std.errors.error", response
    assert taken() == ["[allow][ironvale-zyrd][--][b.example]",
                       "[allow][ironvale-zyrd][--][refused.example]",
                       "[withdraw][ironvale-zyrd][--][b.example]"]
    assert ruleset() == ["a.example", "seeded.example"]
    assert {"provider": "q"} not in admin_ok(env, PROVIDERS + "list", {})
    env.daemon.wait_for("allow refused.example: command %s failed: exit status 4; "
                        "output: no route to\\x1b refused.example" % program)

    # A delete whose withdrawal fails still deletes; the hosts withdrawn
    # before the failure are allowed again, and all stay until the next start.
    admin_ok(env, PROVIDERS + "create", {"spec": spec("d", "d1.example", "sticky.example")})
    taken()
    sticky.touch()
    admin_ok(env, PROVIDERS + "delete", {"provider": "d"})
    assert taken() == ["[withdraw][ironvale-zyrd][--][d1.example]",
                       "[withdraw][ironvale-zyrd][--][sticky.example]",
                       "[allow][ironvale-zyrd][--][d1.example]"]
    env.daemon.wait_for("Delete provider d failed to remove ips from firewall")
    sticky.unlink()

    assert env.daemon.stop(signal.SIGTERM) == 0
    assert sorted(taken()) == ["[withdraw][ironvale-zyrd][--][a.example]",
                               "[withdraw][ironvale-zyrd][--][seeded.example]"]
    assert ruleset() == ["d1.example", "sticky.example"]
    daemon = Daemon(root)
    request.addfinalizer(daemon.kill)
    daemon.wait_started()
    assert sorted(taken()) == ["[allow][ironvale-zyrd][--][a.example]",
                               "[allow][ironvale-zyrd][--][seeded.example]",
                               "[withdraw][ironvale-zyrd][--][d1.example]",
                               "[withdraw][ironvale-zyrd][--][sticky.example]"]
    assert ruleset() == ["a.example", "seeded.example"]
