# The cause per key server, against a real daemon and PyKMIP: each probe names
# one bounded reason per server, which zyrctl status shows (with the server's
# own words under --verbose) and /metrics exports beside the health that the
# status service reports.

import datetime
import json
import socket
import subprocess

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import ExtendedKeyUsageOID
from prometheus_client.parser import text_string_to_metric_families

import pykmip_tool
from harness import BUILD_DIR, TIME_SCALE, free_port, start_seeded
from test_metrics import samples, value

HEALTH = {"HEALTHY": 1, "WARNING": 2, "ERROR": 3}

# provider -> (reason, key server up, what the server or library said)
CASES = {
    "ok": ("ok", 1, ""),
    "expiring": ("ok", 1, ""),  # its client certificate has 30 days left
    "missing": ("master_key_missing", 1, "Item Not Found"),
    "stopped": ("connect_refused", 0, "Connection refused"),
    "hung": ("timeout", 0, "timed out"),
    "untrusted": ("tls_server_untrusted", 0, "not trusted"),
    "rejected": ("tls_client_rejected", 0, "verifying the client certificate"),
    "unresolved": ("dns_failed", 0, "cannot resolve"),
    "inactive": ("master_key_not_active", 1, ""),
}


def long_lived_client(kmip):
    # The PKI's client (same name, so the same key owner) for 60 days, PEM
    # certificate and key.
    ca = kmip.pem("ca").encode()
    from cryptography import x509
    ca_cert = x509.load_pem_x509_certificate(ca)
    ca_key = serialization.load_pem_private_key(kmip.key_path("ca").read_bytes(), None)
    key = pykmip_tool._ec_key()
    cert = pykmip_tool._cert("client", key, ca_cert, ca_key, eku=[ExtendedKeyUsageOID.CLIENT_AUTH],
                             valid_for=datetime.timedelta(days=60))
    return (cert.public_bytes(serialization.Encoding.PEM).decode(),
            key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()).decode())


@pytest.fixture(scope="module")
def env(kmip_server, tmp_path_factory, request):
    silent = socket.socket()  # accepts connections (backlog) and never answers
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    request.addfinalizer(silent.close)
    active = kmip_server.create_key(256)
    spec = kmip_server.provider_spec
    ok = spec("ok", active)
    ok["clientCertificate"], ok["clientPrivateKey"] = long_lived_client(kmip_server)
    hung = spec("hung", active, [("s1", silent.getsockname()[1])])
    hung["connectionTimeout"] = 1
    untrusted = dict(spec("untrusted", active), trustedCertificates=[kmip_server.pem("other_ca")])
    rejected = dict(spec("rejected", active), clientCertificate=kmip_server.pem("noeku"),
                    clientPrivateKey=kmip_server.key_path("noeku").read_text())
    preactive = kmip_server.admin(("create", "256"))[0]  # never activated
    providers = [ok, spec("expiring", active), spec("missing", "no-such-key"),
                 spec("unresolved", active, [("s1", free_port(), "no-such-host.invalid")]),
                 spec("inactive", preactive),
                 spec("stopped", active, [("s1", free_port())]), hung, untrusted, rejected]
    return start_seeded(tmp_path_factory.mktemp("root"), {"providers": providers}, request)


def status(env, provider):
    name, response = env.client.call("com.tarsel.orna.kms.providers.status.get",
                                      {"provider": provider}, env.admin)
    assert name is None, response
    return response["result"]["output"]


def zyrctl(env, *args):
    return subprocess.run([str(BUILD_DIR / "zyrctl"), "--root", str(env.root), "--port",
                           str(env.daemon.http_port()), *args],
                          capture_output=True, text=True, timeout=120 * TIME_SCALE)


def test_each_server_names_its_reason_in_status_and_metrics(env):
    health = {p: status(env, p)["health"] for p in CASES}  # probes live: nothing cached yet
    found, _ = samples(env)
    done = zyrctl(env, "--json", "status")
    shown = {p["provider"]: p["servers"][0] for p in json.loads(done.stdout)["providers"]}
    for provider, (reason, up, said) in CASES.items():
        server = shown[provider]
        assert (server["reason"], said in server["serverMessage"]) == (reason, True), server
        labels = {"provider": provider, "server": server["name"]}
        assert value(found, "zyrd_key_server_probe_reason", reason=reason, **labels) == 1
        assert sum(v for (n, l), v in found.items() if n == "zyrd_key_server_probe_reason"
                   and dict(l).items() >= labels.items()) == 1, provider
        assert value(found, "zyrd_key_server_up", **labels) == up, provider
        assert value(found, "zyrd_provider_health", provider=provider) == HEALTH[health[provider]]
    assert [health[p] for p in ("ok", "expiring", "missing")] == ["HEALTHY", "WARNING", "ERROR"]


def test_status_table_and_verbose_message(env):
    plain = zyrctl(env, "status").stdout
    assert "REASON" in plain and "connect_refused" in plain
    assert "Connection refused" not in plain
    verbose = zyrctl(env, "status", "--verbose").stdout
    assert "s1 said: " in verbose and "Connection refused" in verbose


def test_certificate_expiry_and_process_metrics(env):
    status(env, "ok")
    found, text = samples(env)
    client = value(found, "zyrd_certificate_expiry_timestamp_seconds", provider="ok",
                   kind="client", server="")
    served = value(found, "zyrd_certificate_expiry_timestamp_seconds", provider="ok",
                   kind="server", server="live")
    now = datetime.datetime.now().timestamp()
    assert 59 * 86400 < client - now < 61 * 86400
    assert 364 * 86400 < served - now < 366 * 86400
    names = {f.name for f in text_string_to_metric_families(text)}
    assert {"process_cpu_seconds", "process_resident_memory_bytes", "process_open_fds",
            "process_start_time_seconds"} <= names
    assert value(found, "process_open_fds") > 3
    assert abs(value(found, "process_start_time_seconds") - now) < 600
