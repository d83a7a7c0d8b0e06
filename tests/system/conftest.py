import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Manager  # noqa: E402


def running_manager():
    """A running manager with a fresh SD-card folder and no boot delay."""
    m = Manager()
    m.start()
    yield m
    m.cleanup()


mgr = pytest.fixture(running_manager, name="mgr")


@pytest.fixture
def fresh():
    """A manager that is set up but not started, for tests that need their own arguments."""
    m = Manager()
    yield m
    m.cleanup()
