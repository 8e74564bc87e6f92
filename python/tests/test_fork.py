"""fork against the package: the main thread forks again and again (``os.fork``, and
``multiprocessing`` with the fork start method) while other threads subscribe, close and
re-subscribe from inside a callable, under a stream of updates. No fork may hang in the parent,
and every child must finish, reading the cache and subscribing under a name of its own there."""

from __future__ import annotations

import faulthandler
import multiprocessing
import os
import signal
import threading
import time

import pytest

import kivo_sysinfocache
from kivo_sysinfocache import Kind

FORKS = 60
CHILD_TIMEOUT = 20.0
# Whether a child subscribes of its own (threads, and blocks of every size): not where a
# sanitizer's run time forbids it (python_tests.cmake says why).
CHILDREN_SUBSCRIBE = os.environ.get("KIVO_TEST_CHILDREN_SUBSCRIBE", "1") != "0"
# Should a fork never return in the parent, the whole run ends with the threads' tracebacks.
PARENT_TIMEOUT = 240.0


def child_work(name: str) -> int:
    """What each child does: reads the cache, makes a request, subscribes of its own and closes;
    0 when all worked. Any lock left held by a thread that the child does not have would hang it
    here."""
    try:
        kivo_sysinfocache.snapshot()
        kivo_sysinfocache.request_status(force=True)
        if CHILDREN_SUBSCRIBE:
            with kivo_sysinfocache.subscribe(f"{name}-child-{os.getpid()}", Kind.TAC):
                pass
        return 0
    except Exception:  # noqa: BLE001 - the parent sees the status
        return 1


def wait_child(pid: int) -> str:
    """"ok", "failed" or "hung" (a hung child is killed)."""
    deadline = time.monotonic() + CHILD_TIMEOUT
    while time.monotonic() < deadline:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended == pid:
            return "ok" if os.waitstatus_to_exitcode(status) == 0 else "failed"
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


class Churn:
    """Threads that keep the package's and the library's locks busy while the main thread forks:
    one re-subscribes, one subscribes and closes, and a subscription's callable re-subscribes
    from inside itself on every TAC."""

    def __init__(self, hal_sim) -> None:
        self.name = hal_sim.client_name
        self.stop = threading.Event()
        self.errors: list[BaseException] = []
        self.threads = [
            threading.Thread(target=self._guarded, args=(self._resubscribe,)),
            threading.Thread(target=self._guarded, args=(self._subscribe_and_close,)),
            threading.Thread(target=self._guarded, args=(self._resubscribe_from_callable,)),
        ]
        self.hal_sim = hal_sim

    def __enter__(self) -> "Churn":
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop.set()
        for thread in self.threads:
            thread.join(CHILD_TIMEOUT)
        kivo_sysinfocache.subscribe(self.name).close()

    def _guarded(self, body) -> None:
        try:
            body()
        except BaseException as error:  # noqa: BLE001 - reported by the test
            self.errors.append(error)

    def _resubscribe(self) -> None:
        while not self.stop.is_set():
            kivo_sysinfocache.subscribe(self.name)

    def _subscribe_and_close(self) -> None:
        while not self.stop.is_set():
            kivo_sysinfocache.subscribe(self.name, Kind.TAC).close()
            self.hal_sim.send_tac("1")

    def _resubscribe_from_callable(self) -> None:
        def again(event) -> None:
            if not self.stop.is_set():
                kivo_sysinfocache.subscribe(self.name, Kind.TAC, again)

        while not self.stop.is_set():
            kivo_sysinfocache.subscribe(self.name, Kind.TAC, again)
            self.hal_sim.send_tac("2")
            time.sleep(0.01)


@pytest.fixture
def no_parent_hang():
    faulthandler.dump_traceback_later(PARENT_TIMEOUT, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def test_os_fork_against_subscribing_closing_and_callables(hal_sim, no_parent_hang):
    outcomes = []
    with Churn(hal_sim) as churn:
        for _ in range(FORKS):
            pid = os.fork()
            if pid == 0:
                os._exit(child_work(churn.name))
            outcomes.append(wait_child(pid))
    assert not churn.errors
    assert outcomes.count("hung") == 0, outcomes
    assert outcomes.count("failed") == 0, outcomes


def _multiprocessing_child(name: str) -> None:
    raise SystemExit(child_work(name))


def test_multiprocessing_fork_against_subscribing_closing_and_callables(hal_sim, no_parent_hang):
    context = multiprocessing.get_context("fork")
    exit_codes = []
    with Churn(hal_sim) as churn:
        for _ in range(FORKS // 3):
            process = context.Process(target=_multiprocessing_child, args=(churn.name,))
            process.start()
            process.join(CHILD_TIMEOUT)
            if process.is_alive():
                process.kill()
                process.join()
                exit_codes.append("hung")
            else:
                exit_codes.append(process.exitcode)
    assert not churn.errors
    assert exit_codes == [0] * len(exit_codes)


def test_a_childs_parent_subscription_is_closed_and_a_new_one_works(hal_sim):
    with kivo_sysinfocache.subscribe(hal_sim.client_name, Kind.TAC) as parent_subscription:
        pid = os.fork()
        if pid == 0:
            ok = parent_subscription.closed
            try:
                parent_subscription.get(0)
                ok = False
            except EOFError:
                pass
            os._exit(child_work(hal_sim.client_name) if ok else 1)
        assert wait_child(pid) == "ok"
        assert not parent_subscription.closed
        hal_sim.send_tac("3")
        assert parent_subscription.get(CHILD_TIMEOUT).kind == Kind.TAC
