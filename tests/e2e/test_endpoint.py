# The daemon's HTTP endpoint on the loopback addresses.

import json
import socket

import pytest

from harness import write_config


def test_second_daemon_on_the_same_port_exits_with_status_one(tmp_path, start_daemon):
    write_config(tmp_path, "")
    first = start_daemon(tmp_path)
    port = first.http_port()
    second = start_daemon(tmp_path, {"ZYRD_HTTP_PORT": str(port)})
    assert second.proc.wait(10) == 1
    second.wait_for("HTTP endpoint failed to start. Exiting.")
    second.wait_for("IPv4 Failed to listen on: 127.0.0.1:%d ec: system:98" % port)
    second.wait_for("IPv6 Failed to listen on: [::1]:%d ec: system:98" % port)
    assert first.stop() == 0


@pytest.mark.parametrize("family, address", [(socket.AF_INET6, "::1"),
                                             (socket.AF_INET, "127.0.0.1")])
def test_a_port_held_on_either_loopback_address_stops_the_start(tmp_path, start_daemon, family,
                                                                   address):
    # Another local user holding the port on one address would receive the
    # clients (and their tokens) that use that address.
    write_config(tmp_path, "")
    with socket.socket(family, socket.SOCK_STREAM) as squatter:
        try:
            squatter.bind((address, 0))
        except OSError:
            pytest.skip("no %s on this host" % address)
        squatter.listen()
        port = squatter.getsockname()[1]
        d = start_daemon(tmp_path, {"ZYRD_HTTP_PORT": str(port)})
        assert d.proc.wait(10) == 1
        d.wait_for("HTTP endpoint cannot listen on %s: Address already in use" % address)
        d.wait_for("HTTP endpoint failed to start. Exiting.")
