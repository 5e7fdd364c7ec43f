"""Helpers shared by the web data tests."""

import hashlib

STATUS_PORT = 5656

LOGIN_PATH = {"TSRGetCandle": "/assets/api/zedra/tsr_candle_login.php", "MarketSnapshot": "/assets/api/zedra/tsr_login.php"}


def digest(password):
    return hashlib.sha512(password.encode()).hexdigest()


def login_path(module):
    return LOGIN_PATH[module.__name__.rsplit(".", 1)[1]]
