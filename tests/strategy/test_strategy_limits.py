"""The strategy modules under QUORVANINFO_MAX_REPLY_MB: a reply past it is a
failure like any other of its request (provex_db prints it and gives its
code, Provex raises OSError(EMSGSIZE)); a reply that Provex reads and drops
in server mode is checked as UTF-8 on the way and never held."""

import errno

import pytest

from peers.strategy import LOGIN, TICK, UPLOAD
from peers.web import Reply
from support.memory import MEASURED, MiB, peak

SETTING = "QUORVANINFO_MAX_REPLY_MB"
SERVER = "/provex/TradA001St.php"
LOCAL = "/provex/TradA001StLocal.php"
TOO_LONG = f"[Errno {errno.EMSGSIZE}] reply longer than 1048576 bytes ({SETTING}=1)\n"
PAST = Reply(body=b"1" * (MiB + 1))


@pytest.fixture
def prov(monkeypatch, strategy):
    from quorvaninfo.Provex import Provex

    monkeypatch.setattr(Provex, "db_path", "")
    monkeypatch.setenv("QUORVANINFO_PROVEX_STRATEGY_HOST", strategy.host)
    monkeypatch.setenv("QUORVANINFO_PROVEX_TICK_HOST", strategy.host)
    return Provex


def strategy1(prov, local):
    return prov.Provex(local).strategy1("u", "MXF", "s", "e", "js", "je", "l")


class TestPastTheBound:
    def test_login_prints_it_and_keeps_the_host(self, pdb, strategy, monkeypatch, capsys):
        monkeypatch.setenv(SETTING, "1")
        strategy.reply(LOGIN, PAST)
        assert pdb.login("trader", "secret", strategy.host) == -4
        assert capsys.readouterr().out == TOO_LONG and pdb._host == strategy.host

    @pytest.mark.parametrize("call", ["check", "upload"])
    def test_check_and_upload(self, pdb, logged_in, monkeypatch, capsys, call):
        monkeypatch.setenv(SETTING, "1")
        if call == "check":
            logged_in.reply(LOGIN, PAST)
            assert pdb._check() == -4
        else:
            logged_in.reply(UPLOAD, PAST)
            assert pdb._upload({"item": "x"}, f"http://{logged_in.host}{UPLOAD}") == -4
        assert capsys.readouterr().out == TOO_LONG

    def test_gettick_ends_with_the_failed_day(self, pdb, logged_in, monkeypatch, capsys):
        monkeypatch.setenv(SETTING, "1")
        logged_in.ticks({"20200101": "a,b", "20200102": PAST})
        rows = list(pdb.gettick(logged_in.host, "Future", "20200101", "20200103", "X", "TXF"))
        assert rows == ["20200101,a,b", -1]
        assert capsys.readouterr().out == TOO_LONG + "時間格式錯誤\n"

    @pytest.mark.parametrize(
        "path, call",
        [(TICK, lambda p: p.gettick("20200101", "I020", "TXF")), (LOCAL, lambda p: strategy1(p, True)),
         (SERVER, lambda p: strategy1(p, False))],
        ids=["gettick", "local", "server"],
    )
    def test_provex_raises_it(self, prov, strategy, monkeypatch, capsys, path, call):
        monkeypatch.setenv(SETTING, "1")
        strategy.reply(path, Reply(body=b"1" * (MiB + 1), chunked=True))
        with pytest.raises(OSError) as err:
            call(prov)
        assert err.value.errno == errno.EMSGSIZE and SETTING in str(err.value)
        assert capsys.readouterr().out == ""


def decode_error(body):
    with pytest.raises(UnicodeDecodeError) as err:
        body.decode("utf-8")
    return err.value


CJK = "價".encode() * 200_000  # pieces of the reply end inside characters


@pytest.mark.parametrize(
    "body",
    [
        pytest.param(b"\xff", id="first-byte"),
        pytest.param(CJK + b"\xff" + CJK, id="invalid-start-far-in"),
        pytest.param(CJK + b"\xe5\x83A" + CJK, id="invalid-continuation"),
        pytest.param(CJK + b"\xed\xa0\x80", id="surrogate"),
        pytest.param(CJK + b"\xe5\x83", id="cut-at-the-end"),
    ],
)
def test_server_mode_checks_utf8_as_the_codec_does(prov, strategy, capsys, body):
    strategy.reply(SERVER, body)
    with pytest.raises(UnicodeDecodeError) as err:
        strategy1(prov, False)
    expected = decode_error(body)
    assert (err.value.start, err.value.end, err.value.reason) == (expected.start, expected.end, expected.reason)
    if len(body) == 1:
        assert str(err.value) == str(expected)
    assert capsys.readouterr().out == ""


def test_server_mode_takes_characters_split_between_pieces(prov, strategy, capsys):
    strategy.reply(SERVER, CJK + "😀".encode() * 100_000, Reply(body=CJK, chunked=True))
    assert strategy1(prov, False) is None and strategy1(prov, False) is None
    assert capsys.readouterr().out == ""


@pytest.mark.skipif(not MEASURED, reason="the sanitizers hold freed memory back")
class TestPeak:
    def test_server_mode_never_holds_the_reply(self, prov, strategy, tmp_path):
        body = tmp_path / "reply"
        body.write_bytes(b"INSERT INTO Razizi VALUES (1)\n" * (96 * MiB // 30))
        strategy.reply(SERVER, "warm", Reply(body=body))
        call = "Provex.Provex(False).strategy1('u', 'MXF', 's', 'e', 'js', 'je', 'l')"
        extra, error = peak("from quorvaninfo.Provex import Provex\n" + call, call)
        assert error is None and extra < 8 * MiB

    def test_a_tick_day_costs_at_most_twice_its_size(self, strategy, tmp_path):
        strategy.reply(LOGIN, "0", always=True)
        line = ("價," * (MiB // 12)).encode() + b"\n"
        body = tmp_path / "reply"
        body.write_bytes(line * 48)
        strategy.ticks({"20200101": "warm", "20200102": Reply(body=body)})
        setup = f"""
        from quorvaninfo.Provex import provex_db
        provex_db.login("u", "p", "{strategy.host}")
        list(provex_db.gettick("{strategy.host}", "F", "20200101", "20200101", "X", "TXF"))
        """
        call = f"rows = sum(1 for _ in provex_db.gettick('{strategy.host}', 'F', '20200102', '20200102', 'X', 'TXF'))"
        extra, error = peak(setup, call)
        assert error is None and extra < 2.2 * body.stat().st_size
