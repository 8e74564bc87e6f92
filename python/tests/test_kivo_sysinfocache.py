"""The Python package against the HAL simulator: every kind, the requests, re-subscription, a
callable that raises, the queue's time-out and bound."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import kivo_sysinfocache
from kivo_sysinfocache import Kind
from kivo_sysinfocache.testing import escape, unescape

TIMEOUT = 20.0


def wait_kind(subscription: kivo_sysinfocache.Subscription, kind: Kind) -> kivo_sysinfocache.Event:
    """The next event of `kind`, skipping others (the status handshake's, say)."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        event = subscription.get(max(deadline - time.monotonic(), 0.01))
        if event.kind == kind:
            return event


@pytest.fixture
def subscription(hal_sim):
    """A subscription of every kind, synchronised with the simulator: the one status response it
    asked for has arrived (the handshake is done, see conftest.py, so nothing else asks)."""
    with kivo_sysinfocache.subscribe(hal_sim.client_name) as sub:
        kivo_sysinfocache.request_status(force=True)
        hal_sim.wait_request("requestStatus ")
        wait_kind(sub, Kind.CONNECTION_STATUS)
        yield sub


def test_version_is_the_loaded_library():
    major, minor, _ = (int(part) for part in kivo_sysinfocache.library_version().split("."))
    assert (major, minor) >= (1, 1)


# (what the simulator sends, kind, what the snapshot then holds)
KINDS = [
    ("tac", lambda sim: sim.send_tac("31001"), Kind.TAC, {"tac": "31001"}),
    ("mccmnc", lambda sim: sim.send_mcc_mnc("208|01|fr"), Kind.MCC_MNC,
     {"mcc_mnc": "208|01", "country": "fr"}),
    ("unlocked", lambda sim: sim.send_gps_lock(0), Kind.GPS_LOCK, {"gps_unlocked": True}),
    ("locked", lambda sim: sim.send_gps_lock(3), Kind.GPS_LOCK, {"gps_unlocked": False}),
    ("throttle-off", lambda sim: sim.send_pyra_throttle(False), Kind.PYRA_THROTTLE,
     {"pyra_throttle_enabled": False}),
    ("throttle-on", lambda sim: sim.send_pyra_throttle(True), Kind.PYRA_THROTTLE,
     {"pyra_throttle_enabled": True}),
    ("dgnss-start", lambda sim: sim.send_dgnss_start("host=caster.example.net port=2101"),
     Kind.DGNSS_START, {"ntrip_params": "startDgnssSource host=caster.example.net port=2101"}),
    ("dgnss-nmea", lambda sim: sim.send_dgnss_nmea("$GPGGA,101502.00,4834.8210,N"),
     Kind.DGNSS_NMEA, {"dgnss_nmea": "updateDgnssServerNmea $GPGGA,101502.00,4834.8210,N"}),
    ("dgnss-stop", lambda sim: sim.send_dgnss_stop(), Kind.DGNSS_STOP,
     {"dgnss_source_stopped": True}),
    ("both-connected", lambda sim: sim.send_connection(3, [(100, 0), (200, 1)]),
     Kind.CONNECTION_STATUS,
     {"connected": True, "wifi_connected": True, "mobile_connected": True, "active_handle": 200}),
    ("mobile-only", lambda sim: sim.send_connection(1, [(100, 0), None]), Kind.CONNECTION_STATUS,
     {"connected": True, "wifi_connected": False, "active_handle": 100}),
    ("none-connected", lambda sim: sim.send_connection(0), Kind.CONNECTION_STATUS,
     {"connected": False, "active_handle": kivo_sysinfocache.NO_NETWORK_HANDLE}),
]


@pytest.mark.parametrize("send, kind, values", [k[1:] for k in KINDS], ids=[k[0] for k in KINDS])
def test_every_kind_reaches_the_subscriber_and_the_snapshot(hal_sim, subscription, send, kind,
                                                            values):
    send(hal_sim)
    event = wait_kind(subscription, kind)
    assert isinstance(event.kind, Kind)
    snapshot = kivo_sysinfocache.snapshot()
    for field, value in values.items():
        assert getattr(snapshot, field) == value, field


def test_halinit_makes_the_client_ask_for_the_status(hal_sim, subscription):
    hal_sim.send_halinit()
    assert hal_sim.wait_request("requestStatus") == b"requestStatus 1 " + hal_sim.client_name.encode()
    wait_kind(subscription, Kind.CONNECTION_STATUS)


def test_a_long_text_is_read_whole(hal_sim, subscription):
    # Longer than the first buffer the package reads with.
    nmea = "updateDgnssServerNmea " + "$GPGGA," * 100
    hal_sim.send(nmea)
    wait_kind(subscription, Kind.DGNSS_NMEA)
    assert kivo_sysinfocache.snapshot().dgnss_nmea == nmea


def test_requests_arrive_as_the_hal_side_expects(hal_sim, subscription):
    assert kivo_sysinfocache.request_connect_backhaul("wwan0")
    assert hal_sim.wait_request("connectBackhaul") == b"connectBackhaul\n wwan0"
    assert kivo_sysinfocache.request_disconnect_backhaul("wwan0")
    assert hal_sim.wait_request("disconnectBackhaul") == b"disconnectBackhaul\n wwan0"
    kivo_sysinfocache.request_status(force=True)
    assert hal_sim.wait_request("requestStatus") == b"requestStatus 1 " + hal_sim.client_name.encode()


def test_a_backhaul_request_without_a_hal_side_is_not_sent(hal_sim, subscription):
    hal_sim.stop()
    assert not kivo_sysinfocache.request_connect_backhaul("wwan0")


@pytest.mark.parametrize(
    "name, error",
    [("dev/socket/location/socket_hal", kivo_sysinfocache.LibraryError), ("a\0b", ValueError)],
)
def test_a_refused_name_leaves_the_subscription_as_it_was(hal_sim, subscription, name, error):
    with pytest.raises(error):
        kivo_sysinfocache.subscribe(name)
    assert not subscription.closed
    hal_sim.send("tac 17")
    assert subscription.get(TIMEOUT).kind == Kind.TAC


@pytest.mark.parametrize(
    "request_function, keyword",
    [
        (kivo_sysinfocache.request_connect_backhaul, b"connectBackhaul"),
        (kivo_sysinfocache.request_disconnect_backhaul, b"disconnectBackhaul"),
    ],
)
def test_a_request_name_with_a_nul_is_refused_not_cut(
    hal_sim, subscription, request_function, keyword
):
    with pytest.raises(ValueError):
        request_function("nul\0inside")
    # Nothing went out: the next backhaul request the HAL side gets is this one.
    assert request_function("after")
    assert hal_sim.wait_request(keyword) == keyword + b"\n after"


def test_resubscription_moves_delivery_and_the_mask(hal_sim, subscription):
    second = kivo_sysinfocache.subscribe(hal_sim.client_name, Kind.TAC)
    try:
        assert subscription.closed
        with pytest.raises(EOFError):
            subscription.get(0.1)
        hal_sim.send("gpslock 0")
        hal_sim.send("tac 4711")
        event = second.get(TIMEOUT)
        # The GPS lock is not in the mask; the TAC behind it is the first event.
        assert event.kind == Kind.TAC
        assert kivo_sysinfocache.snapshot().tac == "4711"
    finally:
        second.close()


def test_resubscription_from_inside_the_callable(hal_sim, subscription):
    subscription.close()
    moved = threading.Event()
    holder = {}

    def first(event):
        if event.kind == Kind.TAC and "second" not in holder:
            holder["second"] = kivo_sysinfocache.subscribe(hal_sim.client_name, Kind.TAC)
            moved.set()

    with kivo_sysinfocache.subscribe(hal_sim.client_name, Kind.TAC, first):
        hal_sim.send("tac 1")
        assert moved.wait(TIMEOUT)
    second = holder["second"]
    try:
        hal_sim.send("tac 2")
        assert second.get(TIMEOUT).kind == Kind.TAC
    finally:
        second.close()


def test_a_raising_callable_is_logged_and_delivery_goes_on(hal_sim, subscription, caplog):
    subscription.close()
    seen = []
    done = threading.Event()

    def callback(event):
        seen.append(event.kind)
        if len(seen) == 1:
            raise ValueError("a client fault")
        done.set()

    with caplog.at_level(logging.ERROR, logger="kivo_sysinfocache"):
        with kivo_sysinfocache.subscribe(hal_sim.client_name, Kind.TAC, callback):
            hal_sim.send("tac 10")
            hal_sim.send("tac 11")
            assert done.wait(TIMEOUT)
    assert seen == [Kind.TAC, Kind.TAC]
    assert any("a client fault" in record.getMessage() or record.exc_info for record in caplog.records)


def test_the_iterator_ends_at_its_time_out(hal_sim, subscription):
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        subscription.get(timeout=0.2)
    assert list(subscription.events(timeout=0.2)) == []
    assert time.monotonic() - start >= 0.4
    hal_sim.send("tac 5")
    assert next(subscription.events(timeout=TIMEOUT)).kind == Kind.TAC


def test_a_full_queue_drops_and_counts(hal_sim, subscription, caplog):
    subscription.close()
    with caplog.at_level(logging.WARNING, logger="kivo_sysinfocache"):
        with kivo_sysinfocache.subscribe(hal_sim.client_name, Kind.TAC, queue_size=2) as small:
            for n in range(5):
                hal_sim.send(f"tac {n}")
            # Nobody reads: two wait, three are dropped.
            deadline = time.monotonic() + TIMEOUT
            while small.dropped < 3 and time.monotonic() < deadline:
                time.sleep(0.01)
            assert small.dropped == 3
            assert [small.get(0).kind for _ in range(2)] == [Kind.TAC, Kind.TAC]
    assert any("dropped" in record.getMessage() for record in caplog.records)


@pytest.mark.parametrize("data", [b"tac 1", b" lead", b"a\\b\nc\x00\xff ", b""])
def test_the_simulators_written_form_round_trips(data):
    assert unescape(escape(data)) == data


def test_a_failed_tests_report_shows_the_simulators_recording():
    """A client test that fails (here: waiting for a request that never comes) has the recording
    of its simulator in its report: the status handshake it answered and what it sent."""
    # A folder removed at the end (pytest's tmp_path would keep its last ones in the system's
    # temporary folder).
    with tempfile.TemporaryDirectory(prefix="kivo-fixture-report.") as folder:
        test = os.path.join(folder, "test_failing.py")
        with open(test, "w", encoding="utf-8") as file:
            file.write(
                "def test_waits_in_vain(hal_sim):\n"
                "    hal_sim.send_tac('4242')\n"
                "    hal_sim.wait_request('neverAsked', timeout=0.5)\n"
            )
        result = subprocess.run(
            [sys.executable, "-B", "-m", "pytest", "-q", "-p", "no:cacheprovider",
             "-p", "kivo_sysinfocache.testing", test],
            cwd=folder, capture_output=True, text=True, timeout=120,
        )
    assert result.returncode == 1, result.stdout + result.stderr
    report = result.stdout
    assert "hal_sim recording" in report, report
    assert "listening at" in report, report
    assert "sendto pytest-client tac 4242" in report, report
