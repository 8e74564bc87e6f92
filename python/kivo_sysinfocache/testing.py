"""A HAL side for client tests: the simulator ``sysinfo-hal-sim`` run on a private socket root.

:class:`HalSimulator` starts the simulator, sends messages to the client as a HAL-side service
would, records the requests the client makes, and stops it. The pytest fixture ``hal_sim`` gives
each test a fresh simulator; load the plugin in a ``conftest.py``::

    pytest_plugins = ["kivo_sysinfocache.testing"]

and write a test::

    def test_my_client_sees_the_tac(hal_sim):
        subscription = kivo_sysinfocache.subscribe(hal_sim.client_name)
        hal_sim.send_tac("31001")
        ...

The simulator is the program named by the environment variable ``KIVO_HAL_SIM``, else
``sysinfo-hal-sim`` on the PATH. The library reads its socket root (``KIVO_HOST_SOCKET_ROOT``)
once per process, when it first makes an endpoint, so the plugin sets a private one for the
whole pytest session before any test runs (fixture ``kivo_socket_root``), and every simulator of
the session uses it. Only one simulator runs at a time there: it owns the HAL endpoint.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
from typing import Iterator, Optional, Sequence, Union

#: The environment variable that names the simulator program.
SIMULATOR_ENV = "KIVO_HAL_SIM"
#: How long a wait for the simulator or for a request lasts by default, in seconds: generous, for
#: slow machines.
DEFAULT_TIMEOUT = 20.0

_RECORDED = re.compile(r"^@[0-9.]+ recv(?: (.*))?$")
_ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "\\": b"\\", '"': b'"', "0": b"\0"}


def escape(data: Union[bytes, str]) -> str:
    """The simulator's written form of a message (its ``send TEXT`` steps): printable ASCII as it
    is, a backslash and the bytes outside it escaped, and a space at either end as ``\\x20``."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    out = []
    for index, byte in enumerate(data):
        at_end = index == 0 or index == len(data) - 1
        if byte == 0x5C:
            out.append("\\\\")
        elif byte == 0x0A:
            out.append("\\n")
        elif byte == 0x20 and at_end:
            out.append("\\x20")
        elif 0x20 <= byte < 0x7F:
            out.append(chr(byte))
        else:
            out.append(f"\\x{byte:02x}")
    return "".join(out)


def unescape(text: str) -> bytes:
    """The bytes of the simulator's written form (what its recording shows)."""
    out = bytearray()
    index = 0
    while index < len(text):
        char = text[index]
        if char != "\\":
            out += char.encode("utf-8")
            index += 1
            continue
        code = text[index + 1 : index + 2]
        if code == "x":
            out.append(int(text[index + 2 : index + 4], 16))
            index += 4
        elif code in _ESCAPES:
            out += _ESCAPES[code]
            index += 2
        else:
            raise ValueError(f"bad escape in {text!r}")
    return bytes(out)


def find_simulator() -> str:
    """The simulator program: $KIVO_HAL_SIM, else sysinfo-hal-sim on the PATH."""
    named = os.environ.get(SIMULATOR_ENV)
    if named:
        return named
    found = shutil.which("sysinfo-hal-sim")
    if found is None:
        raise FileNotFoundError(
            f"sysinfo-hal-sim is not on the PATH and {SIMULATOR_ENV} is not set"
        )
    return found


class HalSimulator:
    """The HAL side of a client test: one ``sysinfo-hal-sim`` process.

    It answers every status request with a complete status response built from its state and
    sends every other message to ``client_name``. :attr:`requests` holds the requests the client
    made, as bytes, in the order they came.
    """

    def __init__(
        self,
        socket_root: str,
        client_name: str = "pytest-client",
        program: Optional[str] = None,
        extra_arguments: Sequence[str] = (),
    ) -> None:
        self.socket_root = socket_root
        self.client_name = client_name
        self.program = program or find_simulator()
        self.extra_arguments = list(extra_arguments)
        self.output: list[str] = []
        self._requests: list[bytes] = []
        self._taken = 0
        self._condition = threading.Condition()
        self._process: Optional[subprocess.Popen[str]] = None
        self._reader: Optional[threading.Thread] = None
        self._ended = False

    @property
    def requests(self) -> list[bytes]:
        """Every request received so far."""
        with self._condition:
            return list(self._requests)

    def start(self, timeout: float = DEFAULT_TIMEOUT) -> "HalSimulator":
        """Starts the simulator and waits until it listens."""
        environment = dict(os.environ, KIVO_HOST_SOCKET_ROOT=self.socket_root)
        self._process = subprocess.Popen(
            [self.program, "--client", self.client_name, *self.extra_arguments, "-"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            encoding="ascii",
            errors="replace",
            env=environment,
        )
        self._reader = threading.Thread(target=self._read, name="hal-sim output", daemon=True)
        self._reader.start()
        threading.Thread(target=self._drain_errors, name="hal-sim errors", daemon=True).start()
        deadline = time.monotonic() + timeout
        with self._condition:
            while not any("listening at" in line for line in self.output):
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    self.stop()
                    raise RuntimeError(f"{self.program} did not start: {self.output!r}")
                self._condition.wait(left)
        return self

    def step(self, line: str) -> None:
        """Runs one scenario step (docs/tools.md, "The scenario format"), as ``set gpslock 0``."""
        assert self._process is not None and self._process.stdin is not None
        self._process.stdin.write(line + "\n")
        self._process.stdin.flush()

    def send(self, message: Union[bytes, str]) -> None:
        """Sends one message to the client, as ``send("tac 31001")`` or
        ``send("connection\\n3\\n...")``."""
        self.step("send " + escape(message))

    def send_status(self) -> None:
        """Sends a complete status response built from the simulator's state (set it with
        :meth:`step`, as ``step("set tac 4711")``)."""
        self.step("status")

    # One helper per kind of message, each sending the text the client understands.

    def send_connection(
        self, connections: int, entries: Sequence[Optional[tuple[int, int]]] = ()
    ) -> None:
        """A connection report: the set of connected types (bit 0 mobile, bit 1 wifi) and up to
        ten network entries ``(handle, type)`` (type 0 mobile, 1 wifi; None: empty)."""
        if len(entries) > 10:
            raise ValueError("a connection report has ten entries at the most")
        lines = ["" if entry is None else f"{entry[0]}:{entry[1]}" for entry in entries]
        lines += [""] * (10 - len(lines))
        self.send("connection\n" + str(connections) + "\n" + "".join(f"{x}\n" for x in lines))

    def send_gps_lock(self, lock: int) -> None:
        """A GPS lock value: 0 unlocked, any other number locked."""
        self.send(f"gpslock {lock}")

    def send_mcc_mnc(self, text: str) -> None:
        """An MCC/MNC text ``MCC|MNC|country``."""
        self.send(f"mncmcc {text}")

    def send_tac(self, tac: str) -> None:
        """A tracking area code."""
        self.send(f"tac {tac}")

    def send_pyra_throttle(self, enabled: bool) -> None:
        """The assistance-data throttle state."""
        self.send(f"pyrathrottle {1 if enabled else 0}")

    def send_dgnss_start(self, parameters: str) -> None:
        """A DGNSS source start with its NTRIP parameters (the cache keeps the whole message)."""
        self.send(f"startDgnssSource {parameters}")

    def send_dgnss_nmea(self, nmea: str) -> None:
        """NMEA text for the DGNSS correction server (the cache keeps the whole message)."""
        self.send(f"updateDgnssServerNmea {nmea}")

    def send_dgnss_stop(self) -> None:
        """A DGNSS source stop."""
        self.send("stopDgnssSource")

    def send_halinit(self) -> None:
        """The HAL side's restart announcement: the client asks for the status again."""
        self.send("halinit")

    def wait_request(
        self, prefix: Union[bytes, str] = b"", timeout: float = DEFAULT_TIMEOUT
    ) -> bytes:
        """The next request not yet taken that starts with ``prefix``, waiting for it at most
        ``timeout`` seconds (TimeoutError). Requests before it are taken too."""
        if isinstance(prefix, str):
            prefix = prefix.encode("utf-8", "surrogateescape")
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                while self._taken < len(self._requests):
                    request = self._requests[self._taken]
                    self._taken += 1
                    if request.startswith(prefix):
                        return request
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    raise TimeoutError(
                        f"no request starting with {prefix!r} in {timeout} s; "
                        f"received: {self._requests!r}"
                    )
                self._condition.wait(left)

    def stop(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        """Stops the simulator (an ``end`` step, then SIGTERM, then SIGKILL); its exit status."""
        process = self._process
        if process is None:
            return 0
        try:
            if process.poll() is None and process.stdin is not None:
                self.step("end")
                process.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            status = process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.terminate()
            try:
                status = process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                status = process.wait()
        if self._reader is not None:
            self._reader.join(timeout)
        self._process = None
        return status

    def __enter__(self) -> "HalSimulator":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def _read(self) -> None:
        assert self._process is not None and self._process.stdout is not None
        for line in self._process.stdout:
            line = line.rstrip("\n")
            with self._condition:
                self.output.append(line)
                match = _RECORDED.match(line)
                if match:
                    self._requests.append(unescape(match.group(1) or ""))
                self._condition.notify_all()
        with self._condition:
            self._ended = True
            self._condition.notify_all()

    def _drain_errors(self) -> None:
        assert self._process is not None and self._process.stderr is not None
        for line in self._process.stderr:
            with self._condition:
                self.output.append("stderr: " + line.rstrip("\n"))


try:
    import pytest
except ImportError:  # The module works without pytest; only the fixtures need it.
    pytest = None  # type: ignore[assignment]

# The HAL side's endpoint, as src/util/kivo_hal/hal_endpoint.h names it (the hal_socket_name test
# holds the two together).
_HAL_SOCKET_NAME = "/dev/socket/location/socket_hal"

# The longest name below the socket root that a session's endpoints take: the HAL side's
# socket, with room for a client name of up to 40 bytes beside it.
_LONGEST_ENDPOINT_SUFFIX = len(_HAL_SOCKET_NAME) + 10

if pytest is not None:

    @pytest.fixture(scope="session")
    def kivo_socket_root() -> Iterator[str]:
        """A private socket root for the whole session, set as KIVO_HOST_SOCKET_ROOT for this
        process (the library reads it once) and removed at the end."""
        root = tempfile.mkdtemp(prefix="kivo-pytest.")
        # A local socket path holds at most 107 bytes: under a deep TMPDIR the endpoints of the
        # root would not fit, so the root is made in /tmp instead.
        if len(root) + _LONGEST_ENDPOINT_SUFFIX > 107:
            os.rmdir(root)
            root = tempfile.mkdtemp(prefix="kivo-pytest.", dir="/tmp")
        previous = os.environ.get("KIVO_HOST_SOCKET_ROOT")
        os.environ["KIVO_HOST_SOCKET_ROOT"] = root
        yield root
        if previous is None:
            os.environ.pop("KIVO_HOST_SOCKET_ROOT", None)
        else:
            os.environ["KIVO_HOST_SOCKET_ROOT"] = previous
        shutil.rmtree(root, ignore_errors=True)

    @pytest.fixture
    def hal_sim(kivo_socket_root: str) -> Iterator[HalSimulator]:
        """A running simulator that sends to the client ``pytest-client`` (its ``client_name``),
        stopped after the test. A failed test's report shows its recording."""
        with HalSimulator(kivo_socket_root) as simulator:
            yield simulator

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(item: "pytest.Item", call: object) -> Iterator[None]:
        """Adds the simulator's recording (what it sent and received, and its standard error) to
        the report of a failed test that used the ``hal_sim`` fixture."""
        outcome = yield
        report = outcome.get_result()  # type: ignore[attr-defined]
        simulator = getattr(item, "funcargs", {}).get("hal_sim")
        if not report.failed or not isinstance(simulator, HalSimulator):
            return
        recording = "\n".join(simulator.output) or "(the simulator printed nothing)"
        title = "hal_sim recording"
        if hasattr(report.longrepr, "addsection"):
            report.longrepr.addsection(title, recording)
        else:
            report.sections.append((title, recording))
