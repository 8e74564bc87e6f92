"""Python access to kivo_sysinfocache, the location stack's cache of system information.

A pure-Python layer over the library's C interface (``kivo_sysinfocache/c.h``) through ctypes:

* :func:`snapshot` reads every value of the cache into one :class:`Snapshot`;
* :func:`subscribe` subscribes this process as the library's one client and delivers each update
  as an :class:`Event`, to a callable or through the returned :class:`Subscription` as an iterator
  or queue with a time-out;
* :func:`request_status`, :func:`request_connect_backhaul` and :func:`request_disconnect_backhaul`
  send the requests to the HAL side.

The shared library is loaded on import by its SONAME, ``libkivo_sysinfocache.so.1``, through the
dynamic loader as the installed system lays it out; the environment variable
``KIVO_SYSINFOCACHE_LIBRARY`` names another file (a build tree's, say). When it cannot be loaded,
the import raises ImportError naming where it looked.

Texts are the bytes the HAL side sent, decoded as UTF-8 with ``surrogateescape``: other bytes
survive as lone surrogates (``text.encode("utf-8", "surrogateescape")`` gives them back).

Every function may be called from any thread, and the process may fork at any moment (``os.fork``,
``multiprocessing`` with the fork start method): no lock of the package or of the library is held
there while its thread waits for another thread, and a forked child starts without the parent's
subscriptions (they deliver nothing there; :attr:`Subscription.closed` is true) and may subscribe
anew under a name of its own.
"""

from __future__ import annotations

import atexit
import collections
import ctypes
import dataclasses
import enum
import itertools
import logging
import os
import threading
import time
from typing import Callable, Iterator, Optional

from . import _native

__all__ = [
    "DEFAULT_QUEUE_SIZE",
    "Event",
    "Kind",
    "LibraryError",
    "NO_NETWORK_HANDLE",
    "Snapshot",
    "Subscription",
    "library_version",
    "request_connect_backhaul",
    "request_disconnect_backhaul",
    "request_status",
    "snapshot",
    "subscribe",
]

_log = logging.getLogger(__name__)
_lib = _native.load()

#: The active handle when no network is connected (all 64 bits set).
NO_NETWORK_HANDLE = _native.NO_NETWORK_HANDLE
#: How many undelivered events a subscription keeps by default; see :class:`Subscription`.
DEFAULT_QUEUE_SIZE = 1024


class Kind(enum.IntFlag):
    """The kind of information an update changed; an OR of kinds is a subscription mask."""

    CONNECTION_STATUS = 0x01
    GPS_LOCK = 0x02
    MCC_MNC = 0x04
    TAC = 0x08
    PYRA_THROTTLE = 0x10
    DGNSS_START = 0x20
    DGNSS_STOP = 0x40
    DGNSS_NMEA = 0x80
    ALL = 0xFF


class LibraryError(RuntimeError):
    """A call of the library failed (memory ran out, a refused client name, or another failure
    inside it)."""

    def __init__(self, function: str, code: int) -> None:
        reason = {
            _native.E_NULL: "a null pointer",
            _native.E_NO_MEMORY: "out of memory",
            _native.E_INTERNAL: "a failure inside the library",
            _native.E_REFUSED: (
                "the client name was refused: it names the HAL side's socket, or the platform "
                "made no receiving endpoint for it (its log line says why)"
            ),
        }.get(code, f"return code {code}")
        super().__init__(f"kivo_sysinfocache_{function}: {reason}")
        self.code = code


def _check(function: str, code: int) -> int:
    if code < 0:
        raise LibraryError(function, code)
    return code


def library_version() -> str:
    """The version of the loaded library, ``"MAJOR.MINOR.PATCH"``."""
    text = ctypes.c_char_p()
    _lib.kivo_sysinfocache_version(ctypes.byref(text))
    return (text.value or b"").decode("ascii")


@dataclasses.dataclass(frozen=True)
class Snapshot:
    """Every value of the cache, read one after the other (each read is atomic, the whole is not:
    an update may fall between two of them)."""

    #: Whether any network type is connected.
    connected: bool
    #: Whether mobile is connected.
    mobile_connected: bool
    #: Whether wifi is connected.
    wifi_connected: bool
    #: Whether the mobile bit differed between the two most recent connection sets.
    mobile_status_changed: bool
    #: Whether the wifi bit differed between the two most recent connection sets.
    wifi_status_changed: bool
    #: The handle of the connected wifi network, else of the mobile one, else NO_NETWORK_HANDLE.
    active_handle: int
    #: Always true: the connection status counts as known from the start.
    connection_status_known: bool
    #: True when the last GPS lock value received was 0.
    gps_unlocked: bool
    #: The MCC/MNC text, ``"MCC|MNC"``; ``"-"`` until the first update.
    mcc_mnc: str
    #: The country text; ``"cn"`` until an update carries one.
    country: str
    #: The tracking area code; ``"-"`` until the first update.
    tac: str
    #: The throttle state of the assistance-data download service.
    pyra_throttle_enabled: bool
    #: The NTRIP parameters of the latest DGNSS source start.
    ntrip_params: str
    #: The latest NMEA text for the DGNSS correction server.
    dgnss_nmea: str
    #: Whether the DGNSS source has been stopped (for good).
    dgnss_source_stopped: bool


def _flag(name: str) -> bool:
    value = ctypes.c_int()
    _check(name, getattr(_lib, "kivo_sysinfocache_" + name)(ctypes.byref(value)))
    return bool(value.value)


def _text(name: str) -> str:
    function = getattr(_lib, "kivo_sysinfocache_" + name)
    size = 256
    length = ctypes.c_size_t()
    while True:
        buffer = ctypes.create_string_buffer(size)
        code = _check(name, function(buffer, size, ctypes.byref(length)))
        if code == _native.OK:
            return buffer.raw[: length.value].decode("utf-8", "surrogateescape")
        # Cut: the full length is known now (it may grow again before the next read).
        size = length.value + 1


def _active_handle() -> int:
    value = ctypes.c_uint64()
    _check("get_active_handle", _lib.kivo_sysinfocache_get_active_handle(ctypes.byref(value)))
    return value.value


def snapshot() -> Snapshot:
    """Reads every value of the cache into one :class:`Snapshot`."""
    return Snapshot(
        connected=_flag("is_connected"),
        mobile_connected=_flag("is_mobile_connected"),
        wifi_connected=_flag("is_wifi_connected"),
        mobile_status_changed=_flag("is_mobile_status_changed"),
        wifi_status_changed=_flag("is_wifi_status_changed"),
        active_handle=_active_handle(),
        connection_status_known=_flag("is_connection_status_known"),
        gps_unlocked=_flag("is_gps_unlocked"),
        mcc_mnc=_text("get_mcc_mnc"),
        country=_text("get_country"),
        tac=_text("get_tac"),
        pyra_throttle_enabled=_flag("get_pyra_throttle_status"),
        ntrip_params=_text("get_ntrip_params"),
        dgnss_nmea=_text("get_dgnss_nmea"),
        dgnss_source_stopped=_flag("is_dgnss_source_stopped"),
    )


def request_status(force: bool = False) -> None:
    """Asks the HAL side for a full status response. Until the first status response the request
    always goes out; afterwards only with ``force``. Whether the HAL side took it is not
    reported; nothing is sent before :func:`subscribe`."""
    _check("request_status", _lib.kivo_sysinfocache_request_status(1 if force else 0))


def _encoded_name(what: str, name: str) -> bytes:
    """``name`` as the C interface takes it; ValueError for a NUL, at which the library would see
    the name cut."""
    if "\0" in name:
        raise ValueError(f"{what} must not hold a NUL character")
    return name.encode("utf-8", "surrogateescape")


def _backhaul(function: str, name: str) -> bool:
    code = getattr(_lib, "kivo_sysinfocache_" + function)(_encoded_name("name", name))
    if code == _native.E_NOT_SENT:
        return False
    _check(function, code)
    return True


def request_connect_backhaul(name: str) -> bool:
    """Asks the HAL side to connect the data backhaul on behalf of ``name``. True when the request
    was sent; False when it was not (before :func:`subscribe`, or no HAL side took it). Raises
    ValueError for a name holding a NUL character."""
    return _backhaul("request_connect_backhaul", name)


def request_disconnect_backhaul(name: str) -> bool:
    """Asks the HAL side to disconnect the data backhaul on behalf of ``name``; as
    :func:`request_connect_backhaul`."""
    return _backhaul("request_disconnect_backhaul", name)


@dataclasses.dataclass(frozen=True)
class Event:
    """One update: its kind and when it was delivered (``time.monotonic()``). The value itself is
    read from the cache (:func:`snapshot`), which may hold a newer one by then."""

    kind: Kind
    time: float


class _Closed(Exception):
    pass


class _EventQueue:
    """A bounded queue: a put into a full queue drops the event and counts it."""

    def __init__(self, size: int) -> None:
        self._events: collections.deque[Event] = collections.deque()
        self._size = size
        self._condition = threading.Condition()
        self._closed = False
        self.dropped = 0

    def put(self, event: Event) -> None:
        with self._condition:
            if self._closed:
                return
            if len(self._events) >= self._size:
                self.dropped += 1
                dropped = self.dropped
            else:
                self._events.append(event)
                self._condition.notify()
                return
        # Once per run of drops that doubles, so that a stuck reader does not flood the log.
        if dropped & (dropped - 1) == 0:
            _log.warning(
                "kivo_sysinfocache: the event queue is full (%d events): %d events dropped so far",
                self._size,
                dropped,
            )

    def get(self, timeout: Optional[float]) -> Event:
        with self._condition:
            if not self._condition.wait_for(lambda: self._events or self._closed, timeout):
                raise TimeoutError(f"no event in {timeout} s")
            if self._events:
                return self._events.popleft()
            raise _Closed()

    def close(self) -> None:
        with self._condition:
            self._closed = True
            self._events.clear()
            self._condition.notify_all()


class Subscription:
    """The process's subscription, made by :func:`subscribe`.

    Events wait in a bounded queue of ``queue_size`` events (DEFAULT_QUEUE_SIZE, 1024, by
    default), so the library's delivering thread never waits for Python code: it only puts the
    event in the queue. When the queue is full (a reader that does not keep up, a callable that
    blocks), the new event is dropped, counted in :attr:`dropped` and logged as a warning (at the
    1st, 2nd, 4th, 8th... drop); memory never grows past the bound.

    With a callable, a thread of the subscription's own takes the events from the queue and calls
    it with each; an exception that it raises is logged (``logging``, logger
    ``kivo_sysinfocache``) and the next event is delivered as usual. Without one, read the events
    with :meth:`get` or iterate over :meth:`events` (or the subscription itself).

    A new :func:`subscribe` replaces this one (the library has one client per process) and closes
    it. :meth:`close` stops the delivery; use the subscription as a context manager to close it
    on leaving.
    """

    def __init__(
        self,
        token: int,
        client_name: str,
        kinds: Kind,
        callback: Optional[Callable[[Event], object]],
        queue_size: int,
    ) -> None:
        self.client_name = client_name
        self.kinds = kinds
        self._token = token
        self._callback = callback
        self._queue = _EventQueue(queue_size)
        self._closed = False
        self._thread: Optional[threading.Thread] = None
        if callback is not None:
            self._thread = threading.Thread(
                target=self._dispatch, name=f"kivo_sysinfocache {client_name}", daemon=True
            )
            self._thread.start()

    @property
    def dropped(self) -> int:
        """How many events were dropped because the queue was full."""
        return self._queue.dropped

    @property
    def closed(self) -> bool:
        """Whether the subscription was closed or replaced."""
        return self._closed

    def get(self, timeout: Optional[float] = None) -> Event:
        """The next event, waiting at most ``timeout`` seconds (None: for ever). Raises
        TimeoutError when none came in time, and EOFError once the subscription is closed. Not
        for a subscription with a callable, whose thread takes the events."""
        if self._callback is not None:
            raise RuntimeError("this subscription delivers its events to a callable")
        try:
            return self._queue.get(timeout)
        except _Closed:
            raise EOFError("the subscription is closed") from None

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The events as they come; the iteration ends when none comes within ``timeout`` seconds
        (None: it ends only when the subscription is closed)."""
        while True:
            try:
                yield self.get(timeout)
            except (TimeoutError, EOFError):
                return

    def __iter__(self) -> Iterator[Event]:
        return self.events()

    def close(self) -> None:
        """Stops the delivery: when it returns, the library calls nothing of this subscription's
        any more and the callable is not running (unless close is called from the callable
        itself) and is not called again. Events still queued are dropped. The library keeps the
        endpoint (it has no way to close it)."""
        global _current
        with _lock:
            if self._closed:
                return
            self._closed = True
            if _current is self:
                _current = None
            if _subscriptions.pop(self._token, None) is not None and not _subscriptions:
                # No subscription left: nothing more to deliver. The call releases the GIL and
                # returns once no delivery of this subscription runs.
                _check("clear_callback", _lib.kivo_sysinfocache_clear_callback())
        self._queue.close()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join()

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _deliver(self, kind: int) -> None:
        self._queue.put(Event(Kind(kind), time.monotonic()))

    def _dispatch(self) -> None:
        assert self._callback is not None
        while True:
            try:
                event = self._queue.get(None)
            except _Closed:
                return
            try:
                self._callback(event)
            except Exception:  # noqa: BLE001 - a client's fault is logged, never fatal
                _log.exception(
                    "kivo_sysinfocache: the callback of %r raised on %s",
                    self.client_name,
                    event.kind.name,
                )


# The subscriptions the library may still call, by the token passed as its user data. Guarded by
# _lock; a replaced subscription leaves only after the library has promised not to use its token.
_lock = threading.RLock()
_subscriptions: dict[int, Subscription] = {}
_tokens = itertools.count(1)
_current: Optional[Subscription] = None


def _on_update(kind: int, user_data: Optional[int]) -> None:
    # Runs on the library's delivering thread; ctypes holds the GIL for it. Only a queue put.
    try:
        subscription = _subscriptions.get(user_data or 0)
        if subscription is not None:
            subscription._deliver(kind)
    except Exception:  # noqa: BLE001 - nothing may escape into the library's thread
        _log.exception("kivo_sysinfocache: an update of kind %#x was not delivered", kind)


# One C callback object for the life of the process: the library may call it at any time until
# the callback is cleared at exit, so it is never freed.
_c_callback = _native.CALLBACK(_on_update)


def subscribe(
    client_name: str,
    kinds: Kind = Kind.ALL,
    callback: Optional[Callable[[Event], object]] = None,
    *,
    queue_size: int = DEFAULT_QUEUE_SIZE,
) -> Subscription:
    """Subscribes this process to the updates of ``kinds`` under ``client_name``, which names its
    receiving endpoint and is carried by every status request. As soon as the endpoint is ready
    the library asks the HAL side for its status. Events go to ``callback`` if given, else wait in
    the returned :class:`Subscription` (see there for the queue and its bound). A previous
    subscription is replaced and closed: no event of the new one reaches it.

    Raises ValueError for a name holding a NUL character (the library would see it cut there),
    and LibraryError (code ``E_REFUSED``) for a name that is refused: one naming the HAL side's
    socket, or one for which the platform makes no receiving endpoint (on the host platform: a
    name its rules refuse, a folder it does not trust, a socket file that another process
    uses); the previous subscription then stays as it was."""
    global _current
    if queue_size < 1:
        raise ValueError("queue_size must be at least 1")
    encoded = _encoded_name("client_name", client_name)
    kinds = Kind(kinds)
    with _lock:
        token = next(_tokens)
        subscription = Subscription(token, client_name, kinds, callback, queue_size)
        _subscriptions[token] = subscription
        code = _lib.kivo_sysinfocache_subscribe(
            encoded,
            int(kinds),
            _c_callback,
            ctypes.c_void_p(token),
        )
        previous = _current
        if code < 0:
            del _subscriptions[token]
            subscription._closed = True
            subscription._queue.close()
            raise LibraryError("subscribe", code)
        _current = subscription
        # The library no longer uses the previous token.
        if previous is not None:
            _subscriptions.pop(previous._token, None)
    if previous is not None:
        previous.close()
    return subscription


def _reset_in_child() -> None:
    # In a forked child only the forking thread goes on: a lock that another thread held at the
    # fork stays held, a subscription's thread is gone, and the library delivers nothing to the
    # parent's endpoint there. Every subscription of the parent is closed without the library,
    # and the package starts afresh: a subscription made in the child works as in any process.
    global _lock, _current
    _lock = threading.RLock()
    for subscription in list(_subscriptions.values()) + ([_current] if _current else []):
        subscription._closed = True
        subscription._thread = None
        subscription._queue = _EventQueue(1)
        subscription._queue.close()
    _subscriptions.clear()
    _current = None


os.register_at_fork(after_in_child=_reset_in_child)


@atexit.register
def _stop_deliveries() -> None:
    # Before the interpreter goes away: the library's threads outlive it and must not call into
    # Python any more. The call waits (without the GIL) for a delivery that is running.
    _lib.kivo_sysinfocache_clear_callback()
