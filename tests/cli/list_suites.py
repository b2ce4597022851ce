#!/usr/bin/env python3
"""List the command's Python suites for CTest: one line per unittest class
that holds tests, as FILE CLASS LABEL,LABEL...

  list_suites.py DIR

Every test_*.py in DIR is imported and every TestCase class it defines (not
one it imports) with at least one test is listed. A class names its CTest
labels in a `labels` attribute, ("unit",) when it has none. Exits 1, saying
why, when a module cannot be imported, a label is no known one, or two
classes share a name (their CTest tests would share one).
"""
import importlib
import pathlib
import sys
import unittest

KNOWN_LABELS = {"unit", "tsan", "slow"}


def suites(directory):
    loader = unittest.TestLoader()
    seen = {}
    for path in sorted(directory.glob("test_*.py")):
        module = importlib.import_module(path.stem)
        for name, cls in sorted(vars(module).items()):
            if not (isinstance(cls, type) and issubclass(cls, unittest.TestCase)):
                continue
            if cls.__module__ != module.__name__ or not loader.getTestCaseNames(cls):
                continue
            if name in seen:
                raise SystemExit(f"list_suites.py: class {name} in both {seen[name]} "
                                 f"and {path.name}")
            seen[name] = path.name
            labels = tuple(getattr(cls, "labels", ("unit",)))
            unknown = set(labels) - KNOWN_LABELS
            if not labels or unknown:
                raise SystemExit(f"list_suites.py: {path.name}: {name}: labels {labels}: "
                                 f"each must be one of {sorted(KNOWN_LABELS)}")
            yield path.name, name, labels


def main():
    directory = pathlib.Path(sys.argv[1]).resolve()
    sys.dont_write_bytecode = True  # nothing written beside the sources
    sys.path.insert(0, str(directory))
    for file, name, labels in suites(directory):
        print(f"{file} {name} {','.join(labels)}")


if __name__ == "__main__":
    main()
