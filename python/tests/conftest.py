import time

import pytest

import kivo_sysinfocache

# The package's own HAL-side fixtures (hal_sim, kivo_socket_root).
pytest_plugins = ["kivo_sysinfocache.testing"]


@pytest.fixture(scope="session", autouse=True)
def handshake_done(kivo_socket_root):
    """The process's status handshake, done once before the tests: from then on a subscription
    asks for the status only when a test forces it, so each test gets exactly the status
    responses it asked for."""
    # Imported here, after pytest has loaded it as a plugin (its asserts rewritten).
    from kivo_sysinfocache.testing import HalSimulator

    with HalSimulator(kivo_socket_root) as simulator:
        with kivo_sysinfocache.subscribe(simulator.client_name) as subscription:
            deadline = time.monotonic() + 20
            while subscription.get(deadline - time.monotonic()).kind != (
                kivo_sysinfocache.Kind.CONNECTION_STATUS
            ):
                pass
