# GET /metrics of a real daemon: the whole text parses as the exposition
# format, key operations and the rest are counted, and nothing secret shows.

import http.client
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from harness import audited_call, make_attestation_key, mint, start_seeded

KEY_OPS = "com.tarsel.orna.kms.key_operation."
ODD = 'odd "name\\'


@pytest.fixture(scope="module")
def env(kmip_server, tmp_path_factory, request):
    root = tmp_path_factory.mktemp("root")
    key_path, cert = make_attestation_key(tmp_path_factory.mktemp("attest"))
    active = kmip_server.create_key(256)

    provider = kmip_server.provider_spec
    env = start_seeded(root, {"providers": [provider("p1", active), provider(ODD, active),
                                            provider("missing", "no-such-key")],
                              "attestationCertificate": cert}, request)
    env.token = mint(key_path)
    return env


def scrape(env, path="/metrics", method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", env.daemon.http_port(), timeout=30)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        conn.close()


def samples(env):
    # {(sample name, sorted labels): value} of the whole text, which must parse.
    status, content_type, text = scrape(env)
    assert status == 200 and content_type == "text/plain; version=0.0.4; charset=utf-8"
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out, text


def value(found, name, **labels):
    return found.get((name, tuple(sorted(labels.items()))), 0)


def call(env, method, params):
    return audited_call(env.root, env.client, method, params, env.token)


def test_key_operations_and_the_rest_are_counted(env):
    before, _ = samples(env)
    keys = []
    for provider in ("p1", "p1", ODD):
        name, response = call(env, KEY_OPS + "generate_key", {"provider": provider, "keySize": 32})
        assert name is None, response
        keys.append(response["result"]["output"])
    name, response = call(env, KEY_OPS + "decrypt",
                          {"provider": "p1", "wrappedKey": keys[0]["wrappedKey"]})
    assert name is None, response
    # Unknown providers count under "", whatever the caller named.
    for provider in ("nope", "nope\n2"):
        name, _ = call(env, KEY_OPS + "generate_key", {"provider": provider, "keySize": 32})
        assert name is not None
    # A wrapped key that does not read is the caller's fault, not the provider's.
    name, _ = call(env, KEY_OPS + "decrypt", {"provider": "p1", "wrappedKey": "garbage"})
    assert name is not None
    for token in (None, "not-a-token"):
        name, _ = audited_call(env.root, env.client, KEY_OPS + "generate_key",
                               {"provider": "p1", "keySize": 32}, token)
        assert name == "com.tarsel.lumo.std.errors.unauthenticated"
    for provider in ("p1", "missing"):
        call(env, "com.tarsel.orna.kms.providers.status.get", {"provider": provider})

    after, text = samples(env)

    def delta(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    ops = "zyrd_key_operations_total"
    assert delta(ops, operation="generate_key", provider="p1", outcome="success") == 2
    assert delta(ops, operation="generate_key", provider=ODD, outcome="success") == 1
    assert delta(ops, operation="decrypt", provider="p1", outcome="success") == 1
    assert delta(ops, operation="generate_key", provider="", outcome="failure") == 2
    assert delta(ops, operation="decrypt", provider="p1", outcome="malformed") == 1
    assert delta(ops, operation="decrypt", provider="p1", outcome="failure") == 0
    for reason in ("missing_token", "unknown_token"):
        assert delta("zyrd_auth_failures_total", reason=reason) == 1, reason
    assert not [k for k in after if k[0] == ops and ("provider", "nope") in k[1]]
    assert delta("zyrd_key_operation_duration_seconds_count", operation="generate_key") == 5
    assert delta("zyrd_key_operation_duration_seconds_bucket",
                 operation="decrypt", le="+Inf") == 2
    lookups = (delta("zyrd_master_key_cache_hits_total")
               + delta("zyrd_master_key_cache_misses_total"))
    assert lookups == 4
    assert value(after, "zyrd_key_server_sessions_total",
                 provider="p1", server="live", outcome="success") >= 1
    # As the status says: a warning, for the test client certificate has 30 days left.
    assert value(after, "zyrd_provider_health", provider="p1") == 2
    assert value(after, "zyrd_provider_health", provider="missing") == 3
    # The scrape before and the nine calls at least.
    assert delta("zyrd_http_requests_total", code="200") >= 10
    assert value(after, "zyrd_http_open_connections") >= 1
    assert value(after, "zyrd_audit_write_failures_total") == 0
    assert abs(value(after, "zyrd_process_start_time_seconds") - time.time()) < 600
    assert {name for name, _ in [k for k in after if k[0] == "zyrd_build_info"][0][1]} == {
        "version", "revision"}

    for secret in [env.token, env.admin] + [k["key"] for k in keys]:
        assert secret not in text


def test_other_requests_keep_their_answers(env):
    # Only GET /metrics is answered by the transport; a GET of another path
    # and a POST to /metrics reach the JSON-RPC handling as before.
    for method, path in (("GET", "/api"), ("GET", "/metricsx"), ("POST", "/metrics")):
        status, _, body = scrape(env, path, method)
        assert status == 400 and "invalid_content_type" in body, (method, path, body)
    before, _ = samples(env)
    scrape(env, "/api")
    after, _ = samples(env)
    assert (value(after, "zyrd_http_requests_total", code="400")
            - value(before, "zyrd_http_requests_total", code="400")) == 1
