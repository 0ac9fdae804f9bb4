# zyrctl against real daemons: every command generated from the metadata's cli
# section answers --help, the curated commands onboard a PyKMIP-backed
# provider end to end, and failures give the documented exit statuses.

import datetime
import json
import shutil
import socket
import subprocess

import pytest

from harness import BUILD_DIR, SOURCE_DIR, TIME_SCALE, Daemon, admin_token, secret

METADATA = SOURCE_DIR / "metadata/zyr_lumo_metadata.json"
CLI = json.loads(METADATA.read_text())["cli"]


OUTPUTS = []  # everything zyrctl printed, to check that no token shows


def zyrctl(root, *args, port=None):
    # Runs zyrctl under root (on the daemon's port when given).
    extra = ["--port", str(port)] if port else []
    done = subprocess.run([str(BUILD_DIR / "zyrctl"), "--root", str(root), *extra, *args],
                          capture_output=True, text=True, timeout=60 * TIME_SCALE)
    OUTPUTS.append(done.stdout + done.stderr)
    return done


def ok(root, port, *args):
    done = zyrctl(root, *args, port=port)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done.stdout


@pytest.fixture(scope="module")
def bare_root(tmp_path_factory):
    # A root with the metadata installed and no daemon.
    root = tmp_path_factory.mktemp("bare")
    target = root / "usr/lib/tarsel/lumo/zyr_lumo_metadata.json"
    target.parent.mkdir(parents=True)
    shutil.copy(METADATA, target)
    return root


def words(path, name=""):
    return [w for w in path.split(".") + [name] if w]


@pytest.mark.parametrize("command", CLI["commands"] + CLI["namespaces"],
                         ids=lambda c: " ".join(words(c["path"], c["name"])))
def test_generated_help(bare_root, command):
    done = zyrctl(bare_root, *words(command["path"], command["name"]), "--help")
    assert done.returncode == 0, done.stderr
    for option in command.get("options", []):
        assert "--" + option["name"] in done.stdout


@pytest.mark.parametrize("args, fragment", [
    ([], "subcommand is required"),
    (["kms", "providers", "get"], "--provider is required"),
    (["kms", "keys", "generate-key", "--provider", "p", "--keySize", "12x"], "not an integer"),
    (["kms", "providers", "create", "--spec", "[1]"], "JSON object"),
    (["provider", "add", "p", "--master-key-id", "1", "--server", "nohost"], "NAME=HOST"),
    (["provider", "add", "p", "--master-key-id", "1", "--server", "a=h:70000"], "1 to 65535"),
    (["provider", "add", "p", "--master-key-id", "1", "--server", "a=h",
      "--credential-file", "/nonexistent/file"], "cannot read"),
    (["provider", "update", "p"], "at least one option"),
    (["config", "import", "/nonexistent/file"], "not a readable file"),
    (["kms", "no-such-command"], "subcommand is required"),
])
def test_usage_errors(bare_root, args, fragment):
    # Refused before anything is called: no token, no daemon needed.
    done = zyrctl(bare_root, *args)
    assert done.returncode == 2, done
    assert fragment in done.stderr


def test_metadata_missing(tmp_path):
    done = zyrctl(tmp_path, "kms", "providers", "list")
    assert done.returncode == 2
    assert "Commands from the API metadata are unavailable: cannot read" in done.stderr


def test_unreachable(bare_root, tmp_path):
    no_token = zyrctl(bare_root, "provider", "list")
    assert no_token.returncode == 1
    assert "cannot read the admin token" in no_token.stderr
    assert "No such file" in no_token.stderr

    (bare_root / "var/lib/zyrd").mkdir(parents=True, exist_ok=True)
    token = bare_root / "var/lib/zyrd/admin.token"
    token.mkdir()  # unreadable as a file, whoever runs the test
    try:
        done = zyrctl(bare_root, "status")
        assert done.returncode == 1 and "cannot read the admin token" in done.stderr
    finally:
        token.rmdir()

    token.write_text("0123456789abcdef\n")
    with socket.socket() as s:  # a port bound but not listening refuses
        s.bind(("127.0.0.1", 0))
        done = zyrctl(bare_root, "kms", "status", "get", port=s.getsockname()[1])
    assert done.returncode == 1
    assert "connection refused (is zyrd running?)" in done.stderr
    assert "0123456789abcdef" not in done.stdout + done.stderr


@pytest.fixture(scope="module")
def daemon(tmp_path_factory, kmip_server, request):
    root = tmp_path_factory.mktemp("root")
    d = Daemon(root)
    request.addfinalizer(d.kill)
    token = admin_token(d, root)
    return root, d.http_port(), token


def test_onboarding(daemon, kmip_server, tmp_path):
    root, port, token = daemon
    master = kmip_server.create_key(256, "client")
    credential = tmp_path / "credential"
    credential.write_text(secret("kmip-password-0123", "credential") + "\n")
    out = ok(root, port, "provider", "add", "p1", "--master-key-id", master,
             "--server", "kms=127.0.0.1:%d" % kmip_server.port, "--connection-timeout", "5",
             "--username", "alice", "--credential-file", str(credential))
    assert "Provider p1 added." in out
    # Trust material through the generated commands.
    ok(root, port, "kms", "providers", "server_certificates", "set", "--provider", "p1",
       "--certificates", kmip_server.pem("ca"))
    private_key = secret(kmip_server.key_path("client").read_text(), "client private key")
    ok(root, port, "kms", "providers", "client_certificate", "set", "--provider", "p1",
       "--spec", json.dumps({"certificate": kmip_server.pem("client"), "privateKey": private_key}))
    ok(root, port, "provider", "update", "p1", "--username", "")  # PyKMIP wants no user name

    out = ok(root, port, "key", "test", "p1")
    assert "matches" in out and out.count(" ms") == 2
    # The client certificate expires within 30 days: WARNING, exit status 3.
    done = zyrctl(root, "--json", "status", port=port)
    assert done.returncode == 3, done
    report = json.loads(done.stdout)
    [p1] = report["providers"]
    assert (p1["provider"], p1["masterKeyId"], p1["masterKey"]) == ("p1", master, "usable")
    assert [(s["name"], s["clientTrustServer"], s["serverTrustClient"])
            for s in p1["servers"]] == [("kms", True, True)]
    assert p1["clientCertificateExpires"]
    table = zyrctl(root, "status", port=port).stdout
    assert "p1" in table and "\033[" not in table  # no colour off a terminal

    # Generated commands print the output as JSON, secrets only when asked.
    record = json.loads(ok(root, port, "kms", "providers", "get", "--provider", "p1"))
    assert record["keyServer"]["kmipServer"]["servers"][0]["address"]["port"] == kmip_server.port
    spec = ["--spec", '{"includePrivateKey": true}']
    hidden = ok(root, port, "kms", "providers", "client_certificate", "get", "--provider", "p1",
                *spec)
    assert "PRIVATE KEY" not in hidden and "--show-secrets" in hidden
    shown = ok(root, port, "--show-secrets", "kms", "providers", "client_certificate", "get",
               "--provider", "p1", *spec)
    assert "PRIVATE KEY" in json.loads(shown)["privateKey"]
    generated = json.loads(ok(root, port, "kms", "keys", "generate-key", "--provider", "p1",
                              "--keySize", "16"))
    assert generated["wrappedKey"] and "hidden" in generated["key"]

    assert "p1" in ok(root, port, "provider", "list")
    assert json.loads(ok(root, port, "--json", "provider", "show", "p1"))["masterKeyId"] == master

    # A failed call: exit status 1, the error's message as one line.
    for args, message in [
        (["kms", "providers", "get", "--provider", "nope"], "The provider 'nope' does not exist."),
        (["provider", "add", "p1", "--master-key-id", "1", "--server", "a=h"], "p1"),
        (["key", "test", "nope"], "'nope'"),
    ]:
        done = zyrctl(root, *args, port=port)
        assert done.returncode == 1, done
        assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr

    assert "removed" in ok(root, port, "provider", "remove", "p1")
    assert json.loads(ok(root, port, "kms", "providers", "list")) == []
    assert not [out for out in OUTPUTS if token in out]


def sign_for_a_year(csr_pem, kmip_server):
    # What the key server's CA would answer to the request, naming it as the
    # PKI's client (the key server gives a key to the name that created it).
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    ca = x509.load_pem_x509_certificate(kmip_server.cert_path("ca").read_bytes())
    ca_key = serialization.load_pem_private_key(kmip_server.key_path("ca").read_bytes(), None)
    csr = x509.load_pem_x509_csr(csr_pem.encode())
    subject = x509.load_pem_x509_certificate(kmip_server.cert_path("client").read_bytes()).subject
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(ca.subject)
               .public_key(csr.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=365)))
    for extension in csr.extensions:
        builder = builder.add_extension(extension.value, extension.critical)
    return builder.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM).decode()


def test_trust_cert_config(daemon, kmip_server, tmp_path):
    root, port, token = daemon
    master = kmip_server.create_key(256, "client")
    ok(root, port, "provider", "add", "p2", "--master-key-id", master,
       "--server", "kms=127.0.0.1:%d" % kmip_server.port, "--connection-timeout", "5")
    refused = zyrctl(root, "trust", "accept", "p2", port=port)  # no terminal, no --yes
    assert refused.returncode == 1 and "--yes" in refused.stderr
    shown = json.loads(ok(root, port, "--json", "trust", "show", "p2"))
    assert shown["trusted"] == []
    [server] = shown["servers"]
    assert server["server"] == "kms" and not server["trusted"] and len(server["sha256"]) == 95

    other = "SHA256:" + "AB" * 32
    wrong = zyrctl(root, "trust", "accept", "p2", "--fingerprint", other, port=port)
    assert wrong.returncode == 1 and server["sha256"] in wrong.stderr, wrong
    assert json.loads(ok(root, port, "--json", "trust", "show", "p2"))["trusted"] == []
    out = ok(root, port, "trust", "accept", "p2", "--fingerprint",
             server["sha256"].replace(":", "").lower())
    assert server["sha256"] in out and "Trusted 1 more certificate." in out
    assert "trusted already" in ok(root, port, "trust", "accept", "p2", "--server", "kms")
    assert json.loads(ok(root, port, "--json", "trust", "show", "p2"))["servers"][0]["trusted"]

    # The daemon's own key, certified by the key server's CA for a year.
    csr = ok(root, port, "cert", "csr", "p2")
    assert "CERTIFICATE REQUEST" in csr and "PRIVATE KEY" not in csr
    signed = tmp_path / "client.pem"
    signed.write_text(sign_for_a_year(csr, kmip_server))
    installed = ok(root, port, "cert", "install", "p2", str(signed))
    assert "PRIVATE KEY" not in installed and "BEGIN CERTIFICATE" in installed
    assert "matches" in ok(root, port, "key", "test", "p2")
    assert json.loads(ok(root, port, "--json", "cert", "show", "p2"))["sha256"]
    [p2] = json.loads(ok(root, port, "--json", "status"))["providers"]
    assert (p2["provider"], p2["health"]) == ("p2", "HEALTHY"), p2

    # A configuration exported, the provider removed, the export imported.
    export = tmp_path / "config.json"
    ok(root, port, "config", "export", str(export))
    assert export.stat().st_mode & 0o777 == 0o600
    secret(json.loads(export.read_text())["configuration"], "raw configuration")
    ok(root, port, "provider", "remove", "p2")
    bad = tmp_path / "bad.json"
    bad.write_text("{}")
    assert zyrctl(root, "config", "import", str(bad), port=port).returncode == 2
    ok(root, port, "config", "import", str(export))
    assert "matches" in ok(root, port, "key", "test", "p2")
    assert not [out for out in OUTPUTS if token in out]


def test_csr_signed_with_the_printed_command(daemon, kmip_server, tmp_path):
    # The openssl command that cert csr prints gives a certificate the key
    # server accepts as a client (clientAuth kept); the request names this
    # host, as does the PKI's host_client, which owns the master key.
    root, port, _ = daemon
    master = kmip_server.create_key(256, "host_client")
    ok(root, port, "provider", "add", "p3", "--master-key-id", master,
       "--server", "kms=127.0.0.1:%d" % kmip_server.port, "--connection-timeout", "5")
    ok(root, port, "kms", "providers", "server_certificates", "set", "--provider", "p3",
       "--certificates", kmip_server.pem("ca"))
    for name in ("ca.pem", "ca.key"):
        shutil.copy(kmip_server.pki / name, tmp_path / name)
    done = zyrctl(root, "cert", "csr", "p3", "--out", str(tmp_path / "p3.csr"), port=port)
    assert done.returncode == 0, done
    [command] = [line.strip() for line in done.stdout.splitlines() if "openssl x509" in line]
    subprocess.run(command, shell=True, cwd=tmp_path, check=True, capture_output=True)
    ok(root, port, "cert", "install", "p3", str(tmp_path / "p3.pem"))
    assert "matches" in ok(root, port, "key", "test", "p3")
    assert "encrypt" not in zyrctl(root, "kms", "keys", "--help").stdout
