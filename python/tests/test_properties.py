"""Properties: Inputs against the bit layout, and the outputs against a model of the module."""
from __future__ import annotations

from typing import Iterator

import pytest

hypothesis = pytest.importorskip("hypothesis")  # python3-hypothesis, installed by scripts/install-deps
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import velkor  # noqa: E402


@given(st.binary(max_size=12))
def test_inputs_lines_are_the_bits(data: bytes) -> None:
    inputs = velkor.Inputs(data)
    assert len(inputs) == 8 * len(data) and bytes(inputs) == data
    bits = [bool(data[i // 8] >> (i % 8) & 1) for i in range(8 * len(data))]
    assert list(inputs) == bits and [inputs[i] for i in range(len(bits))] == bits
    assert inputs.high == tuple(i for i, b in enumerate(bits) if b)
    if bits:
        assert inputs[-1] == bits[-1] and inputs[2:11] == bits[2:11]
    with pytest.raises(IndexError):
        inputs[len(bits)]


@pytest.fixture(scope="module")
def outputs_module() -> Iterator[velkor.Module]:
    with velkor.Simulator(modules="0") as sim, sim.connect(0) as m:
        m.configure(bytes([0xFF] * 6), 0x3F)
        yield m


WRITES = st.one_of(
    st.tuples(st.just("all"), st.binary(min_size=1, max_size=6)),
    st.tuples(st.just("masked"), st.binary(min_size=1, max_size=6), st.binary(min_size=1, max_size=6)),
    st.tuples(st.just("line"), st.integers(0, 47), st.booleans()),
)


@given(st.lists(WRITES, min_size=1, max_size=8))
def test_outputs_follow_a_model(outputs_module: velkor.Module, writes) -> None:
    m = outputs_module
    m.write_all(bytes(6))
    model = bytearray(6)
    for write in writes:
        if write[0] == "all":
            data = write[1]
            assert m.write_all(data) == len(data)
            model[: len(data)] = data
        elif write[0] == "masked":
            mask, data = write[1], write[2]
            n = min(len(mask), len(data))
            # the module pairs mask and data bytes from one run of bytes: give it equal halves
            assert m.write_masked(mask[:n], data[:n]) == (n, n)
            for i in range(n):
                model[i] = (model[i] & ~mask[i] & 0xFF) | (data[i] & mask[i])
        else:
            line, on = write[1], write[2]
            m.write_line(line, on)
            bit = 1 << (line % 8)
            model[line // 8] = (model[line // 8] | bit) if on else (model[line // 8] & ~bit & 0xFF)
        assert bytes(m.read_inputs()) == bytes(model)
