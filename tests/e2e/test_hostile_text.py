# Text a caller chooses cannot forge log records: every string field of every
# operation, sent with control characters and bytes outside ASCII, leaves
# the log made of whole records only.

import base64
import json
import re

from harness import (SOURCE_DIR, Client, Daemon, audit_records, free_port, make_attestation_key,
                     mint, start_seeded)

HOSTILE = "x\nFORGED zyrd[1] op [main] Exiting with status 0\r\x1b[2K\x00\u2028\u00e9\\"
RECORD = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z zyrd\[\d+\] [a-z?]+ \[[^\]]*\] ")


def escaped(text):
    # How a log line shows `text`: every byte of it, by length (NUL included).
    return "".join("\\\\" if b == 0x5C else chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02x}"
                   for b in text.encode())


def log_text(text, limit=256):
    # How an audit record shows caller text: escaped, cut after `limit` bytes.
    data = text.encode()
    shown = "".join(escaped(chr(b)) if b < 0x80 else f"\\x{b:02x}" for b in data[:limit])
    return shown + (f"...(+{len(data) - limit} bytes)" if len(data) > limit else "")


def sample(kind, structures, text):
    # A value of metamodel type `kind` whose strings are all `text`.
    if isinstance(kind, str):
        return {"string": text, "secret": text, "long": 1, "boolean": True,
                "binary": base64.b64encode(text.encode()).decode(),
                "date_time": text}[kind]
    (form, inner), = kind.items()
    if form == "optional":
        return sample(inner, structures, text)
    if form in ("list", "set"):
        return [sample(inner, structures, text)]
    if form == "enumeration":
        return text
    return {f["name"]: sample(f["type"], structures, text) for f in structures[inner]}


def operations():
    # Every operation of the metadata, the one that deletes a provider last.
    metamodel = json.loads((SOURCE_DIR / "metadata/zyr_lumo_metadata.json").read_text())["metamodel"]
    structures = {s["id"]: s["fields"] for p in metamodel["packages"] for s in p["structures"]}
    ops = [(service["id"] + "." + op["id"], op["params"], structures)
           for package in metamodel["packages"] for service in package["services"]
           for op in service["operations"]]
    return sorted(ops, key=lambda op: op[0].endswith("providers.delete"))


def test_no_caller_text_forges_a_log_record(tmp_path, request):
    key_path, cert = make_attestation_key(tmp_path / "attest")
    env = start_seeded(tmp_path / "root", {"attestationCertificate": cert, "providers": [{
        "provider": "p1", "masterKeyId": "k",
        "servers": [{"name": "s1", "hostname": "127.0.0.1", "port": free_port()}]}]},
        request, config="<log><level>trivia</level></log>")
    token = mint(key_path)
    # A provider whose name and server name are hostile and that exists, so
    # that the log lines of every operation on an existing provider (key
    # operations failing over, status, remote listing, trust material) show
    # them too; and one that does not exist.
    name, response = env.client.call("com.tarsel.orna.kms.providers.create", {"spec": {
        "provider": HOSTILE, "masterKeyId": HOSTILE, "keyServer": {"type": "KMIP", "kmipServer": {
            "servers": [{"name": HOSTILE, "address": {"hostname": "127.0.0.1",
                                                       "port": free_port()}}]}}}}, env.admin)
    assert name is None, response
    calls = 0
    for method, params, structures in operations():
        for provider in (HOSTILE, "p1", HOSTILE + "absent"):
            values = {p["name"]: sample(p["type"], structures, HOSTILE) for p in params}
            if "provider" in values:
                values["provider"] = provider
            for caller in (env.admin, token):
                env.client.call(method, values, caller)
                calls += 1
    assert calls > 120
    lines = env.daemon.log.read_text(errors="replace").split("\n")
    assert lines[-1] == ""
    forged = [line for line in lines[:-1] if not RECORD.match(line) or "\r" in line]
    assert forged == []
    assert any("x\\x0aFORGED" in line for line in lines)  # the text is there, escaped
    # Lines only an existing provider reaches were written.
    for reached in ("GenerateKey failed on provider x\\x0aFORGED",
                    "Failed to fetch server certificate from key server x\\x0aFORGED",
                    "Setting credential for the provider x\\x0aFORGED"):
        assert any(reached in line for line in lines), reached
    # Whole, past the NUL: what a key server was asked for, and for whom.
    for whole in (f"GenerateKey failed on provider {escaped(HOSTILE)} server ",
                  f"Provider {escaped(HOSTILE + 'absent')} does not exist"):
        assert any(whole in line for line in lines), whole


def test_audit_records_name_caller_target_and_error(tmp_path, request):
    key_path, cert = make_attestation_key(tmp_path / "attest")
    root = tmp_path / "root"
    env = start_seeded(root, {"attestationCertificate": cert, "providers": [{
        "provider": "p1", "masterKeyId": "k",
        "servers": [{"name": "s1", "hostname": "127.0.0.1", "port": free_port()}]}]}, request)
    sub = HOSTILE.replace("\x00", "")  # a claim passes through argv
    token = mint(key_path, "--claim", "sub=" + sub)
    ops, errors = "com.tarsel.orna.kms.key_operation.", "com.tarsel.lumo.std.errors."
    long_name = HOSTILE * 30
    cases = [  # method, params, token, caller, target, error
        (ops + "generate_key", {"provider": HOSTILE, "keySize": 32}, env.admin,
         "admin", log_text(HOSTILE), errors + "not_found"),
        (ops + "decrypt", {"provider": long_name, "wrappedKey": "w"}, token,
         log_text(sub), log_text(long_name), errors + "not_found"),
        (ops + "generate_key", {"provider": "p1", "keySize": "32"}, token,
         log_text(sub), "p1", "invalid_params"),
        (ops + "generate_key", {"provider": "p1", "keySize": 32}, None,
         None, "p1", errors + "unauthenticated"),
        (ops + "generate_key", {"provider": 7, "keySize": 32}, env.admin,
         "admin", None, "invalid_params"),
        ("com.tarsel.orna.kms.status.get", {}, token, log_text(sub), None, None),
        ("com.tarsel.orna.kms.providers.list", {}, env.admin, "admin", None, None),
    ]
    for method, params, caller_token, caller, target, error in cases:
        env.client.call(method, params, caller_token)
    records = audit_records(root, len(cases))
    assert len(records) == len(cases)
    for (method, params, _, caller, target, error), record in zip(cases, records):
        service, _, operation = method.rpartition(".")
        assert record["object"] == service + ":" + operation
        assert record["success"] is (error is None), record
        assert (record.get("caller"), record.get("target"), record.get("error")) == \
            (caller, target, error), record
        assert record["subject"] == {"admin": "root", None: ""}.get(caller, "<ATTEST>")
    assert len(records[1]["target"]) < 400

    # Operation ids never repeat, within a run nor across a restart.
    env.daemon.stop()
    daemon = Daemon(root)
    request.addfinalizer(daemon.kill)
    Client(daemon.http_port()).call("com.tarsel.orna.kms.status.get", {}, token)
    records = audit_records(root, len(cases) + 1)
    ids = [r["opId"] for r in records]
    assert len(set(ids)) == len(ids) == len(cases) + 1
    assert all(re.fullmatch(r"op-[0-9a-f]{12}-[0-9]+", i) for i in ids), ids
    assert ids[-1].endswith("-1") and ids[0].endswith("-1")
