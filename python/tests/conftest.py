# The package's own HAL-side fixtures (hal_sim, kivo_socket_root).
pytest_plugins = ["kivo_sysinfocache.testing"]
