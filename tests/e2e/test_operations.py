# What an operator and the service manager learn from a running daemon:
# /healthz and the exit status of `zyrctl status` for healthy, warning and
# error providers, readiness and watchdog messages on a notification
# socket, syslog priorities on lines bound for the journal, and warnings
# for settings the daemon does not use as written.

import datetime
import http.client
import json
import os
import re
import socket
import subprocess

import pytest

from harness import BUILD_DIR, TIME_SCALE, Daemon, secret, start_seeded, write_config


def client_for_a_year(kmip):
    # A client certificate and key that the key server knows as its "client",
    # valid for a year (the PKI's own expires within 30 days).
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID
    ca = x509.load_pem_x509_certificate(kmip.cert_path("ca").read_bytes())
    ca_key = serialization.load_pem_private_key(kmip.key_path("ca").read_bytes(), None)
    subject = x509.load_pem_x509_certificate(kmip.cert_path("client").read_bytes()).subject
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365))
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), False)
            .sign(ca_key, hashes.SHA256()))
    pem_key = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    return cert.public_bytes(serialization.Encoding.PEM).decode(), secret(pem_key, "client key")


def healthz(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30 * TIME_SCALE)
    try:
        conn.request("GET", "/healthz")
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        conn.close()


@pytest.mark.parametrize("kinds, health, code, exit_status", [
    (["healthy"], "HEALTHY", 200, 0),
    (["healthy", "warning"], "WARNING", 200, 3),
    (["healthy", "warning", "error"], "ERROR", 503, 4),
])
def test_health_endpoint_and_status_exit_status(kinds, health, code, exit_status, kmip_server,
                                                tmp_path_factory, request):
    master = kmip_server.create_key(256)
    cert, key = client_for_a_year(kmip_server)
    specs = {
        "healthy": dict(kmip_server.provider_spec("healthy", master), clientCertificate=cert,
                        clientPrivateKey=key),
        "warning": kmip_server.provider_spec("warning", master),  # certificate: 30 days
        "error": kmip_server.provider_spec("error", "no-such-key"),
    }
    root = tmp_path_factory.mktemp("health")
    env = start_seeded(root, {"providers": [specs[k] for k in kinds]}, request)
    port = env.daemon.http_port()

    # Before any status: every provider listed, none judged yet.
    status, content_type, body = healthz(port)
    assert (status, content_type) == (200, "application/json")
    assert json.loads(body) == {"health": "WARNING", "providers": {k: "WARNING" for k in kinds}}

    done = subprocess.run([str(BUILD_DIR / "zyrctl"), "--root", str(root), "--port", str(port),
                           "status"], capture_output=True, text=True, timeout=120 * TIME_SCALE)
    assert done.returncode == exit_status, done.stdout + done.stderr

    status, _, body = healthz(port)
    assert status == code
    assert json.loads(body) == {"health": health, "providers": {k: k.upper() for k in kinds}}
    assert "127.0.0.1" not in body and "BEGIN" not in body


def test_service_manager_hears_ready_watchdog_and_stopping(tmp_path, start_daemon):
    path = str(tmp_path / "notify")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(path)
        sock.settimeout(10 * TIME_SCALE)
        daemon = start_daemon(tmp_path, {"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "300000"})
        heard = []
        while heard.count("WATCHDOG=1") < 3:
            heard += sock.recv(4096).decode().split("\n")
        assert heard[0] == "READY=1" and heard[1].startswith("STATUS="), heard
        assert daemon.stop() == 0
        while "STOPPING=1" not in heard:
            heard += sock.recv(4096).decode().split("\n")
    assert any("Watchdog notifications every 100 ms" in line for line in daemon.lines())


@pytest.mark.parametrize("names_stderr", [True, False])
def test_journal_priorities_and_settings_warnings(names_stderr, tmp_path):
    write_config(tmp_path, "<offlineGraceSecond>60</offlineGraceSecond>"
                           "<statusUpdateIntervalSeconds>10</statusUpdateIntervalSeconds>")
    log = tmp_path / "stderr.log"
    with open(log, "wb") as stderr:
        st = os.fstat(stderr.fileno())
        stream = "%d:%d" % (st.st_dev, st.st_ino + (0 if names_stderr else 1))
        daemon = Daemon(tmp_path, {"JOURNAL_STREAM": stream}, stderr=stderr)
    daemon.log = log
    daemon.http_port()
    assert daemon.stop() == 0

    lines = daemon.lines()
    for fragment, priority in [
        ("Unknown setting offlineGraceSecond in /etc/tarsel/cpservices/zyrd/config.xml", "<4>"),
        ("Setting statusUpdateIntervalSeconds '10' is out of range; using 60", "<4>"),
        ("HTTP endpoint listening on TCP port", "<6>"),
        ("Exiting with status 0", "<4>"),
    ]:
        [line] = [line for line in lines if fragment in line]
        assert line.startswith(priority) == names_stderr, line
    prefixed = [line for line in lines if re.match(r"<[0-7]>\d{4}-", line)]
    assert len(prefixed) == (len(lines) if names_stderr else 0), [l for l in lines if l not in prefixed]
