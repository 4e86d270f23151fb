"""Module against velkor-sim: every method's happy path, its refusals, and each exception."""
from __future__ import annotations

import asyncio
import gc
import os
import warnings
import ipaddress

import pytest

from conftest import wait_until

import velkor
import velkor.aio
from velkor import ResultCode

ALL_OUT = bytes([0xFF] * 6)  # every line an output: levels read back what was written


# -- happy paths --------------------------------------------------------------


def test_connect_and_status(sim, module) -> None:
    assert (module.host, module.port_index, module.port) == (sim.host, 0, 51936)
    status = module.status()
    assert isinstance(status, velkor.Status) and len(status.raw) == 40 and bytes(status) == status.raw
    assert status.module_index == 0
    with sim.connect(3, timeout_ms=700) as m3:
        assert m3.status().module_index == 3 and m3.timeout_ms == 700


def test_status_fields_match_the_simulators_state(sim, module) -> None:
    module.configure(bytes([0x0F, 0x81, 0, 0, 0, 0]), port_bits=0x15)
    module.set_network(gateway="0.0.0.0")
    with pytest.raises(velkor.ModuleError):
        module.write_all(b"\x01" * 7)  # a count the module refuses: one error reply
    status = module.status()
    state = sim.state(0)
    assert status.known and status.layout == 1
    assert status.firmware_version == "1.4" and status.firmware == (1, 4)
    assert (status.ip, status.subnet, status.gateway) == (state["ip"], state["subnet"], state["gateway"])
    assert status.directions == tuple(state["direction"]) == (0x0F, 0x81, 0, 0, 0, 0)
    assert status.latch_enable == state["latch_enable"] == 0x15
    assert status.requests == state["requests"] == 4  # the status request counts itself
    assert status.error_replies == state["errors"] == 1
    assert status.uploads == state["uploads"] == 0
    assert status.connections == state["connections"] == 1
    assert status.uptime_s >= 0
    # A block of another layout keeps its bytes and decodes nothing.
    other = velkor.Status.from_bytes(b"\x02" + bytes(39))
    assert not other.known and other.raw == b"\x02" + bytes(39) and other.ip == ""


def test_reads_follow_the_inputs(sim, module) -> None:
    sim.set_input(5, True)
    sim.set_port(5, 0x81)
    inputs = module.read_inputs()
    assert isinstance(inputs, velkor.Inputs) and len(inputs) == 48
    assert bytes(inputs) == bytes([0x20, 0, 0, 0, 0, 0x81])
    assert inputs.high == (5, 40, 47) and inputs[5] and not inputs[4]
    assert "1" in repr(inputs)

    latched = module.read_latched(False)  # keep the latched changes
    assert bytes(latched) == bytes(inputs) and bytes(latched.latched) == bytes(inputs)
    assert bytes(module.read_latched(True).latched) == bytes(inputs)  # read, then cleared
    assert bytes(module.read_latched(0).latched) == bytes(6)


def test_outputs_and_configuration(sim, module) -> None:
    assert module.configure(ALL_OUT, 0x3F) == 6
    assert sim.state(0)["direction"] == ALL_OUT
    assert module.write_all(bytes([1, 2, 3, 4, 5, 6])) == 6
    assert module.write_masked(b"\x0f\xff", b"\x0a\x00") == (2, 2)
    module.write_line(47, True)
    module.write_line(0, 0)
    expected = bytes([0x0A, 0x00, 3, 4, 5, 0x86])
    assert sim.state(0)["outputs"] == expected
    assert bytes(module.read_inputs()) == expected
    # port bits as bytes, and a configuration of more than eight bytes is framed,
    # then refused by the module (it has six ports)
    assert module.configure(b"\x00", b"\x01") == 1
    with pytest.raises(velkor.ModuleError) as info:
        module.configure(bytes(9), b"\x00\x00")
    assert info.value.module_code == 3


def test_set_network(sim, module) -> None:
    module.set_network(ip="10.0.0.5", subnet="255.255.0.0", gateway=ipaddress.IPv4Address("10.0.0.1"))
    state = sim.state(0)
    assert (state["ip"], state["subnet"], state["gateway"]) == ("10.0.0.5", "255.255.0.0", "10.0.0.1")
    module.set_network(gateway="0.0.0.0")
    module.set_network(ip="10.0.0.9", subnet="255.0.0.0")
    state = sim.state(0)
    assert (state["ip"], state["subnet"], state["gateway"]) == ("10.0.0.9", "255.0.0.0", "0.0.0.0")
    # the module's own rules: 127.x is not an IP address it takes
    with pytest.raises(velkor.ModuleError) as info:
        module.set_network(ip="127.0.0.5")
    assert info.value.module_code == 3


HEX_OK = ":020000040000FA\r\n:0100000055AA\r\n:00000001FF\r\n"


def test_upload_firmware(sim, module, tmp_path) -> None:
    good = tmp_path / "good.hex"
    good.write_text(HEX_OK)
    module.upload_firmware(good)
    module.upload_firmware(str(good))
    assert sim.state(0)["uploads"] == 2
    bad_sum = tmp_path / "bad-sum.hex"
    bad_sum.write_text(":0100000055AB\n")  # the record's own checksum is wrong: the module says 35
    with pytest.raises(velkor.ModuleError) as info:
        module.upload_firmware(bad_sum)
    assert info.value.module_code == 35


def test_raw(sim, module) -> None:
    reply = module.raw(b"RSta")
    assert reply[:4] == b"R_OK" and reply[4] == 40 and len(reply) == 45
    assert reply[5:9] == module.status().raw[:4]  # the same block (its counters move on)
    assert module.raw(b"XXXX") == b"_Err\x01\x00\x00\x00"  # returned, not raised
    assert module.raw(bytearray(b"RADI"), capacity=5) == b"R_OK\x06"
    assert module.raw(memoryview(b"RSta"), capacity=1) == b"R"


def test_timeout_property(sim, module) -> None:
    assert module.timeout_ms == velkor.DEFAULT_TIMEOUT_MS
    module.timeout_ms = 250
    assert module.timeout_ms == 250
    sim.fault("silent:module=0")
    with pytest.raises(velkor.ModuleTimeout):
        module.read_inputs()
    with pytest.raises(ValueError):
        module.timeout_ms = 0
    with pytest.raises(TypeError):
        module.timeout_ms = 1.5
    assert module.timeout_ms == 250


# -- refusals: checked in Python, nothing sent ---------------------------------

REFUSALS = [
    ("write_line", (48, True), ValueError),
    ("write_line", (-1, True), ValueError),
    ("write_line", ("3", True), TypeError),
    ("write_line", (3, "yes"), TypeError),
    ("write_line", (3, 2), TypeError),
    ("write_line", (True, 1), TypeError),
    ("write_all", (b"",), ValueError),
    ("write_all", (bytes(251),), ValueError),
    ("write_all", ("abc",), TypeError),
    ("write_all", ([1, 2],), TypeError),
    ("write_masked", (b"", b"\x01"), ValueError),
    ("write_masked", (b"\x01", b""), ValueError),
    ("write_masked", (bytes(125), bytes(126)), ValueError),
    ("write_masked", (1, b"\x01"), TypeError),
    ("configure", (b"", 0), ValueError),
    ("configure", (bytes(222), bytes(28)), ValueError),
    ("configure", (bytes(6), b"\x00\x00"), ValueError),
    ("configure", (bytes(6), 256), ValueError),
    ("configure", (bytes(6), -1), ValueError),
    ("configure", (bytes(6), None), TypeError),
    ("read_latched", (256,), ValueError),
    ("read_latched", ("1",), TypeError),
    ("set_network", (), ValueError),
    ("set_network", ("abc",), velkor.InvalidAddress),
    ("set_network", ("255.255.255.255",), velkor.InvalidAddress),
    ("set_network", ("10.0.0.5", "255.255.0.x"), velkor.InvalidAddress),
    ("set_network", ("10.0.0.5", None, "1.2.3.4\0"), ValueError),
    ("set_network", ("10.0.0.5", None, 42), TypeError),
    ("upload_firmware", (42,), TypeError),
    ("upload_firmware", ("",), ValueError),
    ("raw", (b"",), ValueError),  # an empty frame gets no reply: it would wait out the time-out
    ("raw", (bytes(256),), ValueError),
    ("raw", (b"RSta", 0), ValueError),
    ("raw", (b"RSta", 256), ValueError),
    ("raw", ("RSta",), TypeError),
]


@pytest.mark.parametrize("method, args, error", REFUSALS, ids=[f"{m}{a!r:.40}" for m, a, _ in REFUSALS])
def test_bad_arguments_send_nothing(sim, module, method, args, error) -> None:
    module.configure(ALL_OUT, 0x3F)
    module.write_all(bytes([0x55] * 6))
    before = sim.state(0)
    with pytest.raises(error):
        getattr(module, method)(*args)
    after = sim.state(0)
    assert after["requests"] == before["requests"]
    assert after == before
    assert bytes(module.read_inputs()) == bytes([0x55] * 6)  # and the module still answers


def _address_cases():
    from conftest import SOURCE

    rows = []
    for line in (SOURCE / "tests" / "data" / "address_cases.tsv").read_text().splitlines():
        if line.startswith("#") or not line.strip():
            continue
        text, verdict = line.rsplit("\t", 1)
        rows.append((text, verdict))
    return rows


ADDRESS_CASES = _address_cases()


def test_address_texts_follow_the_shared_table(sim, module) -> None:
    """Every text of the table shared with the CLI: ok ones reach the module, bad ones nothing."""
    assert ADDRESS_CASES and {v for _, v in ADDRESS_CASES} == {"ok", "bad"}
    for text, verdict in ADDRESS_CASES:
        before = sim.state(0)["requests"]
        if verdict == "bad":
            with pytest.raises(velkor.InvalidAddress, match="set_network gateway"):
                module.set_network(gateway=text)
            assert sim.state(0)["requests"] == before, text
            continue
        try:
            module.set_network(gateway=text)
            accepted = True
        except velkor.ModuleError:  # sent; the module's own rules refuse it as a gateway
            accepted = False
        assert sim.state(0)["requests"] == before + 1, text
        if accepted:
            assert sim.state(0)["gateway"] == text
    # The octal reading of a leading zero never reaches the module.
    module.set_network(gateway="10.0.0.3")
    with pytest.raises(velkor.InvalidAddress):
        module.set_network(gateway="010.0.0.3")
    assert module.status().gateway == "10.0.0.3"


def test_invalid_address_is_a_velkor_error_and_a_value_error(module) -> None:
    with pytest.raises(ValueError) as info:
        module.set_network(ip="999.1.1.1")
    assert isinstance(info.value, velkor.VelkorError) and info.value.code == ResultCode.ERROR_INVALID_ADDRESS


def test_bad_firmware_files_send_nothing(sim, module, tmp_path) -> None:
    lower = tmp_path / "lower.hex"
    lower.write_text(":0100000055aa\n")
    before = sim.state(0)["requests"]
    with pytest.raises(velkor.InvalidFirmware, match="55aa") as info:
        module.upload_firmware(lower)
    assert isinstance(info.value, ValueError) and info.value.code == 13
    with pytest.raises(velkor.FirmwareNotFound) as info:
        module.upload_firmware(tmp_path / "missing.hex")
    assert isinstance(info.value, FileNotFoundError) and info.value.code == 2
    assert sim.state(0)["requests"] == before


@pytest.mark.parametrize(
    "host, port_index, timeout_ms, error",
    [
        ("", 0, None, ValueError),
        (b"127.0.0.1", 0, None, TypeError),
        ("127.0.0.1\0", 0, None, ValueError),
        ("127.0.0.1", 16, None, ValueError),
        ("127.0.0.1", -1, None, ValueError),
        ("127.0.0.1", 0, 0, ValueError),
        ("127.0.0.1", 0, 2**31, ValueError),
    ],
)
def test_connect_refuses_bad_arguments(host, port_index, timeout_ms, error) -> None:
    with pytest.raises(error):
        velkor.connect(host, port_index, timeout_ms)


# -- exceptions from real conditions -----------------------------------------


def test_silent_module_times_out(sim) -> None:
    sim.fault("silent:module=1")
    with sim.connect(1, timeout_ms=200) as m:
        with pytest.raises(TimeoutError) as info:
            m.read_inputs()
        err = info.value
        assert isinstance(err, velkor.ModuleTimeout) and err.code == 1460 and err.name == "ERROR_TIMEOUT"
        assert "read_inputs" in str(err) and "time-out" in str(err)
        sim.clear_faults()
        assert m.status().module_index == 1  # a new connection, opened by this call


SICK_CALLS = [
    ("status", ()),
    ("read_inputs", ()),
    ("read_latched", (True,)),
    ("write_line", (3, True)),
    ("write_all", (b"\x01",)),
    ("write_masked", (b"\x01", b"\x01")),
    ("configure", (b"\x01", 1)),
    ("set_network", ("10.1.2.3",)),
    ("set_network", ("10.1.2.3", "255.0.0.0", "10.0.0.1")),
]


@pytest.mark.parametrize("method, args", SICK_CALLS, ids=[f"{m}{len(a)}" for m, a in SICK_CALLS])
def test_sick_module_raises_module_error(sim, method, args) -> None:
    sim.fault("error:code=77,module=2")
    with sim.connect(2) as m:
        with pytest.raises(velkor.ModuleError) as info:
            getattr(m, method)(*args)
    assert info.value.code == ResultCode.ERROR_BAD_NET_RESP and info.value.module_code == 77
    assert "module code 77 (not a code this version knows)" in str(info.value)
    assert (info.value.module_name, info.value.meaning) == ("", "not a code this version knows")


def test_module_error_names_a_known_code(sim) -> None:
    # Seven ports are more than a module has: the simulator's own refusal.
    with sim.connect(0) as m:
        with pytest.raises(velkor.ModuleError) as info:
            m.configure(bytes(7), 0)
    assert info.value.module_code == 3
    assert (info.value.module_name, info.value.meaning) == ("out_of_range", "value out of range")
    assert info.value.name == "ERROR_BAD_NET_RESP"
    assert "module code 3 (value out of range)" in str(info.value)


def test_dropped_connection(sim) -> None:
    sim.fault("close:after=1,module=1")
    # Long enough for the library's reader to see the hang-up before the
    # deadline on a loaded machine.
    with sim.connect(1, timeout_ms=1500) as m:
        with pytest.raises(ConnectionError) as info:
            m.write_all(b"\x01")
        assert isinstance(info.value, velkor.NotConnected) and info.value.code == 2250
        with pytest.raises(velkor.NotConnected):  # refused at once from now on
            m.status()
        with pytest.raises(velkor.NotConnected):
            m.timeout_ms = 1000
        assert m.timeout_ms == 1500
    assert m.closed


def test_garbled_reply_is_invalid_reply(sim) -> None:
    sim.fault("garbage:word=XXXX,module=1")
    with sim.connect(1) as m:
        with pytest.raises(velkor.InvalidReply) as info:
            m.read_inputs()
        assert info.value.code == ResultCode.ERROR_INVALID_DATA
        assert m.raw(b"RADI")[:4] == b"XXXX"


def test_connect_failed(sim) -> None:
    with pytest.raises(ConnectionError) as info:
        velkor.connect(sim.host, 9)  # module 9 is not served
    assert isinstance(info.value, velkor.ConnectFailed) and info.value.code == 1203
    assert "port 51945" in str(info.value)


def test_errors_survive_pickling() -> None:
    import pickle

    for err in (velkor.ModuleTimeout(1460, "read"), velkor.ModuleError(58, "write", 77)):
        copy = pickle.loads(pickle.dumps(err))
        assert type(copy) is type(err) and str(copy) == str(err) and copy.code == err.code
    assert pickle.loads(pickle.dumps(velkor.ModuleError(58, "w", 9))).module_code == 9


# -- life cycle -----------------------------------------------------------------


def test_context_manager_and_close(sim) -> None:
    with pytest.raises(RuntimeError):
        with sim.connect(0) as m:
            wait_until(lambda: sim.state(0)["connections"] == 1, "the connection")
            raise RuntimeError("leaving the block by an exception")
    assert m.closed and "closed" in repr(m)
    wait_until(lambda: sim.state(0)["connections"] == 0, "the close")
    m.close()  # again: nothing happens
    with pytest.raises(ValueError, match="closed"):
        m.read_inputs()


def test_garbage_collection_closes_with_a_warning(sim) -> None:
    m = sim.connect(0)
    wait_until(lambda: sim.state(0)["connections"] == 1, "the connection")
    with pytest.warns(ResourceWarning, match="unclosed"):
        del m
        gc.collect()
    wait_until(lambda: sim.state(0)["connections"] == 0, "the close")


# -- processes ------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork() is POSIX")
def test_a_forked_child_leaves_the_parents_connection_alone(sim, module) -> None:
    """A child's copy of a Module refuses commands at once, and closing it (as
    its finaliser does when the child ends) leaves the parent's connection up."""
    module.timeout_ms = 60000  # a child that waited for a reply would hang the test
    for _ in range(3):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process
            pid = os.fork()
        if pid == 0:
            code = 0
            try:
                try:
                    module.status()
                    code = 1
                except velkor.NotConnected:
                    pass
                module.close()
            except BaseException:
                code = 2
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
        assert len(module.status().raw) == 40


def test_messages_speak_python(sim) -> None:
    # The module's code is an attribute, not "the last-error value".
    with sim.connect(0) as m:
        with pytest.raises(velkor.ModuleError) as info:
            m.configure(bytes(9), b"\x00\x00")
    text = str(info.value)
    assert 'the module refused the request with "_Err", module code 3 (value out of range)' in text
    assert (info.value.module_code, info.value.meaning) == (3, "value out of range")
    assert "last-error" not in text

    # How a connection failed, in words, as the CLI says it.
    cases = [
        (lambda: velkor.connect(sim.host, 9), "refused or unreachable", "nothing answers on port 51945"),
        (lambda: velkor.connect("no-such-host.invalid"), "no such host", "cannot resolve 'no-such-host.invalid'"),
    ]
    for call, reason, words in cases:
        with pytest.raises(velkor.ConnectFailed) as failed:
            call()
        assert failed.value.reason == reason and words in str(failed.value), str(failed.value)

    # A port in the host text: the CLI's hint, and nothing is sent.
    for host, hint in (("127.0.0.1:51938", "port_index=2"), ("127.0.0.1:80", "the module ports are 51936 to 51951")):
        with pytest.raises(ValueError, match="holds a port") as refused:
            velkor.connect(host)
        assert hint in str(refused.value)


def test_repr_says_what_the_next_call_does(sim) -> None:
    sim.fault("silent:module=1")
    with sim.connect(1, timeout_ms=200) as m:
        assert repr(m).endswith(" open>")
        with pytest.raises(velkor.ModuleTimeout):
            m.status()
        assert repr(m).endswith(" reconnecting>"), repr(m)
    assert repr(m).endswith(" closed>")
    sim.fault("close:after=1,module=2")
    with sim.connect(2, timeout_ms=1500) as m:
        with pytest.raises(velkor.NotConnected):
            m.write_all(b"\x01")
        assert repr(m).endswith(" not connected>"), repr(m)


def test_the_package_namespace_and_aio_docstrings() -> None:
    import velkor.aio

    assert "annotations" not in dir(velkor)
    undocumented = [
        name
        for name, member in vars(velkor.aio.AsyncModule).items()
        if not name.startswith("_") and not (getattr(member, "__doc__", None) or "").strip()
    ]
    assert undocumented == []
    assert velkor.aio.AsyncModule.read_inputs.__doc__.startswith(velkor.Module.read_inputs.__doc__)


def test_a_fault_with_a_comma_for_a_colon_gets_a_hint(sim) -> None:
    with pytest.raises(ValueError, match=r"did you mean 'garbage:module=6'\?"):
        sim.fault("garbage,module=6")
    # The simulator's own answer, without the control session's "json" prefix.
    with pytest.raises(velkor.SimulatorError) as info:
        sim.request("fault garbage,module=6")
    assert str(info.value).startswith("velkor-sim refused 'fault garbage,module=6': ")
    assert "did you mean 'garbage:module=6'?" in str(info.value)


# -- replies that answer another request ------------------------------------------


def _connection_ids(sim, module: int = 0) -> set:
    return {c["id"] for c in sim.request(f"connections module {module}")["connections"]}


def test_a_read_reply_of_the_wrong_size_is_refused_and_the_connection_renewed(sim, module) -> None:
    """With the module repeating each previous reply, every read gets the one
    before it: a status block as levels, levels as a status block. Each is
    refused, and the next call runs on a fresh connection."""
    sim.fault("stale:module=0")
    first = _connection_ids(sim)
    assert module.status().known  # a fresh connection has nothing to repeat
    with pytest.raises(velkor.InvalidReply, match=r'read_inputs: ERROR_INVALID_DATA \(13\): the reply to "RADI" '
                       r"holds 40 bytes, not 6: it answers another request") as info:
        module.read_inputs()
    assert info.value.code == ResultCode.ERROR_INVALID_DATA
    wait_until(lambda: not _connection_ids(sim) & first, "the out-of-step connection to close")
    # The next call opens a new connection; its first reply is its own again.
    status = module.status()
    assert status.known and status.raw[0] == 1 and len(status.raw) == 40
    second = _connection_ids(sim)
    assert second and not second & first
    with pytest.raises(velkor.InvalidReply, match='"RAWL" holds 40 bytes, not 12'):
        module.read_latched(False)
    assert len(module.read_inputs()) == 48  # fresh again
    with pytest.raises(velkor.InvalidReply, match='"RSta" holds 6 bytes, not 40'):
        module.status()

    async def through_aio() -> None:
        async with await velkor.aio.connect(sim.host, 0) as m:
            assert (await m.status()).known
            with pytest.raises(velkor.InvalidReply, match='"RADI" holds 40 bytes'):
                await m.read_inputs()
            sim.clear_faults()
            assert len(await m.read_inputs()) == 48  # a fresh connection, in step
            assert (await m.status()).known

    asyncio.run(through_aio())


# -- writes to input lines --------------------------------------------------------


def test_a_write_to_an_input_line_is_sent_and_warns(sim) -> None:
    with sim.connect(0) as m:
        # The first write of a connection reads the directions (all inputs
        # at power-on): one status request before the write.
        before = sim.state(0)["requests"]
        with pytest.warns(velkor.InputLineWarning) as record:
            m.write_line(2, True)
        assert [str(w.message) for w in record] == [
            "line 2 is an input: its output register is set, the line stays as the outside world drives it"
        ]
        assert record[0].message.lines == (2,) and record[0].filename == __file__
        state = sim.state(0)
        assert state["requests"] == before + 2 and state["outputs"][0] == 0x04
        assert not m.read_inputs()[2]  # the line stays as the outside world drives it

        # Port 0 lines 0-3 outputs: only the inputs written are named.
        m.configure(bytes([0x0F, 0, 0, 0, 0, 0]), 0)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            m.write_line(3, True)
            m.write_masked(b"\x0f", b"\x00")
            m.write_all(b"\x0f")  # zeros for the inputs: nothing asked of them
        with pytest.warns(velkor.InputLineWarning, match=r"^lines 4, 5 and 8 are inputs: their output registers "
                          r"are set, the lines stay as the outside world drives them$"):
            m.write_masked(b"\x31\x01", b"\x31\x00")
        with pytest.warns(velkor.InputLineWarning, match="^line 7 is an input"):
            m.write_all(b"\x81")
        assert sim.state(0)["requests"] == before + 9  # no status read once the directions are known

        # A status read sees what another program configured.
        sim.reset(0)
        assert m.status().directions == (0,) * 6
        with pytest.warns(velkor.InputLineWarning, match="^line 3 is an input"):
            m.write_line(3, False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with sim.connect(1) as m1:
            m1.configure(ALL_OUT, 0x3F)
            m1.write_line(2, True)  # an output: no warning
            assert m1.read_inputs()[2]


# -- the argument rules every tool shares ------------------------------------------


def _argument_cases():
    from conftest import SOURCE

    rows = []
    for line in (SOURCE / "tests" / "data" / "argument_cases.tsv").read_text().splitlines():
        if line.startswith("#") or not line.strip():
            continue
        call, args, verdict = line.split("\t")
        rows.append((call, args.split(" "), verdict))
    return rows


def _table_bytes(text: str) -> bytes:
    """Bytes as the table writes them: hex, HH*N for N copies, - for none."""
    if text == "-":
        return b""
    if "*" in text:
        byte, count = text.split("*")
        return bytes.fromhex(byte) * int(count)
    return bytes.fromhex(text)


ARGUMENT_CASES = _argument_cases()


def _call_from_table(module: velkor.Module, call: str, args: list) -> None:
    if call == "write_line":
        module.write_line(int(args[0]), int(args[1]))
    elif call == "read_latched":
        module.read_latched(int(args[0]))
    else:
        getattr(module, call)(*(_table_bytes(a) for a in args))


@pytest.mark.parametrize(
    "call, args, verdict", ARGUMENT_CASES, ids=[f"{c}-{'-'.join(a)[:24]}-{v}" for c, a, v in ARGUMENT_CASES]
)
def test_arguments_follow_the_shared_table(sim, module, call, args, verdict) -> None:
    """The table the CLI and the panel read too: bad arguments are refused before anything is sent."""
    module.status()  # the directions are known: a write sends only itself
    before = sim.state(0)["requests"]
    if verdict == "bad":
        with pytest.raises((ValueError, TypeError)):
            _call_from_table(module, call, args)
        assert sim.state(0)["requests"] == before
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", velkor.InputLineWarning)
        try:
            _call_from_table(module, call, args)
        except velkor.ModuleError:  # sent; the module's own rules refuse it
            pass
    assert sim.state(0)["requests"] == before + 1
