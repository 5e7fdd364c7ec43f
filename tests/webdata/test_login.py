"""Login and GetStatus of both web modules against the HTTPS peer and a UDP
terminal on 127.0.0.1:5656."""

import subprocess
import sys
import urllib.error

import pytest

from webtools import digest, login_path
from peers.web import Reply
from support.interrupt import interrupt_later

REPLIES = [
    ("1", "1"),
    (" 1\r\n", "1"),
    ("1,extra,fields", "1"),
    ("1 ,x", "-1"),
    ("0", "資料庫異常"),
    ("2", "密碼錯誤"),
    ("3", "帳號錯誤"),
    ("4", "沒有該商品權限"),
    ("5", "該商品權限已到期"),
    ("6", "登入紀錄失敗，請聯絡客服人員"),
    ("7", "-1"),
    ("", "-1"),
    ("   ", "-1"),
    ("\u30001\u3000", "1"),
]


@pytest.mark.parametrize("reply,result", REPLIES)
def test_login_reply_table(module, web, capsys, reply, result):
    web.reply(login_path(module), reply)
    assert module.Login("u@x.tw", "pw") == result
    assert capsys.readouterr().out == ""


def test_login_sends_the_form_in_order(module, web):
    web.reply(login_path(module), "1")
    module.Login(email="a b@x.tw", passwd="密碼")
    (req,) = web.requests
    assert req.method == "POST" and req.path == login_path(module)
    assert req.fields == [("email", "a b@x.tw"), ("passwd", digest("密碼")), ("app", "Tessaro"), ("ip", " ")]
    assert req.body.endswith(b"&app=Tessaro&ip=+")
    assert (module._email, module._passwd) == ("a b@x.tw", "密碼")


def test_empty_password_is_hashed(module, web):
    web.reply(login_path(module), "1")
    module.Login("u", "")
    assert web.requests[0].form["passwd"] == digest("") and len(digest("")) == 128


@pytest.mark.parametrize("failure", [Reply(500, "boom"), Reply(404)])
def test_state_is_kept_when_the_request_fails(module, web, failure):
    web.reply(login_path(module), failure)
    with pytest.raises(urllib.error.HTTPError):
        module.Login("u@x.tw", "pw")
    assert (module._email, module._passwd) == ("u@x.tw", "pw")


def test_non_text_password_fails_at_the_digest_after_storing(module, web):
    with pytest.raises(AttributeError):
        module.Login("u@x.tw", 1234)
    assert (module._email, module._passwd) == ("u@x.tw", 1234)
    assert web.requests == []


def test_reply_that_is_not_utf8(module, web):
    web.reply(login_path(module), b"\xff1")
    with pytest.raises(UnicodeDecodeError):
        module.Login("u", "p")


def test_unknown_authority_and_wrong_host_are_refused(module, web, web_peer, monkeypatch):
    other = web_peer("elsewhere.example")
    monkeypatch.setenv("QUORVANINFO_WEB_HOST", other.host)
    with pytest.raises(urllib.error.URLError) as err:
        module.Login("u", "secret")
    assert "Hostname mismatch" in str(err.value.reason)
    monkeypatch.setenv("QUORVANINFO_WEB_HOST", web.host)
    monkeypatch.delenv("QUORVANINFO_CA_FILE")
    with pytest.raises(urllib.error.URLError, match="certificate verify failed"):
        module.Login("u", "secret")
    assert other.requests == [] and web.requests == []


def test_login_waits_are_bounded(module, web, monkeypatch):
    monkeypatch.setenv("QUORVANINFO_HTTP_TIMEOUT", "0.3")
    web.reply(login_path(module), Reply(body="1", delay=20))
    with pytest.raises(TimeoutError) as err:
        module.Login("u", "p")
    assert not isinstance(err.value, urllib.error.URLError)


NO_SESSION = "請先登入或開啟Tessaro\n"


def printed(module, text):
    """What GetStatus prints before a "-1": only MarketSnapshot's prints."""
    return text if module.__name__.endswith("MarketSnapshot") else ""


class TestGetStatus:
    def test_no_terminal_no_account(self, module, web, capsys):
        assert module.GetStatus() == "-1"
        assert web.requests == []
        assert capsys.readouterr().out == printed(module, NO_SESSION)

    def test_no_terminal_relogs_in_with_the_stored_account(self, module, web, capsys):
        web.reply(login_path(module), "1", "2")
        module._email, module._passwd = "u@x.tw", "pw"
        assert module.GetStatus() == "1"
        assert module.GetStatus() == "密碼錯誤"
        assert [r.form["email"] for r in web.requests] == ["u@x.tw", "u@x.tw"]
        assert capsys.readouterr().out == ""

    def test_terminal_user_is_adopted(self, module, web, terminal):
        peer = terminal(" 1,t@x.tw,pass word,more \n")
        module._email, module._passwd = "old", "old"
        assert module.GetStatus() == "1"
        assert (module._email, module._passwd) == ("t@x.tw", "pass word")
        assert peer.texts() == ["get_status"]
        assert web.requests == []

    def test_comma_in_the_password_cuts_it(self, module, web, terminal):
        terminal("1,t@x.tw,pa,ss")
        assert module.GetStatus() == "1" and module._passwd == "pa"

    @pytest.mark.parametrize("reply", ["1,t@x.tw", "", "1"])
    def test_short_reply_gives_minus_one_at_once(self, module, web, terminal, capsys, reply):
        terminal(reply)
        module._email, module._passwd = "u", "p"
        assert module.GetStatus() == "-1"
        assert web.requests == []
        assert capsys.readouterr().out == printed(module, NO_SESSION)

    def test_other_flag_without_account(self, module, web, terminal, capsys):
        terminal("0,t@x.tw,pw")
        assert module.GetStatus() == "-1"
        assert module._email == "" and web.requests == []
        assert capsys.readouterr().out == printed(module, NO_SESSION)

    def test_other_flag_with_account(self, module, web, terminal):
        terminal("0,t@x.tw,pw")
        web.reply(login_path(module), "1")
        module._email, module._passwd = "u", "p"
        assert module.GetStatus() == "1"
        assert web.requests[0].fields[:2] == [("email", "u"), ("passwd", digest("p"))]

    def test_terminal_running_but_nothing_on_the_port(self, module, web, running):
        running("Tessaro.exe")
        web.reply(login_path(module), "3")
        module._email, module._passwd = "u", "p"
        assert module.GetStatus() == "帳號錯誤"

    def test_silent_terminal_is_bounded(self, module, web, terminal):
        peer = terminal()
        assert module.GetStatus() == "-1"
        assert peer.texts() == ["get_status"]

    def test_reply_that_is_not_utf8_is_swallowed(self, module, web, terminal):
        terminal(b"1,t@x.tw,\xffsecret")
        assert module.GetStatus() == "-1"
        assert module._email == ""

    def test_login_failure_is_not_guarded(self, module, web):
        web.reply(login_path(module), Reply(503))
        module._email, module._passwd = "u", "secret-pass"
        with pytest.raises(urllib.error.HTTPError) as err:
            module.GetStatus()
        assert "secret-pass" not in str(err.value)

    def test_ctrl_c_passes_the_guard(self, module, web, terminal, monkeypatch):
        monkeypatch.setenv("QUORVANINFO_STATUS_TIMEOUT", "30")
        terminal()
        timer = interrupt_later(0.3)
        try:
            with pytest.raises(KeyboardInterrupt):
                module.GetStatus()
        finally:
            timer.cancel()

    def test_late_binding_of_login(self, module, web):
        calls = []
        module._email, module._passwd = "u", "p"
        original = module.Login
        try:
            module.Login = lambda email, passwd: calls.append((email, passwd)) or "mine"
            assert module.GetStatus() == "mine"
        finally:
            module.Login = original
        assert calls == [("u", "p")] and web.requests == []

    def test_missing_state_is_a_name_error(self, module, web):
        # In a child interpreter: deleting a global would reorder this one's namespace.
        code = f"import {module.__name__} as m\ndel m._email\ntry:\n    m.GetStatus()\nexcept NameError as e:\n    print(e)"
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/")
        assert r.stdout.strip() == "name '_email' is not defined", r.stderr


def test_the_two_modules_keep_separate_accounts(tsr, snapshot, web):
    web.reply("/assets/api/zedra/tsr_candle_login.php", "1")
    tsr.Login("a@x.tw", "pa")
    assert (snapshot._email, snapshot._passwd) == ("", "")
    web.reply("/assets/api/zedra/tsr_login.php", "1")
    snapshot.Login("b@x.tw", "pb")
    assert (tsr._email, tsr._passwd) == ("a@x.tw", "pa")
    assert snapshot.GetStatus  # each falls back only to its own account
    web.reply("/assets/api/zedra/tsr_login.php", "1")
    assert snapshot.GetStatus() == "1"
    assert web.requests[-1].form["email"] == "b@x.tw"
