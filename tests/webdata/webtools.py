"""Helpers shared by the web data tests."""

import hashlib
import os

STATUS_PORT = 5656

LOGIN_PATH = {"TSRGetCandle": "/assets/api/zedra/tsr_candle_login.php", "MarketSnapshot": "/assets/api/zedra/tsr_login.php"}


def digest(password):
    return hashlib.sha512(password.encode()).hexdigest()


def login_path(module):
    return LOGIN_PATH[module.__name__.rsplit(".", 1)[1]]


def tree(top):
    """Every entry below the folder `top`, by its path from there: a file's
    bytes, a link's target ("-> target"), or "folder"."""

    def what(p):
        if p.is_symlink():
            return "-> " + os.readlink(p)
        return p.read_bytes() if p.is_file() else "folder"

    return {str(p.relative_to(top)): what(p) for p in sorted(top.rglob("*"))}
