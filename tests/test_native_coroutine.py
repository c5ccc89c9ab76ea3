"""The native coroutine object asynchronous methods return: the protocol the
event loop, `await` and the inspect module rely on.  The server's probes
serve as bodies (no server listens on the port used here)."""
import asyncio
import collections.abc
import gc
import inspect
import socket
import warnings

import pytest

from tarvello.viz import KedroVizServer

ASYNC_METHODS = ["_is_http_ready", "is_ready", "wait_until_ready", "wait_for_switch"]


@pytest.fixture
def server():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return KedroVizServer(port=port)


@pytest.mark.parametrize("name", ASYNC_METHODS)
def test_methods_are_coroutine_functions_returning_coroutines(server, name):
    assert inspect.iscoroutinefunction(getattr(KedroVizServer, name))
    assert inspect.iscoroutinefunction(getattr(server, name))
    coro = getattr(server, name)()
    try:
        assert asyncio.iscoroutine(coro) and isinstance(coro, collections.abc.Coroutine)
        assert coro.__await__() is coro
        assert coro.__qualname__ == f"KedroVizServer.{name}" and coro.__name__ == name
        assert coro.cr_running is False
    finally:
        coro.close()


def test_a_body_without_suspension_returns_through_stop_iteration(server):
    coro = server.is_ready()
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value is False
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse"):
        next(coro)


def test_starting_rules(server):
    coro = server.is_ready()
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    coro.close()
    coro = server.is_ready()
    with pytest.raises(KeyError):
        coro.throw(KeyError("early"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)
    with pytest.raises(TypeError):
        coro = server.is_ready()
        coro.throw(3)
    coro.close()


def test_never_awaited_warns_and_a_closed_one_does_not(server):
    with pytest.warns(RuntimeWarning, match="coroutine 'KedroVizServer.is_ready' was never awaited"):
        server.is_ready()
        gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        server.is_ready().close()
        gc.collect()


def test_awaited_from_python_and_run_as_tasks(server):
    async def main():
        assert await server.is_ready() is False
        task = asyncio.create_task(server.wait_until_ready(timeout=0.05, poll_interval=0.01))
        both = await asyncio.gather(task, server.wait_until_ready(timeout=0))
        return both

    assert asyncio.run(main()) == [False, False]
    assert asyncio.run(server.wait_until_ready(timeout=0.02, poll_interval=0.01)) is False


def test_send_throw_and_close_reach_the_awaited_sleep(server):
    async def main():
        coro = server.wait_until_ready(timeout=30, poll_interval=10)
        future = coro.send(None)  # the sleep's future, handed to the loop
        sleep = coro.cr_await
        assert asyncio.isfuture(future) and inspect.iscoroutine(sleep) and sleep.cr_frame is not None
        with pytest.raises(ValueError, match="boom"):
            coro.throw(ValueError("boom"))
        assert sleep.cr_frame is None  # the exception went through the sleep
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)

        coro = server.wait_until_ready(timeout=30, poll_interval=10)
        coro.send(None)
        sleep = coro.cr_await
        coro.close()
        assert sleep.cr_frame is None and coro.cr_await is None
        coro.close()  # again: nothing

        task = asyncio.create_task(server.wait_until_ready(timeout=30, poll_interval=10))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(asyncio.wait_for(main(), 5))


def test_reentrant_send_is_refused(server, monkeypatch):
    # A body that awaits something resuming the same coroutine.
    holder = {}

    class Reenter:
        def __await__(self):
            holder["coro"].send(None)
            yield

    async def main():
        coro = server.wait_until_ready(timeout=1, poll_interval=0)
        holder["coro"] = coro
        monkeypatch.setattr(asyncio, "sleep", lambda delay: Reenter())
        with pytest.raises(ValueError, match="coroutine already executing"):
            coro.send(None)

    asyncio.run(main())
