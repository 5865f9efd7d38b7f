import asyncio
import gc
import os
import time

import pytest

import vorn_voice as vv


def runtime_threads():
    """Native threads of this process that carry the pool runtime's name."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return sum(1 for n in names if n == "vorn connection")


def wait_for_threads(expected, timeout=5.0):
    deadline = time.monotonic() + timeout
    while runtime_threads() != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return runtime_threads()


def test_pool_runs_a_named_thread_until_shutdown():
    before = runtime_threads()
    pool = vv.VornConnectionPool()
    assert wait_for_threads(before + 1) == before + 1
    assert pool.shutdown() is None
    assert runtime_threads() == before  # shutdown waits for the thread
    assert pool.shutdown() is None       # a second call returns at once


def test_dropping_a_pool_without_shutdown_ends_its_thread():
    before = runtime_threads()
    pools = [vv.VornConnectionPool() for _ in range(3)]
    assert wait_for_threads(before + 3) == before + 3
    del pools
    gc.collect()
    assert wait_for_threads(before) == before


async def test_async_context_manager():
    before = runtime_threads()
    async with vv.VornConnectionPool() as pool:
        assert isinstance(pool, vv.VornConnectionPool)
        assert wait_for_threads(before + 1) == before + 1
    assert runtime_threads() == before


async def test_leaving_by_exception_shuts_down_and_reraises():
    before = runtime_threads()
    with pytest.raises(KeyError):
        async with vv.VornConnectionPool():
            raise KeyError("boom")
    assert runtime_threads() == before


async def test_aexit_resolves_to_false():
    pool = vv.VornConnectionPool()
    assert await pool.__aexit__(None, None, None) is False
    assert await pool.__aenter__() is pool


def test_docstrings():
    assert vv.VornConnectionPool.__doc__.startswith("VORN connection pool for managing room connections.")
    assert "async with VornConnectionPool() as pool:" in vv.VornConnectionPool.__doc__
    assert "Shut down the connection pool and all rooms." in vv.VornConnectionPool.shutdown.__doc__
