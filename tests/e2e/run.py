#!/usr/bin/python3
"""Runs end-to-end tests against a built Lumivora app.

    python3 tests/e2e/run.py --app build/src/lumivora test_startup
    python3 tests/e2e/run.py --app build/src/lumivora test_startup.StartupTest.test_close_exits_cleanly
    python3 tests/e2e/run.py --wayland --app build/src/lumivora test_deeplink
    python3 tests/e2e/run.py --list

Names are unittest names relative to this folder (module, class or method).
--list prints every case of the test_*.py files here, one a line, with
" wayland" after those marked to run under Wayland too (harness.also_on_wayland);
the build registers its end-to-end tests from that list.
The app must have been configured with the stand-in service address
(-DLUMIVORA_URL=http://127.0.0.1:38471); tests share that port, so run them
one at a time.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
# Exit status when every test was skipped (ctest's SKIP_RETURN_CODE).
SKIPPED = 77


def list_cases() -> int:
    sys.path.insert(0, str(HERE))
    import harness  # noqa: E402

    loader = unittest.TestLoader()
    suite = loader.discover(str(HERE), pattern="test_*.py", top_level_dir=str(HERE))
    # A module that fails to import shows up as a case named after the
    # failure: the build must stop rather than register it or drop its cases.
    if loader.errors:
        for error in loader.errors:
            print(error, file=sys.stderr)
        return 1

    def cases(tests):
        for test in tests:
            if isinstance(test, unittest.TestSuite):
                yield from cases(test)
            else:
                yield test

    for case in cases(suite):
        method = getattr(case, case._testMethodName)
        wayland = " wayland" if harness.runs_on_wayland(method) else ""
        print(f"{case.id()}{wayland}")
    return 0


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app", help="path to the built lumivora binary (needed unless --list)")
    ap.add_argument("--list", action="store_true",
                    help="print every case (\" wayland\" after those that run under Wayland too) and exit")
    ap.add_argument("--artifacts", help="folder that receives logs and screenshots of failed tests")
    ap.add_argument("--keep", action="store_true", help="keep every test's temporary folder")
    ap.add_argument("--wayland", action="store_true",
                    help="run under a headless Weston compositor instead of Xvfb; steps that need "
                         "X11 tools skip their test")
    ap.add_argument("tests", nargs="*", default=["test_startup"],
                    help="test modules, classes or methods (default: test_startup)")
    args = ap.parse_args(argv)
    if args.list:
        return list_cases()
    if not args.app:
        ap.error("--app is required")

    # The harness reads these when it is imported, so set them first.
    os.environ["LUMIVORA_APP"] = str(Path(args.app).resolve())
    if args.artifacts:
        os.environ["LUMIVORA_E2E_ARTIFACTS"] = str(Path(args.artifacts).resolve())
    if args.keep:
        os.environ["LUMIVORA_E2E_KEEP"] = "1"
    os.environ["LUMIVORA_E2E_DISPLAY"] = "wayland" if args.wayland else "x11"
    sys.path.insert(0, str(HERE))
    import harness  # noqa: E402  (needs the environment above)

    if not os.access(args.app, os.X_OK):
        print(f"run.py: the app {args.app} does not exist or is not executable", file=sys.stderr)
        return 2
    missing = harness.missing_tools()
    if missing:
        print(f"run.py: missing tools: {', '.join(missing)} (scripts/install-deps.sh installs them)",
              file=sys.stderr)
        return 2

    def terminate(signum, _frame):
        harness.stop_all()
        os._exit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, terminate)

    suite = unittest.defaultTestLoader.loadTestsFromNames(args.tests)
    if suite.countTestCases() == 0:
        print(f"run.py: no tests found for {args.tests}", file=sys.stderr)
        return 2
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(suite)
    if not result.wasSuccessful():
        return 1
    # Every test skipped: ctest reports that as skipped, not passed.
    return SKIPPED if result.skipped and len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
