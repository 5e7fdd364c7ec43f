"""Every module's namespace and signatures, as a script sees them: the one
table the shape checks of all modules run on (tests/package/test_shapes.py).
`namespace` is the module's own names in order; `imports` the modules among
them (name -> module); `from_imports` the objects among them taken from a
module (name -> (module, its attribute)); `functions` a module's functions
and `classes` its classes (method key -> parameters, private names
mangled); `defaults` by function or method key; `order`, where a module's
names and functions interleave, the whole namespace in order.

A new function goes into its module's entry here, at its place in the
module's order."""

WITH_ID = ["self", "broker", "orderid"]
TRADE = ["item", "odate", "otime", "oprice", "bors", "number", "cdate", "ctime", "cprice", "tax", "fee", "pid"]
FEED = ["self", "broker", "table", "prod"]
BAR_REQUEST = ["sdate", "edate", "product", "kind", "dn", "cycle"]
URLLIB = {"urlencode": ("urllib.parse", "urlencode"), "Request": ("urllib.request", "Request"),
          "urlopen": ("urllib.request", "urlopen")}

MODULES = {
    "quorvaninfo.Tessaro.candle": {
        "namespace": ["os", "sys", "datetime", "np", "pd"],
        "imports": {"os": "os", "sys": "sys", "datetime": "datetime", "np": "numpy", "pd": "pandas"},
        "functions": {
            "getFutureName": ["product", "data"],
            "getOptionName": ["product", "data"],
            "getCandle": ["Num", "product", "kind", "DN"],
            "getCandle2": ["d1", "d2", "product", "kind", "DN"],
            "changeCandle": ["Candle", "N", "kind", "DN"],
            "getTACandle": ["SDate", "EDate", "product", "kind", "DN", "Cycle"],
            "getDFCandle": ["SDate", "EDate", "product", "kind", "DN", "Cycle"],
        },
    },
    "quorvaninfo.Tessaro.TSRCommand": {
        "namespace": ["socket", "subprocess"],
        "imports": {"socket": "socket", "subprocess": "subprocess"},
        "classes": {
            "TSRCommand": {
                "__init__": ["self"],
                "_TSRCommand__SendMsg": ["self", "msg", "flag"],
                "_TSRCommand__IsMatchType": ["self", "ot", "tt"],
                "Order": ["self", "broker", "prodid", "bs", "price", "qty", "timetype", "ordertype", "daytrade", "anc"],
                "Delete": WITH_ID,
                "GetAccount": WITH_ID,
                "MatchAccount": WITH_ID,
                "GetUnfinished": WITH_ID,
                "GetInStock": ["self", "broker", "prodid"],
                "FutureRights": ["self", "broker"],
                "AddQuote": ["self", "broker", "symbols", "append"],
            }
        },
        "defaults": {"Order": ("0", ""), "GetInStock": ("",), "AddQuote": (False,)},
    },
    "quorvaninfo.Ravelin.RavelinCommand": {
        "namespace": ["socket", "subprocess"],
        "imports": {"socket": "socket", "subprocess": "subprocess"},
        "classes": {
            "RavelinCommand": {
                "__init__": ["self"],
                "_RavelinCommand__SendMsg": ["self", "msg", "flag"],
                "_RavelinCommand__IsMatchType": ["self", "ot", "tt"],
                "Test_Order": ["self", "broker", "prodid", "bs", "price", "qty", "timetype", "ordertype", "daytrade"],
                "Test_Delete": WITH_ID,
                "Test_MayDay": WITH_ID,
                "Test_CancelALL": WITH_ID,
                "Test_GetAccount": WITH_ID,
                "Test_FutureRights": ["self", "broker"],
                "Test_GetInStock": ["self", "broker"],
                "Test_GetUnfinished": WITH_ID,
                "Test_MatchAccount": WITH_ID,
                "Test_AddQuote": WITH_ID,
            }
        },
        "defaults": {"Test_Order": ("0",)},
    },
    "quorvaninfo.Tessaro.TSRQuote": {
        "namespace": ["broker_port"],
        "imports": {},
        "classes": {
            "TSRQuote": {
                "__init__": ["self"],
                "_TSRQuote__CheckLeaving": ["self"],
                "ReceiveMQ": ["self"],
                "_TSRQuote__GetLast": ["self", "port", "key"],
                "Describe": FEED,
                "Subscribe": FEED,
                "EndDescribe": ["self"],
                "EndSubscribe": ["self"],
                "DescribeLast": FEED,
                "SubscribeLast": FEED,
            }
        },
    },
    "quorvaninfo.Ravelin.RavelinQuote": {
        "namespace": [],
        "imports": {},
        "classes": {
            "RavelinQuote": {
                "__init__": ["self"],
                "ReceiveMQ": ["self"],
                "Describe": FEED,
                "EndDescribe": ["self"],
                "DescribeLast": FEED,
                "Subscribe": FEED,
                "EndSubscribe": ["self"],
                "SubscribeLast": FEED,
            }
        },
    },
    "quorvaninfo.Tessaro.TSRGetCandle": {
        "namespace": ["ssl", "urlencode", "Request", "urlopen", "hashlib", "socket", "datetime", "np", "tarfile", "os",
                      "candle", "subprocess", "shutil", "requests", "_email", "_passwd"],
        "imports": {"ssl": "ssl", "hashlib": "hashlib", "socket": "socket", "np": "numpy", "tarfile": "tarfile",
                    "os": "os", "candle": "quorvaninfo.Tessaro.candle", "subprocess": "subprocess",
                    "shutil": "shutil", "requests": "requests"},
        "from_imports": {**URLLIB, "datetime": ("datetime", "datetime")},
        "functions": {
            "Login": ["email", "passwd"],
            "GetStatus": [],
            "GetCandle": ["numbers", "product", "type", "day_night", "ktype"],
            "GetIndicator": ["numbers", "product", "type", "day_night", "ktype", "spar", "par1", "par2", "par3"],
            "_GetTACandle": BAR_REQUEST,
            "GetTACandle": BAR_REQUEST,
            "_CreateData": ["path", "fname"],
            "_DownloadTick": ["kind"],
            "GetDFCandle": BAR_REQUEST,
            "_ResetTick": ["path"],
        },
        "defaults": {"GetCandle": ("D",), "GetIndicator": ("D", "", "", "", "")},
    },
    "quorvaninfo.Tessaro.MarketSnapshot": {
        "namespace": ["ssl", "urlencode", "Request", "urlopen", "hashlib", "socket", "subprocess", "_email", "_passwd"],
        "imports": {"ssl": "ssl", "hashlib": "hashlib", "socket": "socket", "subprocess": "subprocess"},
        "from_imports": URLLIB,
        "functions": {
            "Login": ["email", "passwd"],
            "GetStatus": [],
            "MarketSnapshot": ["table", "arg1", "arg2", "arg3"],
        },
        "defaults": {"MarketSnapshot": ("", "")},
    },
    "quorvaninfo.Provex.provex_db": {
        "namespace": ["sqlite3", "urlencode", "Request", "urlopen", "ssl", "hashlib", "datetime", "timedelta",
                      "gaierror", "timeout", "isfile", "db_path", "_host", "_account", "_pwd", "sql_group",
                      "URLError", "relativedelta"],
        "imports": {"sqlite3": "sqlite3", "ssl": "ssl", "hashlib": "hashlib"},
        "from_imports": {**URLLIB, "datetime": ("datetime", "datetime"), "timedelta": ("datetime", "timedelta"),
                         "gaierror": ("socket", "gaierror"), "timeout": ("socket", "timeout"),
                         "isfile": ("os.path", "isfile"), "URLError": ("urllib.error", "URLError"),
                         "relativedelta": ("dateutil.relativedelta", "relativedelta")},
        "functions": {
            "create_db": ["path"],
            "set_db_path": ["path"],
            "insert": ["cmd"],
            "insert_to_client_db": [*TRADE, "path"],
            "insert_to_server_db": TRADE,
            "_upload": ["post_fields", "url"],
            "commit": [],
            "login": ["account", "pwd", "host"],
            "_check": [],
            "gettick": ["host", "kind", "sdate", "edate", "table", "product"],
            "getfullsymbolbydate": ["symbol", "date"],
        },
        "order": ["sqlite3", "urlencode", "Request", "urlopen", "ssl", "hashlib", "datetime", "timedelta",
                  "gaierror", "timeout", "isfile", "db_path", "_host", "_account", "_pwd", "create_db",
                  "set_db_path", "insert", "insert_to_client_db", "sql_group", "insert_to_server_db", "_upload",
                  "commit", "URLError", "login", "_check", "gettick", "relativedelta", "getfullsymbolbydate"],
    },
    "quorvaninfo.Provex.Provex": {
        "namespace": ["urlencode", "Request", "urlopen", "sqlite3", "db_path"],
        "imports": {"sqlite3": "sqlite3"},
        "from_imports": URLLIB,
        "functions": {"gettick": ["date", "table", "product"], "create_db": ["path"], "insert": ["cmd"],
                      "set_db_path": ["path"]},
        "classes": {
            "Provex": {
                "__init__": ["self", "type"],
                "strategy1": ["self", "user", "product", "time_start", "time_end", "judge_start", "judge_end", "loss"],
                "strategy2": ["self", "user", "product", "time_start", "time_end", "judge_start", "judge_end",
                              "trend", "loss"],
                "strategy3_1": ["self", "user", "product", "time_start", "time_end", "judge_start", "ma", "loss"],
                "strategy3_2": ["self", "user", "product", "time_start", "time_end", "rate_time1", "rate_time2",
                                "rate_time3", "ma", "loss"],
                "create_db": ["self", "path"],
                "set_db_path": ["self", "path"],
                "_Provex__add_column": ["self", "rec"],
            }
        },
        "defaults": {"__init__": (True,)},
        "order": ["urlencode", "Request", "urlopen", "sqlite3", "gettick", "db_path", "create_db", "insert",
                  "set_db_path", "Provex"],
    },
}


def namespace(name):
    """The module's own names in order: its names, then its functions and classes."""
    entry = MODULES[name]
    if "order" in entry:
        return entry["order"]
    return [*entry["namespace"], *entry.get("functions", {}), *entry.get("classes", {})]


def methods(name, cls):
    return MODULES[name]["classes"][cls]


def defaults(name, key):
    return MODULES[name].get("defaults", {}).get(key)
