# The offline grace of the cached master key, against real daemons and
# PyKMIP: three daemons (grace 0, 600 and 90 s, status refreshed every 60 s)
# read the master key, then its key server stops, while a second key server
# stays up and deactivates the master key of one more provider. About a
# minute and a half of real time.

import time

from harness import KmipServer, make_attestation_key, mint, start_seeded

KEY_OPS = "com.tarsel.orna.kms.key_operation."
ERROR = "com.tarsel.lumo.std.errors.error"
UNREACHABLE = "no key server reachable; key operations go on with the cached master key until"
DROPPED = "offline grace ran out; the cached master key is dropped"


def test_grace_rides_out_a_key_server_outage_until_it_runs_out_or_a_server_answers(
        kmip_server, tmp_path_factory, request):
    key_path, cert = make_attestation_key(tmp_path_factory.mktemp("attest"))
    token = mint(key_path)
    active = kmip_server.create_key(256)
    answering = KmipServer(tmp_path_factory.mktemp("answering")).start()
    request.addfinalizer(answering.stop)
    doomed = answering.create_key(256)

    def daemon(grace, providers):
        config = ("<log><level>verbose</level></log>"
                  "<statusUpdateIntervalSeconds>60</statusUpdateIntervalSeconds>"
                  "<offlineGraceSeconds>%d</offlineGraceSeconds>" % grace)
        env = start_seeded(tmp_path_factory.mktemp("grace%d" % grace),
                           {"providers": providers, "attestationCertificate": cert}, request,
                           config)
        env.daemon.wait_for("Offline grace seconds = %d" % grace)
        return env

    def call(env, op, params):
        name, response = env.client.call(KEY_OPS + op, params, token)
        if name is None:
            return response["result"]["output"]
        return [m["id"].rsplit(".", 1)[-1] for m in response["result"]["error"]["messages"]]

    def generate(env, provider="p"):
        return call(env, "generate_key", {"provider": provider, "keySize": 32})

    def decrypt(env, wrapped, provider="p"):
        return call(env, "decrypt", {"provider": provider, "wrappedKey": wrapped})

    p = kmip_server.provider_spec("p", active, [("kms", kmip_server.port)])
    q = answering.provider_spec("q", doomed, [("kms", answering.port)])
    none, long, short = daemon(0, [p]), daemon(600, [p, q]), daemon(90, [p])
    # The first key operation reads the master key and so confirms it.
    wrapped = {id(env): generate(env)["wrappedKey"] for env in (none, long, short)}
    assert "wrappedKey" in generate(long, "q")
    kmip_server.stop()
    # A refresh may have confirmed the key again meanwhile, but none later.
    confirmed = time.monotonic()
    answering.admin(("revoke", doomed, "deactivated"))

    # The first refresh after the stop (within 60 s of start, or 54 to 66 s
    # after one that came before the stop) reaches no server of p, and hears
    # from q's server that its key is deactivated: that answer wins over the
    # grace at once.
    none.daemon.wait_for("Key server kms of provider p is unhealthy", timeout=90)
    for env in (long, short):
        assert UNREACHABLE in env.daemon.wait_for("Provider p: " + UNREACHABLE.split(";")[0],
                                                  timeout=90)
    long.daemon.wait_for("Master key is not available in server kms of provider q", timeout=90)
    assert generate(long, "q") == ["master_key_unusable_for_encryption"]
    assert generate(none) == ["key_server_communication_error"]
    assert decrypt(none, wrapped[id(none)]) == ["key_server_communication_error"]
    for env in (long, short):
        assert "wrappedKey" in generate(env)
        assert "key" in decrypt(env, wrapped[id(env)])

    # 90 s after the confirmation the short grace has run out.
    time.sleep(max(0.0, confirmed + 91 - time.monotonic()))
    assert decrypt(short, wrapped[id(short)]) == ["key_server_communication_error"]
    assert generate(short) == ["key_server_communication_error"]
    assert len([line for line in short.daemon.lines() if DROPPED in line]) == 1
    assert "wrappedKey" in generate(long)
    assert len([line for line in long.daemon.lines() if DROPPED in line]) == 0
