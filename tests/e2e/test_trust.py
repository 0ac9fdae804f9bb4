# Onboarding a key provider over the API alone, as an operator does with the
# admin token: see what its server presents, trust it, get a client
# certificate issued, and watch the provider turn healthy. Then the trust
# material services' edge cases, certificate expiry, and secrets kept out of
# the log.

import datetime
import json
import socket

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from harness import (KmipServer, admin_call, admin_ok, audited_call, cfgvault, first_message,
                     free_port, make_attestation_key, mint, start_seeded)

KMS = "com.tarsel.orna.kms."
ERRORS = "com.tarsel.lumo.std.errors."
STATUS = KMS + "providers.statussvc."


@pytest.fixture(scope="module")
def env(kmip_server, tmp_path_factory, request):
    key_path, cert = make_attestation_key(tmp_path_factory.mktemp("attest"))
    env = start_seeded(tmp_path_factory.mktemp("root"), {"attestationCertificate": cert},
                       request, config="<log><level>trivia</level></log>")
    env.__dict__.update(token=mint(key_path), kmip=kmip_server,
                        master=kmip_server.create_key(256, "host_client"))
    return env


def call(env, method, params, token=None):
    return admin_call(env, KMS + method, params, token)


def ok(env, method, params):
    return admin_ok(env, KMS + method, params)


def create_provider(env, name, kmip, master=None):
    ok(env, "providers.create", {"spec": {
        "provider": name, "masterKeyId": master or env.master,
        "keyServer": {"type": "KMIP", "connectionTimeout": 5, "kmipServer": {"servers": [
            {"name": "kms", "address": {"hostname": "127.0.0.1", "port": kmip.port}}]}}}})


def sign(kmip, csr_pem, valid_for):
    # The CSR's key and subject in a client certificate from the server's CA.
    ca = x509.load_pem_x509_certificate(kmip.pem("ca").encode())
    ca_key = serialization.load_pem_private_key(kmip.key_path("ca").read_bytes(), None)
    csr = x509.load_pem_x509_csr(csr_pem.encode())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(csr.subject).issuer_name(ca.subject)
            .public_key(csr.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + valid_for)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), False)
            .sign(ca_key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def self_signed(cn):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=9))
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def status(env, provider, token=None):
    name, response = call(env, "providers.status.get", {"provider": provider}, token)
    assert name is None, response
    return response["result"]["output"]


def ids(messages):
    return [m["id"] for m in messages]


def key_round_trip(env, provider):
    name, response = call(env, "key_operation.generate_key",
                          {"provider": provider, "keySize": 32}, env.token)
    assert name is None, response
    generated = response["result"]["output"]
    name, response = call(env, "key_operation.decrypt",
                          {"provider": provider, "wrappedKey": generated["wrappedKey"]}, env.token)
    assert name is None and response["result"]["output"]["key"] == generated["key"], response


def test_onboarding_with_a_signed_csr(env):
    create_provider(env, "onboard", env.kmip)
    before = status(env, "onboard")
    assert before["health"] == "ERROR"
    assert STATUS + "client_not_trusting_server" in ids(before["servers"][0]["messages"])
    assert ids(before["messages"]) == [KMS + "master_key_not_found"]

    remote = "providers.server_certificates.remote.list"
    [presented] = ok(env, remote, {"provider": "onboard"})
    assert (presented["server"], presented["trusted"], presented["messages"]) == ("kms", False, [])
    assert ok(env, remote, {"provider": "onboard", "spec": {"trusted": True}}) == []
    assert ok(env, remote, {"provider": "onboard", "spec": {"servers": []}}) == []
    ok(env, "providers.server_certificates.set",
       {"provider": "onboard", "certificates": [presented["certificate"]]})
    assert ok(env, remote, {"provider": "onboard"})[0]["trusted"] is True

    csr = ok(env, "providers.client_certificate.csr.create", {"provider": "onboard"})
    assert csr["privateKey"].startswith("-----BEGIN PRIVATE KEY-----")
    signed = sign(env.kmip, csr["clientCSR"], datetime.timedelta(days=365))
    ok(env, "providers.client_certificate.set",
       {"provider": "onboard", "spec": {"certificate": signed}})

    after = status(env, "onboard")
    assert after["health"] == "HEALTHY" and after["messages"] == [], after
    [server] = after["servers"]
    assert (server["health"], server["clientTrustServer"], server["serverTrustClient"]) == (
        "HEALTHY", True, True), server
    key_round_trip(env, "onboard")

    # An attestation token sees the health, not the servers, and no trust material.
    assert status(env, "onboard", env.token) == dict(after, servers=[])
    for method, params in [("providers.credential.set", {"provider": "onboard", "credential": ""}),
                           ("providers.client_certificate.get", {"provider": "onboard"}),
                           ("providers.client_certificate.csr.create", {"provider": "onboard"}),
                           ("providers.server_certificates.get", {"provider": "onboard"}),
                           (remote, {"provider": "onboard"})]:
        assert call(env, method, params, env.token)[0] == ERRORS + "unauthorized", method

    # A client certificate with 30 days left is the provider's warning.
    ok(env, "providers.client_certificate.set", {"provider": "onboard", "spec": {
        "certificate": sign(env.kmip, csr["clientCSR"], datetime.timedelta(days=30, hours=1))}})
    expiring = status(env, "onboard")
    assert expiring["health"] == "WARNING"
    assert expiring["messages"][0]["id"] == STATUS + "client_certificate_expiring"
    assert expiring["messages"][0]["args"] == {"days": "30"}


def test_a_generated_client_certificate_that_the_server_trusts(env, tmp_path):
    kmip = KmipServer(tmp_path).start()
    try:
        create_provider(env, "generated", kmip, kmip.create_key(128, "host_client"))
        ok(env, "providers.client_certificate.create", {"provider": "generated"})
        cert = ok(env, "providers.client_certificate.get", {"provider": "generated"})
        assert cert["privateKey"] is None
        with open(kmip.cert_path("ca"), "a") as trust:
            trust.write(cert["certificate"])
        kmip.stop()
        kmip.start(port=kmip.port)
        ok(env, "providers.server_certificates.set",
           {"provider": "generated", "certificates": [kmip.pem("server")]})
        server = status(env, "generated")["servers"][0]
        assert server["serverTrustClient"] and server["clientTrustServer"], server
        key_round_trip(env, "generated")
    finally:
        kmip.stop()


@pytest.mark.parametrize("presented, days", [("server_30d", 30), ("server_31d", None),
                                             ("server_expired", -3)])
def test_server_certificate_expiry(env, tmp_path, presented, days):
    kmip = KmipServer(tmp_path).start(server_cert=presented)
    try:
        name = "expiry-" + presented
        create_provider(env, name, kmip)
        for method, params in [
                ("providers.server_certificates.set", {"certificates": [kmip.pem(presented)]}),
                ("providers.client_certificate.set", {"spec": {
                    "certificate": kmip.pem("client"),
                    "privateKey": kmip.key_path("client").read_text()}})]:
            ok(env, method, dict(params, provider=name))
        [server] = status(env, name)["servers"]
        if days is None:
            assert (server["health"], server["messages"]) == ("HEALTHY", []), server
        elif days < 0:
            # Refused for its dates, while the server still accepts the client.
            assert (server["health"], server["clientTrustServer"], server["serverTrustClient"]) == (
                "ERROR", False, True), server
            assert ids(server["messages"])[0] == STATUS + "client_not_trusting_server"
            assert STATUS + "server_not_trusting_client" not in ids(server["messages"])
            assert server["messages"][-1]["id"] == STATUS + "server_certificate_expiring"
            assert server["messages"][-1]["args"] == {"days": str(days)}
        else:
            assert server["health"] == "WARNING"
            assert server["messages"] == [{
                "id": STATUS + "server_certificate_expiring", "args": {"days": str(days)},
                "defaultMessage": "Server certificate is expiring within %d days." % days}]
    finally:
        kmip.stop()


def test_trusted_certificate_lists(env):
    create_provider(env, "lists", env.kmip)
    certs = [self_signed("c%d" % i) for i in range(11)]
    relaid = certs[0].replace("\n", "\r\n")

    def set_certs(listed):
        return call(env, "providers.server_certificates.set",
                    {"provider": "lists", "certificates": listed})

    assert set_certs([relaid] + certs[1:10])[0] is None
    for too_many in (certs, ["not a certificate"] * 11):  # the count is checked first
        name, response = set_certs(too_many)
        assert name == ERRORS + "unsupported"
        assert first_message(response)["args"] == {"num": "10"}
    for bad in ([certs[1], "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"],
                [certs[1], certs[2][:-40]], [certs[1] + "\n" * 70000]):
        name, response = set_certs(bad)
        assert first_message(response)["args"] == {"parameter": "certificates"}, bad

    got = ok(env, "providers.server_certificates.get", {"provider": "lists"})["certificates"]
    assert got == certs[:10]  # standardised: the first one's CR LF are gone
    stored = cfgvault(env.root, "get", "providers", "kms", "orna", "lists").stdout.decode()
    assert relaid.replace("\r\n", "\\r\\n").replace("\n", "\\n") in stored  # byte for byte
    assert set_certs([])[0] is None
    assert ok(env, "providers.server_certificates.get", {"provider": "lists"}) == {
        "certificates": []}


def test_client_certificate_and_csr_edges(env):
    create_provider(env, "edges", env.kmip)
    cert, key = env.kmip.pem("client"), env.kmip.key_path("client").read_text()
    set_cert = "providers.client_certificate.set"
    # Texts far beyond any certificate or key are refused before anything
    # else: every handshake would fail on them.
    for spec, parameter in [({"certificate": cert + "\n" * 70000, "privateKey": key}, "certificate"),
                            ({"certificate": cert, "privateKey": key + "\n" * 70000},
                             "privateKey")]:
        name, response = call(env, set_cert, {"provider": "edges", "spec": spec})
        assert first_message(response)["args"] == {"parameter": parameter}
    for provider, spec, message in [
            ("edges", {"certificate": cert}, "private_key_unknown"),
            ("nope", {"certificate": cert}, "private_key_unknown"),
            ("edges", {"certificate": cert, "privateKey": env.kmip.key_path("client2").read_text()},
             "private_key_mismatch")]:
        name, response = call(env, set_cert, {"provider": provider, "spec": spec})
        assert (name, first_message(response)["id"]) == (
            ERRORS + "invalid_argument", KMS + "providers." + message)
    name, response = call(env, "providers.client_certificate.get", {"provider": "nope"})
    assert (name, first_message(response)["args"]) == (ERRORS + "not_found", {"provider": "nope"})

    # Stored byte for byte, read back standardised.
    ok(env, set_cert, {"provider": "edges", "spec": {"certificate": cert.replace("\n", "\r\n"),
                                                     "privateKey": key}})
    stored = cfgvault(env.root, "get", "providers", "kms", "orna", "edges").stdout.decode()
    assert json.dumps(cert.replace("\n", "\r\n"))[1:-1] in stored
    get = "providers.client_certificate.get"
    for spec, with_key in [(None, False), ({}, False), ({"includePrivateKey": False}, False),
                           ({"includePrivateKey": True}, True)]:
        params = {"provider": "edges"} if spec is None else {"provider": "edges", "spec": spec}
        got = ok(env, get, params)
        assert got["certificate"] == cert and got["privateKey"] == (key if with_key else None)

    first = ok(env, "providers.client_certificate.csr.create", {"provider": "edges"})
    second = ok(env, "providers.client_certificate.csr.create", {"provider": "edges"})
    assert ok(env, "providers.client_certificate.csr.get", {"provider": "edges"}) == dict(
        second, privateKey=None)
    name, response = call(env, set_cert, {"provider": "edges", "spec": {
        "certificate": sign(env.kmip, first["clientCSR"], datetime.timedelta(days=9))}})
    assert first_message(response)["id"] == KMS + "providers.private_key_mismatch"
    for csr, csr_key in [(first["clientCSR"], second["privateKey"]),
                         (second["clientCSR"] + "\n" * 70000, second["privateKey"])]:
        name, response = call(env, "providers.client_certificate.csr.set", {
            "provider": "edges", "spec": {"clientCSR": csr, "privateKey": csr_key}})
        assert first_message(response)["args"] == {"parameter": "clientCSR"}
    relaid = second["clientCSR"].replace("\n", "\r\n")
    ok(env, "providers.client_certificate.csr.set", {
        "provider": "edges", "spec": {"clientCSR": relaid, "privateKey": second["privateKey"]}})
    stored = cfgvault(env.root, "get", "providers", "kms", "orna", "edges").stdout.decode()
    assert json.dumps(relaid)[1:-1] in stored
    assert ok(env, "providers.client_certificate.csr.get", {"provider": "edges"})[
        "clientCSR"] == second["clientCSR"]


def test_credential(env, tmp_path, request):
    create_provider(env, "cred", env.kmip)
    for provider in ("cred", ""):
        name, response = call(env, "providers.credential.get", {"provider": provider})
        assert name == ERRORS + "error" and response["result"]["error"]["messages"] == []
    ok(env, "providers.credential.set", {"provider": "cred", "credential": "s3cr3t-credential"})

    # Where the host allows it, get returns exactly what set stored.
    blob = ok(env, "raw_config.get", {"infoType": "CONFIG_AND_HASH"})["configuration"]
    other = start_seeded(tmp_path, {}, request,
                         config="<features><credentialGet>true</credentialGet></features>")
    assert audited_call(other.root, other.client, KMS + "raw_config.set",
                        {"configuration": blob}, other.admin)[0] is None
    for stored in ("s3cr3t-credential", ""):
        if stored == "":
            assert audited_call(other.root, other.client, KMS + "providers.credential.set",
                                {"provider": "cred", "credential": ""}, other.admin)[0] is None
        name, response = audited_call(other.root, other.client, KMS + "providers.credential.get",
                                      {"provider": "cred"}, other.admin)
        assert response["result"]["output"] == {"credential": stored}, response


@pytest.mark.parametrize("method, params, bare, missing", [
    ("providers.credential.set", {"credential": "c"}, False, True),
    ("providers.client_certificate.create", {}, False, True),  # generates a key first
    ("providers.client_certificate.get", {}, False, True),
    ("providers.client_certificate.set", {"spec": {"certificate": "c"}}, False, False),
    ("providers.client_certificate.csr.create", {}, False, True),
    ("providers.client_certificate.csr.get", {}, False, True),
    ("providers.client_certificate.csr.set", {"spec": {"clientCSR": "c", "privateKey": "k"}},
     False, False),
    ("providers.server_certificates.get", {}, False, True),
    ("providers.server_certificates.set", {"certificates": []}, False, True),
    ("providers.server_certificates.remote.list", {}, True, True),
    ("providers.status.get", {}, True, True)])
def test_an_empty_or_unknown_provider(env, method, params, bare, missing):
    # An empty provider is invalid_argument naming it, or bare where the
    # operation has no message for it; one that does not exist is
    # not_found, naming it or bare alike (where the input is checked first,
    # that check answers instead).
    for provider, error in [("", "invalid_argument"), ("nope", "not_found")]:
        if provider and not missing:
            continue
        name, response = call(env, method, dict(params, provider=provider))
        messages = response["result"]["error"]["messages"]
        assert name == ERRORS + error, response
        if bare:
            assert messages == []
        else:
            assert messages[0]["args"] == ({"provider": "nope"} if provider else
                                           {"parameter": "provider"})


def test_stored_values_that_cannot_be_standardised(env):
    # Stored texts that cannot be standardised (only an import can store
    # them) fail the reads that return them.
    create_provider(env, "tampered", env.kmip)
    text = json.loads(cfgvault(env.root, "export", "providers", "kms", "orna").stdout)
    record = next(o for o in text["objects"] if o["instance"] == "tampered")
    key_server = record["subObjects"][0]
    key_server["values"]["server_cert"] = ["not a certificate"]
    kmip_server = next(s for s in key_server["subObjects"] if s["name"] == "kmip_server")
    for sub in ("client_certificate", "client_CSR"):
        kmip_server["subObjects"].append({"name": sub, "instance": "", "subObjects": [],
                                          "values": {"certificate": "garbled", "private_key": "k"}})
    done = cfgvault(env.root, "import", "-", stdin=json.dumps(text).encode())
    assert done.returncode == 0, done.stderr
    for method, parameter in [("providers.client_certificate.get", "certificate"),
                              ("providers.client_certificate.csr.get", "clientCSR"),
                              ("providers.server_certificates.get", "certificates")]:
        name, response = call(env, method, {"provider": "tampered"})
        assert (name, first_message(response)["id"], first_message(response)["args"]) == (
            ERRORS + "error", KMS + "invalid_config_value", {"parameter": parameter}), method


def test_remote_listing_reports_each_server_it_could_not_reach(env, request):
    # A server that refuses connections and one that accepts them and never
    # answers (its time-out is a second); the call itself succeeds.
    silent = socket.create_server(("127.0.0.1", 0), backlog=8)
    request.addfinalizer(silent.close)
    ok(env, "providers.create", {"spec": {
        "provider": "unreachable", "masterKeyId": env.master,
        "keyServer": {"type": "KMIP", "connectionTimeout": 1, "kmipServer": {"servers": [
            {"name": "closed", "address": {"hostname": "localhost", "port": free_port()}},
            {"name": "silent", "address": {"hostname": "127.0.0.1",
                                           "port": silent.getsockname()[1]}}]}}}})
    remote = "providers.server_certificates.remote.list"
    listed = ok(env, remote, {"provider": "unreachable"})
    assert [(s["server"], s["certificate"], s["trusted"]) for s in listed] == [
        ("closed", None, False), ("silent", None, False)]
    assert [(s["messages"][0]["id"], s["messages"][0]["args"]) for s in listed] == [
        (KMS + "key_server_communication_error", {"server": "closed"}),
        (KMS + "key_server_timeout", {"server": "silent"})]
    assert ok(env, remote, {"provider": "unreachable", "spec": {"trusted": True}}) == []
    assert len(ok(env, remote, {"provider": "unreachable", "spec": {"trusted": False}})) == 2


def test_generated_keys_are_rsa_2048_for_this_host_and_client_authentication(env):
    create_provider(env, "generated-material", env.kmip)
    ok(env, "providers.client_certificate.create", {"provider": "generated-material"})
    cert = x509.load_pem_x509_certificate(ok(env, "providers.client_certificate.get", {
        "provider": "generated-material"})["certificate"].encode())
    csr = x509.load_pem_x509_csr(ok(env, "providers.client_certificate.csr.create", {
        "provider": "generated-material"})["clientCSR"].encode())
    for made in (cert, csr):
        assert isinstance(made.public_key(), rsa.RSAPublicKey) and made.public_key().key_size == 2048
        assert made.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == \
            socket.gethostname()
        usage = made.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        assert list(usage) == [ExtendedKeyUsageOID.CLIENT_AUTH]
    assert csr.is_signature_valid
