"""The package's declarations of the C interface against the library's export list: every C
function that abi/kivo_sysinfocache.exports requires is declared for ctypes with its argument
and result types, and the package declares no function that the list does not hold."""

from __future__ import annotations

import ctypes
import pathlib
import re

import kivo_sysinfocache

EXPORTS = pathlib.Path(__file__).resolve().parents[2] / "abi" / "kivo_sysinfocache.exports"


def exported_c_functions() -> set[str]:
    names = set()
    for line in EXPORTS.read_text().splitlines():
        match = re.fullmatch(r"(kivo_sysinfocache_\w+) @@\S+", line.strip())
        if match:
            names.add(match.group(1))
    return names


def declared_functions() -> set[str]:
    library = kivo_sysinfocache._lib
    return {
        name
        for name, value in vars(library).items()
        if name.startswith("kivo_sysinfocache_") and isinstance(value, ctypes._CFuncPtr)
    }


def test_every_exported_c_function_is_declared_and_nothing_else():
    exported = exported_c_functions()
    assert exported, f"no C function read from {EXPORTS}"
    assert declared_functions() == exported
    for name in sorted(exported):
        function = getattr(kivo_sysinfocache._lib, name)
        assert function.argtypes is not None, name
        assert function.restype is ctypes.c_int, name

